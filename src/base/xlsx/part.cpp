#include "base/xlsx/part.hpp"

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace kavro::base {

namespace {

constexpr int kReadChunk = 1 << 16;

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

void XMLCALL onStart(void* sink, const XML_Char* name, const XML_Char** attrs) {
  static_cast<XlsxSink*>(sink)->Start(XmlLocalName(name), attrs);
}
void XMLCALL onEnd(void* sink, const XML_Char* name) {
  static_cast<XlsxSink*>(sink)->End(XmlLocalName(name));
}
void XMLCALL onText(void* sink, const XML_Char* text, int length) {
  static_cast<XlsxSink*>(sink)->Text(text, length);
}
// Workbook parts never declare a document type; refusing one shuts out entity expansion
// ("billion laughs") and external entities before they start.
void XMLCALL onDoctype(void* sink, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XlsxSink*>(sink)->Fail("document type declarations are not allowed");
}

/// Reads the decompressed bytes of one part, refusing a part whose declared or actual size

/// passes `limit`: a small archive can declare, or inflate to, gigabytes.
class PartReader {
 public:
  Error Open(zip_t* zip, const XlsxPart& part, std::uint64_t limit) {
    part_ = &part;
    if (part.size > limit) {
      return Error::Msg(fmt::format("{}: {} bytes decompressed, more than the {} allowed",
                                    part.name, part.size, limit));
    }
    file_.reset(zip_fopen_index(zip, part.index, 0));
    if (!file_) return Error::Msg(fmt::format("{}: {}", part.name, zip_strerror(zip)));
    return {};
  }

  /// Reads up to `capacity` bytes; `got` 0 means the end of the part.
  Error Read(void* buffer, size_t capacity, size_t& got) {
    const zip_int64_t read = zip_fread(file_.get(), buffer, capacity);
    if (read < 0) {
      return Error::Msg(fmt::format("{}: {}", part_->name, zip_file_strerror(file_.get())));
    }
    got = static_cast<size_t>(read);
    total_ += got;
    if (total_ > part_->size) {
      return Error::Msg(
          fmt::format("{}: more data than the {} bytes declared", part_->name, part_->size));
    }
    return {};
  }

 private:
  const XlsxPart* part_ = nullptr;
  std::unique_ptr<zip_file_t, ZipFileClose> file_;
  std::uint64_t total_ = 0;
};

}  // namespace

void XlsxSink::Fail(std::string text) {
  if (error_.ok()) error_ = Error::Msg(std::move(text));
  XML_StopParser(parser_, XML_FALSE);
}

void XlsxSink::Stop() {
  stopped_ = true;
  XML_StopParser(parser_, XML_FALSE);
}

bool FindXlsxPart(zip_t* zip, const std::string& name, XlsxPart& part) {
  const zip_int64_t index = zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
  zip_stat_t stat;
  if (index < 0 || zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      !(stat.valid & ZIP_STAT_SIZE)) {
    return false;
  }
  part = {name, static_cast<zip_uint64_t>(index), stat.size};
  return true;
}

// Element and attribute names without their namespace prefix: writers differ in the prefixes

// they pick, never in the local names.
std::string_view XmlLocalName(const char* name) {
  const char* local = name;
  const char* at = name;
  for (; *at; ++at) {
    if (*at == ':') local = at + 1;
  }
  return std::string_view(local, static_cast<size_t>(at - local));
}

std::string_view XmlAttribute(const char** attrs, std::string_view name) {
  for (; attrs[0]; attrs += 2) {
    if (XmlLocalName(attrs[0]) == name) return attrs[1];
  }
  return {};
}

/// Streams one part through expat into `sink`.
Error StreamXlsxPart(zip_t* zip, const XlsxPart& part, std::uint64_t limit, XlsxSink& sink) {
  PartReader reader;
  if (Error err = reader.Open(zip, part, limit)) return err;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return Error::Msg("out of memory");
  XML_SetUserData(parser.get(), &sink);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  sink.parser_ = parser.get();
  for (;;) {
    void* buffer = XML_GetBuffer(parser.get(), kReadChunk);
    if (!buffer) return Error::Msg("out of memory");
    size_t got = 0;
    if (Error err = reader.Read(buffer, kReadChunk, got)) return err;
    if (XML_ParseBuffer(parser.get(), static_cast<int>(got), got == 0) == XML_STATUS_ERROR) {
      if (!sink.error_.ok()) {
        return Error::Msg(fmt::format("{}: {}", part.name, sink.error_.text()));
      }
      if (sink.stopped_) return {};
      return Error::Msg(fmt::format("{}: {} at line {}, column {}", part.name,
                                    XML_ErrorString(XML_GetErrorCode(parser.get())),
                                    XML_GetCurrentLineNumber(parser.get()),
                                    XML_GetCurrentColumnNumber(parser.get())));
    }
    if (got == 0) return {};
  }
}

// Counts the cell elements of a sheet by scanning its bytes for "<c" (with any namespace
// prefix) followed by a blank, ">" or "/". A raw '<' cannot occur in XML text or attribute
// values, so this finds the same cells as a full parse, several times faster; the count only
// sizes a progress bar. A row counts at its first cell, as rows without cells are never reported.
Error CountCellTags(zip_t* zip, const XlsxPart& part, std::uint64_t limit, std::uint64_t& count,
                    std::uint64_t& rows) {
  bool rowWithoutCells = false;
  constexpr size_t kLongestTag = 64;  // a start tag nearer the end waits for the next chunk
  PartReader reader;
  if (Error err = reader.Open(zip, part, limit)) return err;
  std::string buffer(kReadChunk + kLongestTag, '\0');
  size_t kept = 0;
  for (;;) {
    size_t got = 0;
    if (Error err = reader.Read(buffer.data() + kept, kReadChunk, got)) return err;
    const size_t size = kept + got;
    const char* data = buffer.data();
    size_t at = 0;
    kept = 0;
    while (const void* found = std::memchr(data + at, '<', size - at)) {
      at = static_cast<size_t>(static_cast<const char*>(found) - data);
      if (got > 0 && size - at < kLongestTag) {
        kept = size - at;
        std::memmove(buffer.data(), data + at, kept);
        break;
      }
      size_t end = ++at;
      size_t local = at;
      while (end < size && end - at < kLongestTag &&
             (std::isalnum(static_cast<unsigned char>(data[end])) || data[end] == ':' ||
              data[end] == '_' || data[end] == '-' || data[end] == '.')) {
        if (data[end] == ':') local = end + 1;
        ++end;
      }
      const bool tagEnds = end == size || data[end] == ' ' || data[end] == '>' ||
                           data[end] == '/' || data[end] == '\t' || data[end] == '\r' ||
                           data[end] == '\n';
      const std::string_view tag(data + local, end - local);
      if (tagEnds && tag == "c") {
        ++count;
        if (rowWithoutCells) ++rows;
        rowWithoutCells = false;
      } else if (tagEnds && tag == "row") {
        rowWithoutCells = true;
      }
    }
    if (got == 0) return {};
  }
}

}  // namespace kavro::base
