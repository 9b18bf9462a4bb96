#include "common/output/reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/console.hpp"
#include "base/files.hpp"
#include "common/output/paged.hpp"

namespace kavro::common {
namespace {

// A report may hold millions of keys: each key's status is a small index into the report's
// own list of status texts rather than a string of its own.
class StatusTable {
 public:
  std::uint8_t index(const std::string& status) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == status) return static_cast<std::uint8_t>(i);
    }
    // Statuses come from this program's own fixed set; a few spare slots are plenty.
    if (names_.size() == 255) return 254;
    names_.push_back(status);
    return static_cast<std::uint8_t>(names_.size() - 1);
  }
  const std::string& name(std::uint8_t index) const { return names_[index]; }

 private:
  std::vector<std::string> names_;
};

using ItemsMap = std::unordered_map<std::string, std::uint8_t>;

// Writes an items map as a JSON object in key order.
void writeItems(base::json::Writer& w, const ItemsMap& items, const StatusTable& statuses) {
  std::vector<const ItemsMap::value_type*> sorted;
  sorted.reserve(items.size());
  for (const auto& entry : items) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* entry : sorted) {
    w.Key(entry->first).String(statuses.name(entry->second));
  }
  w.EndObject();
}

void printWrote(std::size_t bytes, const std::string& path) {
  base::console::Out(fmt::format("wrote report of {} to {}\n", bytesToHuman(bytes), path));
}

}  // namespace

std::size_t serializeMapToJson(const std::function<void(base::json::Writer&)>& build,
                               const std::string& path, base::Error& err) {
  base::OutputFile file;
  if ((err = file.Create(path))) return 0;
  base::json::Writer writer(4);
  writer.SetSink([&](std::string_view text) {
    if (!err) err = file.Write(text);
  });
  build(writer);
  if (!err) err = file.Write(writer.take());
  if (err) return 0;
  if ((err = file.Finish())) return 0;
  return file.written();
}

void WriteDownloadReport(base::TaskGroup& group, base::ChannelPtr<ReportBatch> reportChan,
                         std::string reportPath, bool silent, RunOutcome outcome) {
  group.Go([reportChan, reportPath, silent, outcome](std::stop_token stop) -> base::Error {
    StatusTable statuses;
    const std::uint8_t notFound = statuses.index("not_found");
    const std::uint8_t found = statuses.index("found");
    const std::uint8_t foundMultiple = statuses.index("found_multiple");
    const std::uint8_t invalid = statuses.index("invalid");
    ItemsMap items;
    std::uint64_t inputSize = 0, invalidCount = 0, duplicates = 0, notFoundCount = 0,
                  foundCount = 0, foundMultipleCount = 0, outputSize = 0;
    ReportBatch batch;
    while (reportChan->Recv(batch)) {
      for (ReportEntry& entry : batch) {
        if (entry.Status == "found") {
          ++outputSize;
          auto it = items.find(entry.Key);
          if (it == items.end()) continue;
          if (it->second == notFound) {
            it->second = found;
            ++foundCount;
            --notFoundCount;
          } else if (it->second == found) {
            it->second = foundMultiple;
            ++foundMultipleCount;
            --foundCount;
          }
          continue;
        }
        ++inputSize;
        if (entry.Status == "not_found") {
          items[std::move(entry.Key)] = notFound;
          ++notFoundCount;
        } else if (entry.Status == "invalid") {
          items[std::move(entry.Key)] = invalid;
          ++invalidCount;
        } else if (entry.Status == "duplicate") {
          ++duplicates;
        }
      }
    }
    if (outcome) {
      bool succeeded = false;
      outcome->Recv(succeeded);
      if (!succeeded) return {};
    }
    if (outputSize == 0 && stop.stop_requested()) return {};

    base::Error err;
    std::size_t bytes = serializeMapToJson(
        [&](base::json::Writer& w) {
          w.BeginObject().Key("items");
          writeItems(w, items, statuses);
          w.Key("meta").BeginObject();
          w.Key("duplicates").Uint(duplicates).Key("found").Uint(foundCount);
          w.Key("found_multiple").Uint(foundMultipleCount).Key("input_size").Uint(inputSize);
          w.Key("invalid").Uint(invalidCount).Key("not_found").Uint(notFoundCount);
          w.Key("output_size").Uint(outputSize);
          w.EndObject().EndObject();
        },
        reportPath, err);
    if (err) return err;
    if (!silent) {
      std::string summary = "Report summary:\n";
      const std::pair<const char*, std::uint64_t> lines[] = {
          {"input_size", inputSize},   {"invalid", invalidCount},
          {"duplicate", duplicates},   {"not_found", notFoundCount},
          {"found", foundCount},       {"found_multiple", foundMultipleCount},
          {"output_size", outputSize},
      };
      for (const auto& [label, count] : lines)
        summary += fmt::format("{:>18}: {:>12}\n", label, count);
      summary += "\n";
      base::console::Out(summary);
      printWrote(bytes, reportPath);
    }
    return {};
  });
}

void WriteCustomDataReport(base::TaskGroup& group, base::ChannelPtr<ReportBatch> reportChan,
                           std::string reportPath, bool silent, std::stop_token discard) {
  group.Go([reportChan, reportPath, silent, discard](std::stop_token stop) -> base::Error {
    StatusTable statuses;
    ItemsMap items;
    std::map<std::string, std::uint64_t> counts;
    std::map<std::string, std::string> errors;
    std::uint64_t entries = 0;
    ReportBatch batch;
    while (reportChan->Recv(batch)) {
      for (ReportEntry& entry : batch) {
        ++counts[entry.Status];
        if (entry.Message) errors[entry.Key] = entry.Message.text();
        items[std::move(entry.Key)] = statuses.index(entry.Status);
        ++entries;
      }
    }
    if (discard.stop_requested()) return {};
    if (counts.empty() && stop.stop_requested()) return {};
    counts["input_size"] = entries;

    base::Error err;
    std::size_t bytes = serializeMapToJson(
        [&](base::json::Writer& w) {
          w.BeginObject().Key("errors").BeginObject();
          for (const auto& [key, message] : errors) w.Key(key).String(message);
          w.EndObject().Key("items");
          writeItems(w, items, statuses);
          w.Key("meta").BeginObject();
          for (const auto& [status, count] : counts) w.Key(status).Uint(count);
          w.EndObject().EndObject();
        },
        reportPath, err);
    if (err) return err;
    auto count = [&](const std::string& status) {
      auto it = counts.find(status);
      return it == counts.end() ? 0 : it->second;
    };
    if (!silent) {
      std::string summary = "Input processed:\n";
      summary += fmt::format("{:>14}: {:>12}\n", "input_size", entries);
      for (const char* status : {"invalid", "duplicate", "valid"}) {
        summary += fmt::format("{:>14}: {:>12}\n", status, count(status));
      }
      base::console::Out(summary);
      printWrote(bytes, reportPath);
    }
    if (!errors.empty()) {
      std::string list = fmt::format("\nThere were {} errors!\n", errors.size());
      std::size_t shown = 0;
      for (const auto& [key, message] : errors) {
        if (shown++ == 10) break;
        list += fmt::format("{:>14}: {}\n", key, message);
      }
      if (errors.size() > 10) {
        list += fmt::format("...\n\nCheck {} for the complete list\n", reportPath);
      }
      base::console::Out(list);
    }
    return {};
  });
}

}  // namespace kavro::common
