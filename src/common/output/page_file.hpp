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
/// {"items":[...],"meta":{"count":n[,"limit":l,"offset":o]}}. The page goes to a temporary
/// file beside its final name and appears under that name only once whole, so a run cut short
/// never leaves a page that looks complete (a stream output, see base::AtomicFile, is written
/// in place). A page whose name is decided only at its end waits there too, not in memory.
class PageFile {
 public:
  /// Starts a page in the directory of `path`.
  base::Error Start(const std::string& path);
  /// Appends one item (its final JSON text).
  base::Error Add(std::string_view item);
  /// Ends the page with its meta ("limit" and "offset" only when `limit` is above 0) and puts
  /// it under `finalPath`, which lies beside the path given to Start. Returns the page's bytes.
  std::size_t Finish(const std::string& finalPath, std::int64_t limit, std::int64_t offset,
                     base::Error& err);
  /// Drops the page begun: nothing appears under its name.
  void Abandon();
  std::int64_t count() const { return count_; }

 private:
  base::Error put(std::string_view bytes);
  base::Error drain();

  std::optional<base::AtomicFile> file_;  // a new one per page: it counts its own bytes
  std::string pending_;                   // bytes not yet handed to the file
  std::int64_t count_ = 0;
};

}  // namespace kavro::common
