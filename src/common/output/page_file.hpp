#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace kavro::common {

/// One output page written while its items arrive, so that a page never sits whole in memory:
/// {"items":[...],"meta":{"count":n[,"limit":l,"offset":o]}}. A page whose file name is known
/// from the start goes straight to that file (created at Start). One whose name is decided
/// only at its end waits in memory and, past kSpoolBytes, in a temporary file, and is copied
/// into its file by Finish; that file is created then, as if the page had been held whole.
class PageFile {
 public:
  static constexpr std::size_t kSpoolBytes = 256 * 1024;

  /// Starts a page in `path`.
  base::Error Start(const std::string& path);
  /// Starts a page whose file Finish names.
  base::Error StartSpooled();
  /// Appends one item (its final JSON text).
  base::Error Add(std::string_view item);
  /// Ends the page with its meta ("limit" and "offset" only when `limit` is above 0) and
  /// closes it; a spooled page is copied into `spooledPath` first. Returns the page's bytes.
  std::size_t Finish(const std::string& spooledPath, std::int64_t limit, std::int64_t offset,
                     base::Error& err);
  std::int64_t count() const { return count_; }

 private:
  base::Error put(std::string_view bytes);
  base::Error drain();

  std::optional<base::OutputFile> file_;  // a new one per page: it counts its own bytes
  bool spooled_ = false;
  base::TempFile spill_;
  bool spilled_ = false;
  std::string pending_;  // bytes not yet handed to the file, the spill or, spooled, all of them
  std::int64_t count_ = 0;
};

}  // namespace kavro::common
