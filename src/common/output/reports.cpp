#include "common/output/reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/files.hpp"
#include "common/input/seen_keys.hpp"
#include "common/output/paged.hpp"

namespace kavro::common {
namespace {

// A report may hold millions of keys: each key's status is a small index into the report's
// own list of status texts rather than a string of its own. The fixed statuses come first, at
// their ReportStatus values.
class StatusTable {
 public:
  StatusTable() {
    for (size_t i = 0; i < kReportStatusCount; ++i) {
      names_.emplace_back(ReportStatusName(static_cast<ReportStatus>(i)));
    }
  }
  std::uint8_t index(const std::string& status) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == status) return static_cast<std::uint8_t>(i);
    }
    // Statuses come from this program's own fixed set; a few spare slots are plenty (the last
    // byte value means "no status").
    if (names_.size() == 254) return 253;
    names_.push_back(status);
    return static_cast<std::uint8_t>(names_.size() - 1);
  }
  static std::uint8_t index(ReportStatus status) { return static_cast<std::uint8_t>(status); }
  const std::string& name(std::uint8_t index) const { return names_[index]; }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
};

constexpr std::uint8_t kNoStatus = 0xFF;

// The items of a report: key -> status byte. The input's keys are the run's key store's, one
// status byte per id; keys named by text are looked up there, and only those it lacks get an
// entry of their own (few: the service named a key the input did not have).
class ReportItems {
 public:
  // The first batch of ids brings the run's key store.
  void Adopt(const ReportBatch& batch) {
    if (!keys_ && batch.Keys) keys_ = batch.Keys;
  }

  std::uint8_t& ById(std::uint32_t id) {
    if (id >= statuses_.size()) grow(id);
    return statuses_[id];
  }

  // The status byte of a key named by text, kNoStatus when it has none yet; with `create`
  // false, nullptr for a key that has no entry.
  std::uint8_t* ByKey(const std::string& key, bool create) {
    std::uint32_t id = KeyStore::kNoId;
    if (keys_) {
      auto reading = keys_->LockForReading();
      id = keys_->Find(key);
    }
    if (id != KeyStore::kNoId) {
      if (!create && (id >= statuses_.size() || statuses_[id] == kNoStatus)) return nullptr;
      return &ById(id);
    }
    if (!create) {
      auto it = extra_.find(key);
      return it == extra_.end() ? nullptr : &it->second;
    }
    return &extra_.try_emplace(key, kNoStatus).first->second;
  }

  // Writes the items as the members of a JSON object in key order, indented for the second
  // level: the ids sorted by their stored keys, merged with the keys of their own.
  void Write(std::string& out, const std::function<void()>& flush, const StatusTable& statuses) {
    // The member text after a key, per status: `: "valid"`.
    std::vector<std::string> values;
    for (size_t i = 0; i < statuses.size(); ++i) {
      values.emplace_back(": ");
      base::json::AppendString(values.back(), statuses.name(static_cast<std::uint8_t>(i)));
    }
    std::vector<std::pair<std::string_view, std::uint8_t>> own;
    {
      std::shared_lock<std::shared_mutex> reading;
      if (keys_) reading = keys_->LockForReading();
      for (const auto& [key, status] : extra_) {
        // A key named by text before the input had it: its later entries went to its id.
        if (status == kNoStatus) continue;
        if (keys_) {
          const std::uint32_t id = keys_->Find(key);
          if (id != KeyStore::kNoId && id < statuses_.size() && statuses_[id] != kNoStatus) {
            continue;
          }
        }
        own.emplace_back(key, status);
      }
    }
    // Every other task has ended: the lookup table makes room for the sort.
    if (keys_) keys_->DropIndex();
    std::shared_lock<std::shared_mutex> reading;
    if (keys_) reading = keys_->LockForReading();
    constexpr std::string_view kFirst = "\n        ";
    constexpr std::string_view kNext = ",\n        ";
    std::string_view separator = kFirst;
    out += '{';
    auto member = [&](std::string_view key, std::uint8_t status) {
      const std::string& value = values[status];
      // Nearly every key is short and needs no escapes: its member is put together on the
      // stack and added in one piece.
      char piece[kPieceBytes];
      if (separator.size() + key.size() + 2 + value.size() <= sizeof piece &&
          std::all_of(key.begin(), key.end(), [](char c) {
            return base::json::kPlainTextBytes[static_cast<unsigned char>(c)];
          })) {
        char* p = piece;
        std::memcpy(p, separator.data(), separator.size());
        p += separator.size();
        *p++ = '"';
        std::memcpy(p, key.data(), key.size());
        p += key.size();
        *p++ = '"';
        std::memcpy(p, value.data(), value.size());
        p += value.size();
        out.append(piece, static_cast<size_t>(p - piece));
      } else {
        out += separator;
        base::json::AppendString(out, key);
        out += value;
      }
      separator = kNext;
      if (out.size() >= kFlushBytes) flush();
    };
    size_t next = 0;
    if (keys_) {
      VisitInKeyOrder(*keys_, statuses_, kNoStatus, [&](std::string_view key, std::uint8_t status) {
        for (; next < own.size() && own[next].first < key; ++next) {
          member(own[next].first, own[next].second);
        }
        member(key, status);
      });
    }
    for (; next < own.size(); ++next) member(own[next].first, own[next].second);
    out += separator == kFirst ? "}" : "\n    }";
  }

  // Takes every key whose status is `status` out of the items.
  void Drop(std::uint8_t status) {
    for (std::uint8_t& each : statuses_) {
      if (each == status) each = kNoStatus;
    }
    for (auto& [key, each] : extra_) {
      if (each == status) each = kNoStatus;
    }
  }

  static constexpr size_t kFlushBytes = 256 * 1024;
  static constexpr size_t kPieceBytes = 128;

 private:
  void grow(std::uint32_t id) {
    // New ids arrive in order, a batch at a time.
    const size_t size = std::max({statuses_.size() * 2, size_t{4096}, size_t{id} + 1});
    statuses_.resize(size, kNoStatus);
  }

  std::shared_ptr<KeyStore> keys_;
  std::vector<std::uint8_t> statuses_;
  std::map<std::string, std::uint8_t> extra_;
};

// Writes a report document to `path`: `head` writes the members before "items" into the
// writer, `tail` those after it; the items go between them, straight into the file's buffer.
std::size_t writeReport(const std::string& path, ReportItems& items, const StatusTable& statuses,
                        const std::function<void(base::json::Writer&)>& head,
                        const std::function<void(base::json::Writer&)>& tail, base::Error& err) {
  base::AtomicFile file;
  if ((err = file.Create(path))) return 0;
  std::string out;
  auto flush = [&] {
    if (!err) err = file.Write(out);
    out.clear();
  };
  base::json::Writer writer(4);
  writer.SetSink([&](std::string_view text) {
    if (!err) err = file.Write(text);
  });
  head(writer);
  writer.Key("items");
  out = writer.take();
  out.reserve(ReportItems::kFlushBytes + 4096);
  items.Write(out, flush, statuses);
  flush();
  writer.Raw("");  // the items object, written above
  tail(writer);
  if (!err) err = file.Write(writer.take());
  if (err) return 0;
  if ((err = file.Commit())) return 0;
  return file.written();
}

void printWrote(base::Console& console, std::size_t bytes, const std::string& path) {
  console.Out(fmt::format("wrote report of {} to {}\n", bytesToHuman(bytes), path));
}

}  // namespace

void WriteDownloadReport(base::TaskGroup& group, base::ChannelPtr<ReportBatch> reportChan,
                         std::string reportPath, bool silent, base::Console& console,
                         RunOutcome outcome, std::stop_token incomplete, RunResult* result) {
  group.Go([=, &console](std::stop_token stop) -> base::Error {
    StatusTable statuses;
    const std::uint8_t left = statuses.index(std::string(kLeftStatus));
    const std::uint8_t notFound = StatusTable::index(ReportStatus::NotFound);
    const std::uint8_t found = StatusTable::index(ReportStatus::Found);
    const std::uint8_t foundMultiple = StatusTable::index(ReportStatus::FoundMultiple);
    const std::uint8_t invalid = StatusTable::index(ReportStatus::Invalid);
    ReportItems items;
    std::uint64_t inputSize = 0, invalidCount = 0, duplicates = 0, notFoundCount = 0,
                  foundCount = 0, foundMultipleCount = 0, outputSize = 0;
    auto input = [&](std::uint8_t& status, std::uint8_t code) {
      ++inputSize;
      if (code == notFound) {
        status = notFound;
        ++notFoundCount;
      } else if (code == invalid) {
        status = invalid;
        ++invalidCount;
      }
    };
    ReportBatch batch;
    while (reportChan->Recv(batch)) {
      items.Adopt(batch);
      for (const KeyReport& entry : batch.Ids) {
        const auto code = StatusTable::index(entry.Status);
        if (code == found) {
          ++outputSize;
          std::uint8_t& status = items.ById(entry.KeyId);
          if (status == notFound) {
            status = found;
            ++foundCount;
            --notFoundCount;
          } else if (status == found) {
            status = foundMultiple;
            ++foundMultipleCount;
            --foundCount;
          }
        } else if (code == notFound || code == invalid) {
          input(items.ById(entry.KeyId), code);
        } else {
          ++inputSize;
          if (code == StatusTable::index(ReportStatus::Duplicate)) ++duplicates;
        }
      }
      for (ReportEntry& entry : batch) {
        if (entry.Status == "found") {
          ++outputSize;
          std::uint8_t* status = items.ByKey(entry.Key, false);
          if (status == nullptr) continue;
          if (*status == notFound) {
            *status = found;
            ++foundCount;
            --notFoundCount;
          } else if (*status == found) {
            *status = foundMultiple;
            ++foundMultipleCount;
            --foundCount;
          }
          continue;
        }
        if (entry.Status == kLeftStatus) {
          // A code not looked up is no longer "not_found", nor a row of this report's input.
          std::uint8_t* status = items.ByKey(entry.Key, false);
          if (status != nullptr && *status == notFound) {
            *status = left;
            --notFoundCount;
            --inputSize;
          }
          continue;
        }
        if (entry.Status == "not_found" || entry.Status == "invalid") {
          input(*items.ByKey(entry.Key, true), statuses.index(entry.Status));
        } else {
          ++inputSize;
          if (entry.Status == "duplicate") ++duplicates;
        }
      }
    }
    if (outcome) {
      bool succeeded = false;
      outcome->Recv(succeeded);
      if (!succeeded) return {};
    }
    if (outputSize == 0 && stop.stop_requested()) return {};
    items.Drop(left);
    const bool complete = !incomplete.stop_requested();

    base::Error err;
    std::size_t bytes = writeReport(
        reportPath, items, statuses, [](base::json::Writer& w) { w.BeginObject(); },
        [&](base::json::Writer& w) {
          w.Key("meta").BeginObject();
          if (!complete) w.Key("complete").Raw("false");
          w.Key("duplicates").Uint(duplicates).Key("found").Uint(foundCount);
          w.Key("found_multiple").Uint(foundMultipleCount).Key("input_size").Uint(inputSize);
          w.Key("invalid").Uint(invalidCount).Key("not_found").Uint(notFoundCount);
          w.Key("output_size").Uint(outputSize);
          w.EndObject().EndObject();
        },
        err);
    if (err) return err;
    if (result != nullptr) {
      result->report = reportPath;
      result->counts = {{"duplicates", duplicates},
                        {"found", foundCount},
                        {"found_multiple", foundMultipleCount},
                        {"input_size", inputSize},
                        {"invalid", invalidCount},
                        {"not_found", notFoundCount},
                        {"output_size", outputSize}};
    }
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
      console.Out(summary);
      printWrote(console, bytes, reportPath);
    }
    return {};
  });
}

void WriteCustomDataReport(base::TaskGroup& group, base::ChannelPtr<ReportBatch> reportChan,
                           std::string reportPath, bool silent, base::Console& console,
                           std::stop_token discard, std::stop_token incomplete, RunResult* result) {
  group.Go([=, &console](std::stop_token stop) -> base::Error {
    StatusTable statuses;
    const std::uint8_t left = statuses.index(std::string(kLeftStatus));
    const std::uint8_t duplicate = StatusTable::index(ReportStatus::Duplicate);
    const std::uint8_t valid = StatusTable::index(ReportStatus::Valid);
    const std::uint8_t invalid = StatusTable::index(ReportStatus::Invalid);
    ReportItems items;
    std::vector<std::uint64_t> counts(256);  // per status index
    std::map<std::string, std::string> errors;
    std::uint64_t entries = 0;
    ReportBatch batch;
    while (reportChan->Recv(batch)) {
      items.Adopt(batch);
      for (const KeyReport& entry : batch.Ids) {
        const auto code = StatusTable::index(entry.Status);
        ++counts[code];
        std::uint8_t& status = items.ById(entry.KeyId);
        // A key left unsent stays out of the report whatever its later rows say.
        if (status != left) status = code;
      }
      entries += batch.Ids.size();
      for (ReportEntry& entry : batch) {
        const std::uint8_t code = statuses.index(entry.Status);
        if (code == left) {
          // The key's first row was counted "valid" when read, but it was never sent.
          std::uint8_t* status = items.ByKey(entry.Key, false);
          if (status != nullptr && *status != left) {
            *status = left;
            --counts[valid];
            --entries;
          }
          continue;
        }
        ++counts[code];
        ++entries;
        if (entry.Message) errors[entry.Key] = entry.Message.text();
        std::uint8_t& status = *items.ByKey(entry.Key, true);
        // The verdict on a key's first row may arrive before or after the entry of a later row
        // of it, as far as the reader has run ahead: "duplicate" stands either way.
        if (status == left || (code == invalid && status == duplicate)) continue;
        status = code;
      }
    }
    if (discard.stop_requested()) return {};
    if (entries == 0 && stop.stop_requested()) return {};
    items.Drop(left);
    const bool complete = !incomplete.stop_requested();
    // The meta member lists the statuses that occurred, by name.
    std::map<std::string, std::uint64_t> meta;
    for (size_t i = 0; i < statuses.size(); ++i) {
      if (counts[i] != 0) meta[statuses.name(static_cast<std::uint8_t>(i))] = counts[i];
    }
    meta["input_size"] = entries;

    base::Error err;
    std::size_t bytes = writeReport(
        reportPath, items, statuses,
        [&](base::json::Writer& w) {
          w.BeginObject().Key("errors").BeginObject();
          for (const auto& [key, message] : errors) w.Key(key).String(message);
          w.EndObject();
        },
        [&](base::json::Writer& w) {
          w.Key("meta").BeginObject();
          bool completeWritten = complete;
          for (const auto& [status, count] : meta) {
            if (!completeWritten && status > "complete") {
              w.Key("complete").Raw("false");
              completeWritten = true;
            }
            w.Key(status).Uint(count);
          }
          if (!completeWritten) w.Key("complete").Raw("false");
          w.EndObject().EndObject();
        },
        err);
    if (err) return err;
    if (result != nullptr) {
      result->report = reportPath;
      result->counts = meta;
    }
    auto count = [&](const std::string& status) {
      auto it = meta.find(status);
      return it == meta.end() ? 0 : it->second;
    };
    if (!silent) {
      std::string summary = "Input processed:\n";
      summary += fmt::format("{:>14}: {:>12}\n", "input_size", entries);
      for (const char* status : {"invalid", "duplicate", "valid"}) {
        summary += fmt::format("{:>14}: {:>12}\n", status, count(status));
      }
      console.Out(summary);
      printWrote(console, bytes, reportPath);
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
      console.Out(list);
    }
    return {};
  });
}

}  // namespace kavro::common
