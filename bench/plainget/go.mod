module plainget

go 1.19
