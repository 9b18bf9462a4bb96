#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::common {

/// The set of keys the de-duplication has passed. It holds every distinct key of a run, so it
/// is built for size: keys are packed into 1 MiB blocks (a length byte or two, then the bytes),
/// and an open-addressing table of 8-byte slots refers to them, each slot carrying 27 bits of
/// the key's hash so that almost every probe is settled without touching the key. About 31
/// bytes per 16-byte key, against about 100 for a std::unordered_set<std::string>.
class SeenKeys {
 public:
  SeenKeys() = default;
  SeenKeys(const SeenKeys&) = delete;
  SeenKeys& operator=(const SeenKeys&) = delete;

  /// Adds `key`; returns true when it was not in the set before.
  bool Insert(std::string_view key);

  /// The same in two steps for a batch of keys: hash them all, Prefetch their slots, then
  /// Insert each with its hash, so the table's cache misses overlap instead of queueing.
  static std::uint64_t Hash(std::string_view key);
  void Prefetch(std::uint64_t hash) const;
  bool Insert(std::string_view key, std::uint64_t hash);

  size_t size() const { return count_; }

  /// The bytes the set holds on the heap: table and key blocks.
  size_t MemoryBytes() const;

 private:
  std::string_view keyAt(std::uint64_t ref) const;
  std::uint64_t store(std::string_view key);
  void grow();
  size_t indexOf(std::uint64_t hash) const;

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
    struct FreeDeleter {
      void operator()(std::uint64_t* p) const;
    };
    std::unique_ptr<std::uint64_t[], FreeDeleter> data_;
    size_t count_ = 0;
  };

  Slots slots_;  // 0 = empty, else tag << 37 | (ref + 1)
  size_t count_ = 0;
  unsigned bits_ = 0;  // slots_.size() == 2^bits_
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> blockSizes_;
  size_t used_ = 0;  // bytes used in the last block
};

}  // namespace kavro::common
