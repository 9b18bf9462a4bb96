#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::common {

/// Every distinct key of a run, stored once: the de-duplication inserts the keys and gives
/// each a small id (0, 1, 2, ... in order of first appearance), and the report keeps one status
/// byte per id and reads the keys back by id. Built for size: keys are packed into 2 MiB blocks
/// (a length byte or two, then the bytes), an id maps to its key's place through pages of
/// 8-byte references, and an open-addressing table of 8-byte slots (id and 32 bits of the hash)
/// finds a key's id, settling almost every probe without touching the key. About 38 bytes per
/// 16-byte key, against about 100 for a std::unordered_set<std::string> that gives no ids.
///
/// One thread writes (Insert, under LockForWriting, held for a batch of keys rather than per
/// key); other threads read (Find, KeyOf) under LockForReading. The writer's own reads need no
/// lock, nor do reads once the writer has ended. It is shared under a lock rather than handed
/// over a channel because the report must look up keys the service names (rejected keys, found
/// records) while the de-duplication may still be inserting, and a copy would double the
/// largest structure of the run.
class KeyStore {
 public:
  static constexpr std::uint32_t kNoId = 0xFFFFFFFF;

  KeyStore() = default;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  std::unique_lock<std::shared_mutex> LockForWriting() { return std::unique_lock(mutex_); }
  std::shared_lock<std::shared_mutex> LockForReading() const { return std::shared_lock(mutex_); }

  /// Adds `key` unless it is there; `id` is its id either way. Returns true when it was new.
  /// When the store cannot take another key, returns false with `id` kNoId; Failure() tells
  /// why, and the store takes no more keys.
  /// Hash, Prefetch and Insert with the hash let a batch's cache misses overlap: hash all its
  /// keys, prefetch their slots, then insert.
  bool Insert(std::string_view key, std::uint64_t hash, std::uint32_t& id);
  bool Insert(std::string_view key) {
    std::uint32_t id;
    return Insert(key, Hash(key), id);
  }
  static std::uint64_t Hash(std::string_view key);
  void Prefetch(std::uint64_t hash) const;

  /// Insert for each of `keys` in order, under the caller's write lock: `ids[i]` gets key i's
  /// id. Key i was new when its id is the store's size before the call plus the number of new
  /// keys before it. Fetches every key's slot first, and for a key that matches a stored one by
  /// its hash bits that key's reference and bytes, so that the inserts seldom wait for memory.
  void InsertMany(const std::vector<std::string_view>& keys, std::vector<std::uint32_t>& ids);

  /// The id of `key`, or kNoId.
  std::uint32_t Find(std::string_view key) const;
  /// The key of an id below size().
  std::string_view KeyOf(std::uint32_t id) const { return keyAt(refOf(id)); }

  size_t size() const { return count_; }

  /// Why the last Insert could not take its key; empty while every key was taken.
  std::string_view Failure() const { return failure_; }

  /// Frees the lookup table once no key will be inserted or looked up any more (the report
  /// does so before its sort, when every other task has ended): KeyOf and VisitInKeyOrder
  /// still work, Find finds nothing. Takes the write lock.
  void DropIndex();

  /// The bytes the store holds on the heap: table, key blocks, references.
  size_t MemoryBytes() const;

 private:
  class Sorter;  // VisitInKeyOrder's
  friend void VisitInKeyOrder(const KeyStore&, const std::vector<std::uint8_t>&, std::uint8_t,
                              const std::function<void(std::string_view, std::uint8_t)>&);

  static constexpr unsigned kPageBits = 16;
  static constexpr std::uint32_t kPageMask = (1u << kPageBits) - 1;

  std::uint64_t refOf(std::uint32_t id) const { return refPages_[id >> kPageBits][id & kPageMask]; }
  const char* placeOf(std::uint64_t ref) const;
  std::string_view keyAt(std::uint64_t ref) const;
  static constexpr std::uint64_t kNoRef = ~std::uint64_t{0};
  static constexpr std::string_view kOutOfMemory = "out of memory for the seen keys";
  static constexpr std::string_view kTooManyKeys = "too many distinct keys to remember";

  // kNoRef when the key cannot be stored (failure_ says why).
  std::uint64_t store(std::string_view key);
  bool grow();
  size_t indexOf(std::uint64_t hash) const;
  std::uint32_t candidateOf(std::uint64_t hash) const;

  struct FreeDeleter {
    void operator()(void* p) const;
  };

  // A zeroed table of 2^bits_ slots.
  class Slots {
   public:
    Slots() = default;
    explicit Slots(size_t count);
    Slots(Slots&& other) noexcept
        : data_(std::move(other.data_)), count_(std::exchange(other.count_, 0)) {}
    Slots& operator=(Slots&& other) noexcept {
      data_ = std::move(other.data_);
      count_ = std::exchange(other.count_, 0);
      return *this;
    }
    size_t size() const { return count_; }
    std::uint64_t& operator[](size_t i) { return data_.get()[i]; }
    std::uint64_t operator[](size_t i) const { return data_.get()[i]; }
    const std::uint64_t* data() const { return data_.get(); }

   private:
    std::unique_ptr<std::uint64_t[], FreeDeleter> data_;
    size_t count_ = 0;
  };

  mutable std::shared_mutex mutex_;
  Slots slots_;  // 0 = empty, else tag << 32 | (id + 1)
  size_t count_ = 0;
  unsigned bits_ = 0;  // slots_.size() == 2^bits_
  std::string_view failure_;
  std::vector<std::unique_ptr<char[], FreeDeleter>> blocks_;
  std::vector<size_t> blockSizes_;
  size_t used_ = 0;                                         // bytes used in the last block
  std::vector<std::unique_ptr<std::uint64_t[]>> refPages_;  // id -> block << 21 | offset
  std::vector<std::uint64_t> hashes_;                       // InsertMany's
};

/// Calls `visit` with every key whose `tags[id]` is not `skip`, and its tag, in the order of
/// the keys' bytes, unsigned, a key before every longer key it begins (std::string's
/// operator<). A radix sort over the stored bytes, sixteen at a time, with no string per key:
/// 24 bytes per key while it runs.
void VisitInKeyOrder(const KeyStore& keys, const std::vector<std::uint8_t>& tags, std::uint8_t skip,
                     const std::function<void(std::string_view key, std::uint8_t tag)>& visit);

}  // namespace kavro::common
