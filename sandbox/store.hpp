#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavro::sandbox {

/// One version of a collection.
struct Version {
  std::string id;
  std::string status;  ///< "new", "enabled" or "deleted"
  std::int64_t count = 0;
};

/// The processing state the service reports for a collection.
struct Progress {
  std::string status = "SYNC";
  std::string uploadType = "full";
  std::int64_t totalItems = 0;
  std::int64_t lag = 0;
  std::string started;  ///< RFC 3339 text, empty when absent
  std::string ended;
};

/// One collection; `versions` newest first.
struct Collection {
  std::string id;
  std::string label;
  std::string type;  ///< "company" or "person"
  std::string activeVersion;
  std::vector<Version> versions;
  Progress progress;
  std::int64_t nextVersion = 1;

  Version* find(const std::string& versionId);
};

/// What a change request can come to.
enum class Outcome { Done, NoCollection, NoVersion, BadValue };

/// The collections of the sandbox, in memory, safe for concurrent requests. Every read hands
/// out a copy taken under the lock.
class Store {
 public:
  /// Adds the demo collections: "demo-companies" (company) and "demo-people" (person).
  void AddDemoCollections();

  /// Adds or replaces a collection.
  void Put(Collection collection);

  /// The collection `id` of `type`; empty when there is none (a collection of another type
  /// does not exist for this one).
  std::optional<Collection> Get(const std::string& id, const std::string& type) const;

  /// Adds a version in status "new" in front; returns the collection after the change.
  std::optional<Collection> Increase(const std::string& id, const std::string& type);

  /// Stores `rows` (key to the rest of its record) in `version` of the collection, or in its
  /// newest version when `version` is empty; a later row of a key replaces the earlier one.
  /// Updates the version's count and the collection's progress. `used` is the version written.
  Outcome Ingest(const std::string& id, const std::string& type, const std::string& version,
                 std::vector<std::pair<std::string, std::string>> rows, std::string& used);

  /// The stored rest of the record of `key` in a version; empty when there is none.
  std::optional<std::string> Row(const std::string& id, const std::string& version,
                                 const std::string& key) const;

  Outcome SetActive(const std::string& id, const std::string& type, const std::string& version);
  Outcome SetStatus(const std::string& id, const std::string& type, const std::string& version,
                    const std::string& status);

 private:
  Collection* find(const std::string& id, const std::string& type);

  mutable std::mutex lock_;
  std::map<std::string, Collection> collections_;
  // Rows live apart from the collections so that reading a collection never copies them;
  // keyed by collection id and version id.
  std::map<std::pair<std::string, std::string>, std::unordered_map<std::string, std::string>> rows_;
};

/// Quotes a text as a JSON string.
std::string JsonQuote(const std::string& text);

}  // namespace kavro::sandbox
