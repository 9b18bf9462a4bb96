#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "common/args.hpp"

namespace kavro::common {

/// The service's API base URL: the default of --baseUrl and the fallback for an empty one.
inline constexpr const char* kDefaultBaseUrl = "https://api.kavro.io";

/// Where the unreachable-server message sends the user.
inline constexpr const char* kStatusPageUrl = "https://status.kavro.io";

/// The run configuration of a command that talks to the service.
struct KAConf {
  std::string BaseUrl;
  base::Duration HttpDefaultTimeout = 0;
  std::int64_t MaxRetries = 0;
  base::Duration WaitBeforeRetry = 0;
  std::int64_t NumWorkers = 0;
  std::int64_t MaxLimit = 0;
};

/// Builds the run configuration: the base URL (the default one when --baseUrl is empty), a
/// 60-second time-out, 3 attempts, the --retry-interval wait, 4 workers, batches of 50.
KAConf DefaultConfig(const GlobalArgs& global);

/// The outcome of one input key, as the run reports collect it: "valid", "invalid",
/// "duplicate" in uploads; "not_found", "found", "duplicate" in the download. `Message` is
/// empty (ok) unless the service gave a reason.
struct ReportEntry {
  std::string Key;
  std::string Status;
  base::Error Message;
};

/// The columns of one input row: column name to the row's raw text. Kept as a vector sorted by
/// name (byte order) with unique names, so that iteration gives the chunk file's column order
/// and a row costs one allocation instead of one per column.
class ItemData {
 public:
  using Field = std::pair<std::string, std::string>;

  ItemData() = default;
  ItemData(std::initializer_list<Field> fields) {
    for (const Field& f : fields) Set(f.first, f.second);
  }

  /// Sets the value of `name`, replacing an earlier one.
  void Set(std::string name, std::string value);
  /// The value of `name`, or null when the row has no such column.
  const std::string* Find(std::string_view name) const;

  void reserve(size_t n) { fields_.reserve(n); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool operator==(const ItemData&) const = default;

 private:
  std::vector<Field> fields_;
};

/// One usable input row. `Key` is the transformed key (never empty once it leaves the
/// reader); `Data` holds every column except a leading "key" column, with raw texts.
struct CustomDataInputItem {
  std::string Key;
  ItemData Data;

  /// The bytes the row is reckoned to take in a chunk file: its key and every value.
  std::int64_t sizeInBytes() const;
  /// The bytes the chunk file's header is reckoned to take: "key" and every column name.
  std::int64_t headerSize() const;
};

/// The bytes one field is reckoned to take in a comma-separated line: its length, plus the
/// enclosing quotes and one doubling per inner double quote when it has any, plus the
/// separator or line end after it. Only double quotes count as a reason to quote.
std::int64_t sizeOfAField(std::string_view field);

}  // namespace kavro::common
