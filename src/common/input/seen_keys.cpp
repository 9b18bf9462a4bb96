#include "common/input/seen_keys.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/log.hpp"

namespace kavro::common {
namespace {

constexpr unsigned kOffsetBits = 20;
constexpr size_t kBlockSize = size_t{1} << kOffsetBits;
// 37 bits of key reference address 128 GiB of keys, far beyond any memory this runs in; the
// other 27 bits keep enough of the hash that tables up to 2^27 slots grow without reading keys.
constexpr unsigned kRefBits = 37;
constexpr std::uint64_t kRefMask = (std::uint64_t{1} << kRefBits) - 1;
constexpr unsigned kInitialBits = 10;

std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

constexpr unsigned kTagBits = 64 - kRefBits;

// The slot index comes from the hash's top bits and the tag keeps the top 27, so up to 2^27
// slots the tag alone gives a key's slot in a grown table, without reading the key again.
std::uint64_t tagOf(std::uint64_t hash) { return hash >> kRefBits; }

size_t lengthBytes(size_t length) {
  size_t n = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

std::string_view SeenKeys::keyAt(std::uint64_t ref) const {
  const char* p = blocks_[ref >> kOffsetBits].get() + (ref & (kBlockSize - 1));
  size_t length = 0;
  unsigned shift = 0;
  for (;;) {
    const auto byte = static_cast<unsigned char>(*p++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
    shift += 7;
  }
  return {p, length};
}

std::uint64_t SeenKeys::store(std::string_view key) {
  const size_t need = lengthBytes(key.size()) + key.size();
  if (blocks_.empty() || used_ + need > blockSizes_.back()) {
    // A key longer than a block gets a block of its own; it still starts at offset 0.
    const size_t size = need > kBlockSize ? need : kBlockSize;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    blockSizes_.push_back(size);
    used_ = 0;
  }
  const std::uint64_t ref = (std::uint64_t{blocks_.size() - 1} << kOffsetBits) | used_;
  if (ref + 1 > kRefMask) base::Fatal("too many distinct keys to remember");
  char* p = blocks_.back().get() + used_;
  size_t length = key.size();
  while (length >= 0x80) {
    *p++ = static_cast<char>((length & 0x7F) | 0x80);
    length >>= 7;
  }
  *p++ = static_cast<char>(length);
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  used_ += need;
  return ref;
}

size_t SeenKeys::indexOf(std::uint64_t hash) const { return hash >> (64 - bits_); }

void SeenKeys::Slots::FreeDeleter::operator()(std::uint64_t* p) const { std::free(p); }

SeenKeys::Slots::Slots(size_t count) : count_(count) {
  // Probes land anywhere in a table of up to hundreds of megabytes: with 4 KiB pages nearly
  // every one is a TLB miss as well as a cache miss, so large tables ask for huge pages.
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t bytes = count * sizeof(std::uint64_t);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    p = std::aligned_alloc(kHugePage, bytes);  // bytes is a power of two, so a multiple
    if (p != nullptr) ::madvise(p, bytes, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) base::Fatal("out of memory for the seen-keys table");
  std::memset(p, 0, bytes);
  data_.reset(static_cast<std::uint64_t*>(p));
}

void SeenKeys::grow() {
  Slots old = std::move(slots_);
  bits_ = old.size() == 0 ? kInitialBits : bits_ + 1;
  slots_ = Slots(size_t{1} << bits_);
  const size_t mask = slots_.size() - 1;
  for (size_t k = 0; k < old.size(); ++k) {
    const std::uint64_t slot = old[k];
    if (slot == 0) continue;
    const std::uint64_t tag = slot >> kRefBits;
    size_t i = bits_ <= kTagBits ? static_cast<size_t>(tag >> (kTagBits - bits_))
                                 : indexOf(hashOf(keyAt((slot & kRefMask) - 1)));
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::uint64_t SeenKeys::Hash(std::string_view key) { return hashOf(key); }

void SeenKeys::Prefetch(std::uint64_t hash) const {
  if (slots_.size() != 0) __builtin_prefetch(slots_.data() + indexOf(hash));
}

bool SeenKeys::Insert(std::string_view key) { return Insert(key, hashOf(key)); }

bool SeenKeys::Insert(std::string_view key, std::uint64_t hash) {
  // Load at most 3/4: linear probing stays short, and 10 million keys fit 16 Mi slots.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const std::uint64_t tag = tagOf(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = indexOf(hash);; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      slots_[i] = (tag << kRefBits) | (store(key) + 1);
      ++count_;
      return true;
    }
    if ((slot >> kRefBits) == tag && keyAt((slot & kRefMask) - 1) == key) return false;
  }
}

size_t SeenKeys::MemoryBytes() const {
  size_t bytes = slots_.size() * sizeof(std::uint64_t);
  for (size_t size : blockSizes_) bytes += size;
  return bytes + blocks_.capacity() * sizeof(blocks_[0]) + blockSizes_.capacity() * sizeof(size_t);
}

}  // namespace kavro::common
