/*
 * Maps each ReportStatus to its report text by indexing a table kept in enum order, and maps a
 * text back by searching that table. Entries() turns a batch into text entries: id rows first,
 * read under the key store's read lock, then the batch's own elements.
 */
#include "common/output/report_entry.hpp"

#include "common/input/seen_keys.hpp"

namespace kavro::common {

namespace {

// The order must match ReportStatus, since a value's number is its index here.
constexpr std::string_view kReportStatusNames[kReportStatusCount] = {
    "valid", "invalid", "duplicate", "not_found", "found", "found_multiple"};

}  // namespace

std::string_view ReportStatusName(ReportStatus status) {
  return kReportStatusNames[static_cast<size_t>(status)];
}

// Runs over all six names; `status` is left untouched when none matches.
bool ReportStatusOf(std::string_view name, ReportStatus& status) {
  for (size_t i = 0; i < kReportStatusCount; ++i) {
    if (kReportStatusNames[i] == name) {
      status = static_cast<ReportStatus>(i);
      return true;
    }
  }
  return false;
}

std::vector<ReportEntry> ReportBatch::Entries() const {
  std::vector<ReportEntry> entries;
  entries.reserve(Ids.size() + size());
  if (!Ids.empty()) {
    auto lock = Keys->LockForReading();
    for (const KeyReport& entry : Ids) {
      entries.push_back(ReportEntry{
          std::string(Keys->KeyOf(entry.KeyId)), std::string(ReportStatusName(entry.Status)), {}});
    }
  }
  entries.insert(entries.end(), begin(), end());
  return entries;
}

}  // namespace kavro::common
