/*
 * Keeps the sandbox's collections, their versions and their uploaded rows in memory behind one
 * mutex. Each public method takes lock_ before it reads or changes anything. Get and Increase hand
 * back copies, while the changing calls work through the private find, which treats a collection
 * of another type as absent. Ingest writes rows into rows_, keyed by collection and version, and
 * updates that version's count and the collection's progress; Row reads the rows back.
 * AddDemoCollections seeds two collections through Put.
 */
#include "store.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace kavro::sandbox {

// Linear search that returns the first version with this id, or nullptr.
Version* Collection::find(const std::string& versionId) {
  for (Version& version : versions) {
    if (version.id == versionId) return &version;
  }
  return nullptr;
}

// Versions are listed newest first; nextVersion is one past the highest id, so the next Increase
// on demo-companies adds "5" in front.
void Store::AddDemoCollections() {
  Collection companies{.id = "demo-companies",
                       .label = "Demo companies",
                       .type = "company",
                       .activeVersion = "3",
                       .versions = {{"4", "new", 0},
                                    {"3", "enabled", 1250},
                                    {"2", "enabled", 1190},
                                    {"1", "deleted", 800}},
                       .progress = {"SYNC", "full", 1250, 0, "2024-03-07T09:05:02+01:00",
                                    "2024-03-07T09:17:45+01:00"},
                       .nextVersion = 5};
  Collection people{.id = "demo-people",
                    .label = "Demo people",
                    .type = "person",
                    .activeVersion = "1",
                    .versions = {{"2", "new", 0}, {"1", "enabled", 42}},
                    .progress = {"MATCHING", "full", 42, 7, "2024-03-08T10:00:00Z", ""},
                    .nextVersion = 3};
  Put(std::move(companies));
  Put(std::move(people));
}

void Store::Put(Collection collection) {
  std::lock_guard guard(lock_);
  // The id is copied first because the collection is moved into the map on the next line; an
  // existing collection is replaced, and its rows in rows_ stay.
  std::string id = collection.id;
  collections_.insert_or_assign(id, std::move(collection));
}

// The callers are the locking public methods, so the returned pointer is used only while lock_ is
// held.
Collection* Store::find(const std::string& id, const std::string& type) {
  auto found = collections_.find(id);
  if (found == collections_.end() || found->second.type != type) return nullptr;
  return &found->second;
}

std::optional<Collection> Store::Get(const std::string& id, const std::string& type) const {
  std::lock_guard guard(lock_);
  auto found = collections_.find(id);
  if (found == collections_.end() || found->second.type != type) return std::nullopt;
  return found->second;
}

std::optional<Collection> Store::Increase(const std::string& id, const std::string& type) {
  std::lock_guard guard(lock_);
  Collection* collection = find(id, type);
  if (collection == nullptr) return std::nullopt;
  // Post-increment: with nextVersion 5 the new id is "5" and nextVersion becomes 6; inserting at
  // the front keeps the newest-first order.
  std::string versionId = std::to_string(collection->nextVersion++);
  collection->versions.insert(collection->versions.begin(), Version{versionId, "new", 0});
  return *collection;
}

Outcome Store::Ingest(const std::string& id, const std::string& type, const std::string& version,
                      std::vector<std::pair<std::string, std::string>> rows, std::string& used) {
  std::lock_guard guard(lock_);
  Collection* collection = find(id, type);
  if (collection == nullptr) return Outcome::NoCollection;
  // An empty version means the newest one, the front of the list: "4" for demo-companies.
  Version* target = version.empty()
                        ? (collection->versions.empty() ? nullptr : &collection->versions.front())
                        : collection->find(version);
  if (target == nullptr || target->status == "deleted") return Outcome::NoVersion;
  used = target->id;
  // operator[] creates an empty row map the first time a version is written.
  auto& stored = rows_[{collection->id, target->id}];
  // Only the first chunk into an empty version sets progress.started; later chunks move only
  // progress.ended.
  const bool first = stored.empty();
  for (auto& [key, rest] : rows) stored.insert_or_assign(std::move(key), std::move(rest));
  // The count is the number of distinct keys: stored {a, b} plus rows {b, c} gives 3.
  target->count = static_cast<std::int64_t>(stored.size());

  Progress& progress = collection->progress;
  // The time is taken in UTC, hence the literal "Z".
  std::string now = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
  // Rows are taken in at once, so the collection is in sync again after every chunk.
  if (first) progress.started = now;
  progress.status = "SYNC";
  // An upload that names no version is reported as full, and one that names a version as
  // incremental.
  progress.uploadType = version.empty() ? "full" : "incremental";
  progress.totalItems = target->count;
  progress.lag = 0;
  progress.ended = now;
  return Outcome::Done;
}

// Looks up rows by collection id and version only; neither the collection's type nor the version's
// status is checked.
std::optional<std::string> Store::Row(const std::string& id, const std::string& version,
                                      const std::string& key) const {
  std::lock_guard guard(lock_);
  auto rows = rows_.find({id, version});
  if (rows == rows_.end()) return std::nullopt;
  auto row = rows->second.find(key);
  if (row == rows->second.end()) return std::nullopt;
  return row->second;
}

Outcome Store::SetActive(const std::string& id, const std::string& type,
                         const std::string& version) {
  std::lock_guard guard(lock_);
  Collection* collection = find(id, type);
  if (collection == nullptr) return Outcome::NoCollection;
  if (collection->find(version) == nullptr) return Outcome::NoVersion;
  collection->activeVersion = version;
  return Outcome::Done;
}

Outcome Store::SetStatus(const std::string& id, const std::string& type, const std::string& version,
                         const std::string& status) {
  // The status is checked before the lock is taken, since it needs no shared state.
  if (status != "new" && status != "enabled" && status != "deleted") return Outcome::BadValue;
  std::lock_guard guard(lock_);
  Collection* collection = find(id, type);
  if (collection == nullptr) return Outcome::NoCollection;
  Version* found = collection->find(version);
  if (found == nullptr) return Outcome::NoVersion;
  found->status = status;
  return Outcome::Done;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace kavro::sandbox
