#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The workbook reader's access to the archive and its XML parts. Only the xlsx units use it;
// libzip and expat stay behind these declarations.
struct zip;
struct XML_ParserStruct;

namespace kavro::base {

/// One member of the workbook archive.
struct XlsxPart {
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t size = 0;  ///< decompressed size as the archive declares it
};

/// Finds the member `name` (compared case-blind, as part names are); false when absent.
bool FindXlsxPart(zip* archive, const std::string& name, XlsxPart& part);

/// Receives the events of one streamed XML part, names without namespace prefix. A sink that
/// meets bad content calls Fail; one that has seen enough calls Stop.
class XlsxSink {
 public:
  virtual ~XlsxSink() = default;
  virtual void Start(std::string_view name, const char** attrs) = 0;
  virtual void End(std::string_view /*name*/) {}
  virtual void Text(const char* /*text*/, int /*length*/) {}

  void Fail(std::string text);
  void Stop();
  /// True once Fail or Stop was called: expat may still deliver an event or two after that.
  bool halted() const { return stopped_ || !error_.ok(); }

  XML_ParserStruct* parser_ = nullptr;
  Error error_;
  bool stopped_ = false;
};

/// Streams `part` through expat into `sink`. Refuses a part whose declared or actual
/// decompressed size passes `limit`, and any document type declaration (entity expansion).
/// A sink's Stop ends the walk without error.
Error StreamXlsxPart(zip* archive, const XlsxPart& part, std::uint64_t limit, XlsxSink& sink);

/// Adds to `count` the cell elements of the sheet `part`, and to `rows` the row elements that
/// hold at least one cell, found by scanning its bytes rather than parsing them; the same size
/// limits apply.
Error CountCellTags(zip* archive, const XlsxPart& part, std::uint64_t limit, std::uint64_t& count,
                    std::uint64_t& rows);

/// The local part of an element or attribute name ("x:c" gives "c").
std::string_view XmlLocalName(const char* name);

/// The value of the attribute with local name `name`, or an empty view.
std::string_view XmlAttribute(const char** attrs, std::string_view name);

}  // namespace kavro::base
