// The floor for xlsx_read: inflates the first sheet of a workbook with libzip and parses it
// with expat, counting rows in a start-element handler and doing nothing else.
#include <expat.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

void XMLCALL onStart(void* rows, const XML_Char* name, const XML_Char**) {
  if (std::strcmp(name, "row") == 0) ++*static_cast<unsigned long long*>(rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xlsx_expat FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  int code = 0;
  zip_t* zip = zip_open(argv[1], ZIP_RDONLY, &code);
  if (!zip) return 1;
  zip_file_t* file = zip_fopen(zip, "xl/worksheets/sheet1.xml", 0);
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!file || !parser) return 1;
  unsigned long long rows = 0;
  XML_SetUserData(parser, &rows);
  XML_SetStartElementHandler(parser, onStart);
  for (;;) {
    void* buffer = XML_GetBuffer(parser, 1 << 16);
    const zip_int64_t got = zip_fread(file, buffer, 1 << 16);
    if (got < 0 || XML_ParseBuffer(parser, static_cast<int>(got), got == 0) != XML_STATUS_OK) {
      return 1;
    }
    if (got == 0) break;
  }
  XML_ParserFree(parser);
  zip_fclose(file);
  zip_discard(zip);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "rows %llu seconds %.3f rows/s %.0f\n", rows, seconds, rows / seconds);
  return 0;
}
