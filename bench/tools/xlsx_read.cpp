// Reads every row of every sheet of a workbook through base::XlsxReader and prints the row
// count, the bytes of cell text and the rows per second. With --count, counts the cells first
// by scanning the sheets' bytes; with --check, checks every sheet first (and counts its cells),
// as the reader task does before its first row.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/xlsx/reader.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xlsx_read FILE [--count|--check] [--print]\n");
    return 2;
  }
  bool count = false;
  bool check = false;
  bool print = false;
  for (int i = 2; i < argc; ++i) {
    count = count || std::strcmp(argv[i], "--count") == 0;
    check = check || std::strcmp(argv[i], "--check") == 0;
    print = print || std::strcmp(argv[i], "--print") == 0;
  }
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<kavro::base::XlsxReader> reader;
  if (kavro::base::Error err = kavro::base::XlsxReader::Open(argv[1], reader)) {
    std::fprintf(stderr, "xlsx_read: %s\n", err.text().c_str());
    return 1;
  }
  std::uint64_t cells = 0;
  if (count || check) {
    if (kavro::base::Error err = check ? reader->Check(cells) : reader->CountCells(cells)) {
      std::fprintf(stderr, "xlsx_read: %s\n", err.text().c_str());
      return 1;
    }
  }
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  for (size_t i = 0; i < reader->SheetCount(); ++i) {
    kavro::base::Error err = reader->ForEachRow(i, [&](const std::vector<std::string>& row) {
      ++rows;
      for (const std::string& cell : row) {
        bytes += cell.size();
        if (print) std::printf("%s|", cell.c_str());
      }
      if (print) std::printf("\n");
      return true;
    });
    if (err) {
      std::fprintf(stderr, "xlsx_read: %s\n", err.text().c_str());
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "rows %llu cells %llu text bytes %llu seconds %.3f rows/s %.0f\n",
               static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cells),
               static_cast<unsigned long long>(bytes), seconds, rows / seconds);
  return 0;
}
