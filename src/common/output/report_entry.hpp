#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kavro::common {

/// The outcome of one input key, as the run reports collect it: "valid", "invalid",
/// "duplicate" in uploads; "not_found", "found", "duplicate" in the download. `Message` is
/// empty (ok) unless the service gave a reason.
struct ReportEntry {
  std::string Key;
  std::string Status;
  base::Error Message;
};

class KeyStore;

/// The statuses report entries carry, as one byte each.
enum class ReportStatus : std::uint8_t {
  Valid,
  Invalid,
  Duplicate,
  NotFound,
  Found,
  FoundMultiple
};
inline constexpr size_t kReportStatusCount = 6;

/// The status's text in reports: "valid", "invalid", "duplicate", "not_found", "found",
/// "found_multiple".
std::string_view ReportStatusName(ReportStatus status);
/// The status of a text; false when the text is none of them.
bool ReportStatusOf(std::string_view name, ReportStatus& status);

/// The outcome of one input row, for a key of the run's key store.
struct KeyReport {
  std::uint32_t KeyId;
  ReportStatus Status;
};

/// Report entries travel in batches, in the order they were made: one row, one entry, and a
/// hand-over between threads per entry would cost more than the rest of a row's work. The
/// input's rows go in `Ids`, naming their keys by id in `Keys`; entries that name their key by
/// text (the service's answers) are the vector's own elements. A batch holds one kind or the
/// other.
struct ReportBatch : std::vector<ReportEntry> {
  using std::vector<ReportEntry>::vector;

  std::vector<KeyReport> Ids;
  std::shared_ptr<KeyStore> Keys;

  /// Every entry with its key and status as text, Ids first (reads the key store under its
  /// read lock): for tests and checks, not for the report's hot path.
  std::vector<ReportEntry> Entries() const;
};

}  // namespace kavro::common
