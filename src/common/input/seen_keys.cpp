#include "common/input/seen_keys.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kavro::common {
namespace {

// Key blocks of one huge page each: the report reads the keys in sorted order, i.e. all over
// the blocks, and with 4 KiB pages nearly every read would be a TLB miss as well.
constexpr unsigned kOffsetBits = 21;
constexpr size_t kBlockSize = size_t{1} << kOffsetBits;
constexpr unsigned kInitialBits = 10;
// InsertMany's passes go over this many keys at a time: their slots' lines stay in the
// first-level caches from one pass to the next.
constexpr size_t kInsertGroup = 256;
// The slot index comes from the hash's top bits and the tag keeps the top 32, so up to 2^32
// slots the tag alone gives a key's slot in a grown table, without reading the key again.
constexpr unsigned kTagBits = 32;
constexpr std::uint64_t kIdMask = 0xFFFFFFFF;

std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
std::uint64_t tagOf(std::uint64_t hash) { return hash >> (64 - kTagBits); }

constexpr size_t kHugePage = size_t{2} << 20;

// Memory for tables and blocks read at random: whole huge pages from 2 MiB on.
void* allocateLarge(size_t bytes) {
  void* p = nullptr;
  if (bytes >= kHugePage && bytes % kHugePage == 0) {
    p = std::aligned_alloc(kHugePage, bytes);
    if (p != nullptr) ::madvise(p, bytes, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes);
  }
  return p;
}

size_t lengthBytes(size_t length) {
  size_t n = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

const char* KeyStore::placeOf(std::uint64_t ref) const {
  return blocks_[ref >> kOffsetBits].get() + (ref & (kBlockSize - 1));
}

std::string_view KeyStore::keyAt(std::uint64_t ref) const {
  const char* p = placeOf(ref);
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

std::uint64_t KeyStore::store(std::string_view key) {
  const size_t need = lengthBytes(key.size()) + key.size();
  if (blocks_.empty() || used_ + need > blockSizes_.back()) {
    // A key longer than a block gets a block of its own; it still starts at offset 0.
    const size_t size = need > kBlockSize ? need : kBlockSize;
    char* block = static_cast<char*>(allocateLarge(size));
    if (block == nullptr) {
      failure_ = kOutOfMemory;
      return kNoRef;
    }
    blocks_.emplace_back(block);
    blockSizes_.push_back(size);
    used_ = 0;
  }
  const std::uint64_t ref = (std::uint64_t{blocks_.size() - 1} << kOffsetBits) | used_;
  // The sort keeps a reference in 48 bits: 256 TiB of keys.
  if (ref >> 48 != 0) {
    failure_ = kTooManyKeys;
    return kNoRef;
  }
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

size_t KeyStore::indexOf(std::uint64_t hash) const { return hash >> (64 - bits_); }

void KeyStore::FreeDeleter::operator()(void* p) const { std::free(p); }

KeyStore::Slots::Slots(size_t count) : count_(count) {
  // Probes land anywhere in a table of up to hundreds of megabytes: with 4 KiB pages nearly
  // every one is a TLB miss as well as a cache miss, so large tables ask for huge pages.
  const size_t bytes = count * sizeof(std::uint64_t);
  void* p = allocateLarge(bytes);  // a power of two: from 2 MiB on, whole huge pages
  if (p == nullptr) {
    count_ = 0;
    return;
  }
  std::memset(p, 0, bytes);
  data_.reset(static_cast<std::uint64_t*>(p));
}

bool KeyStore::grow() {
  const unsigned bits = slots_.size() == 0 ? kInitialBits : bits_ + 1;
  Slots fresh(size_t{1} << bits);
  if (fresh.size() == 0) {
    failure_ = kOutOfMemory;
    return false;
  }
  Slots old = std::move(slots_);
  bits_ = bits;
  slots_ = std::move(fresh);
  const size_t mask = slots_.size() - 1;
  for (size_t k = 0; k < old.size(); ++k) {
    const std::uint64_t slot = old[k];
    if (slot == 0) continue;
    const std::uint64_t tag = slot >> 32;
    size_t i = bits_ <= kTagBits
                   ? static_cast<size_t>(tag >> (kTagBits - bits_))
                   : indexOf(hashOf(KeyOf(static_cast<std::uint32_t>((slot & kIdMask) - 1))));
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
  return true;
}

std::uint64_t KeyStore::Hash(std::string_view key) { return hashOf(key); }

void KeyStore::Prefetch(std::uint64_t hash) const {
  if (slots_.size() != 0) __builtin_prefetch(slots_.data() + indexOf(hash));
}

bool KeyStore::Insert(std::string_view key, std::uint64_t hash, std::uint32_t& id) {
  // Load at most 3/4: linear probing stays short, and 10 million keys fit 16 Mi slots.
  id = kNoId;
  if ((count_ + 1) * 4 > slots_.size() * 3 && !grow()) return false;
  const std::uint64_t tag = tagOf(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = indexOf(hash);; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      // The last id is kept free: its slot value would be all ones in the id bits, which is
      // fine, but kNoId must stay a value no key has.
      if (count_ >= kNoId) {
        failure_ = kTooManyKeys;
        return false;
      }
      const auto next = static_cast<std::uint32_t>(count_);
      if ((next & kPageMask) == 0 && refPages_.size() <= (next >> kPageBits)) {
        refPages_.push_back(
            std::make_unique_for_overwrite<std::uint64_t[]>(size_t{1} << kPageBits));
      }
      const std::uint64_t ref = store(key);
      if (ref == kNoRef) return false;
      // From `next`, not `id`: the key's bytes were just written through a char pointer,
      // which may alias `id`, so every read of it would be another load.
      refPages_.back()[next & kPageMask] = ref;
      slots_[i] = (tag << 32) | (std::uint64_t{next} + 1);
      id = next;
      ++count_;
      return true;
    }
    if ((slot >> 32) == tag) {
      const auto found = static_cast<std::uint32_t>((slot & kIdMask) - 1);
      if (KeyOf(found) == key) {
        id = found;
        return false;
      }
    }
  }
}

// The id of the first stored key on `hash`'s probe path whose hash bits match, or kNoId: the
// key Insert will compare, which is already in the store almost only when it is a repeat.
std::uint32_t KeyStore::candidateOf(std::uint64_t hash) const {
  const std::uint64_t tag = tagOf(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = indexOf(hash);; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return kNoId;
    if ((slot >> 32) == tag) return static_cast<std::uint32_t>((slot & kIdMask) - 1);
  }
}

void KeyStore::InsertMany(const std::vector<std::string_view>& keys,
                          std::vector<std::uint32_t>& ids) {
  const size_t n = keys.size();
  ids.resize(n);
  hashes_.resize(n);
  for (size_t i = 0; i < n; ++i) hashes_[i] = hashOf(keys[i]);
  // The batch goes through in passes, each touching what the one before fetched: the slots,
  // then the references of the stored keys that match by their hash bits (almost only
  // repeats), then those keys' bytes; the inserts then find all of it in cache. A fixed distance
  // ahead within one pass did not cover the time a slot takes to come.
  if (slots_.size() == 0 || (count_ + 1) * 4 > slots_.size() * 3) grow();
  for (size_t start = 0; start < n; start += kInsertGroup) {
    const size_t end = std::min(n, start + kInsertGroup);
    for (size_t i = start; i < end; ++i) Prefetch(hashes_[i]);
    for (size_t i = start; i < end; ++i) {
      const std::uint32_t id = candidateOf(hashes_[i]);
      ids[i] = id;
      if (id != kNoId) __builtin_prefetch(&refPages_[id >> kPageBits][id & kPageMask]);
    }
    for (size_t i = start; i < end; ++i) {
      if (ids[i] != kNoId) __builtin_prefetch(placeOf(refOf(ids[i])));
    }
    for (size_t i = start; i < end; ++i) Insert(keys[i], hashes_[i], ids[i]);
  }
}

void KeyStore::DropIndex() {
  auto writing = LockForWriting();
  slots_ = Slots();
  bits_ = 0;
}

std::uint32_t KeyStore::Find(std::string_view key) const {
  if (slots_.size() == 0) return kNoId;
  const std::uint64_t hash = hashOf(key);
  const std::uint64_t tag = tagOf(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = indexOf(hash);; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return kNoId;
    if ((slot >> 32) == tag) {
      const auto found = static_cast<std::uint32_t>((slot & kIdMask) - 1);
      if (KeyOf(found) == key) return found;
    }
  }
}

size_t KeyStore::MemoryBytes() const {
  size_t bytes = slots_.size() * sizeof(std::uint64_t);
  for (size_t size : blockSizes_) bytes += size;
  bytes += refPages_.size() * (sizeof(std::uint64_t) << kPageBits);
  return bytes + blocks_.capacity() * sizeof(blocks_[0]) + blockSizes_.capacity() * sizeof(size_t) +
         refPages_.capacity() * sizeof(refPages_[0]);
}

namespace {

// One key in the sort: the sixteen bytes of its key from the current depth on, big-endian
// and padded with zeros; then the key's reference into the blocks, the caller's tag, and how
// many bytes the key has from the depth on, capped at 17 ("more than these sixteen"). Two keys
// whose padded bytes agree are ordered by that count, shorter first; only those with more than
// sixteen need the next bytes. A key of up to sixteen bytes is whole in the item, so the visit
// in sorted order, which would otherwise read the blocks all over, never touches it again.
struct SortItem {
  std::uint64_t high;
  std::uint64_t low;
  std::uint64_t meta;  // ref << 16 | tag << 8 | deeper << 7 | rest

  std::uint64_t ref() const { return meta >> 16; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(meta >> 8); }
  unsigned rest() const { return static_cast<unsigned>(meta & 0x1F); }
  // Whether the bytes are from a depth beyond the key's start.
  bool deeper() const { return (meta & 0x80) != 0; }
  unsigned digit(unsigned byte) const {
    return static_cast<unsigned>(byte < 8 ? high >> (56 - 8 * byte) : low >> (120 - 8 * byte)) &
           0xFF;
  }
  bool sameBytes(const SortItem& other) const { return high == other.high && low == other.low; }
  bool bytesBefore(const SortItem& other) const {
    return high != other.high ? high < other.high : low < other.low;
  }
};

constexpr unsigned kWindow = 16;

std::uint64_t bigEndian(const unsigned char* bytes) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | bytes[i];
  return word;
}

constexpr size_t kSmall = 32;
// Ranges of the sort this large (beyond the caches) fetch their items ahead, this many ahead.
constexpr size_t kFarItems = size_t{1} << 16;
constexpr size_t kFetchAhead = 16;

}  // namespace

// The radix sort of VisitInKeyOrder, a friend of the store's for reading keys by reference.
class KeyStore::Sorter {
 public:
  static std::string_view key(const KeyStore& keys, const SortItem& item) {
    return keys.keyAt(item.ref());
  }
  static const char* place(const KeyStore& keys, const SortItem& item) {
    return keys.placeOf(item.ref());
  }
  static std::uint64_t refOf(const KeyStore& keys, std::uint32_t id) { return keys.refOf(id); }
  static void load(const KeyStore& keys, SortItem* items, size_t n, size_t depth,
                   size_t* firstCounts = nullptr);
  static void sort(const KeyStore& keys, SortItem* a, size_t n, size_t depth, unsigned byte,
                   const size_t* firstCounts = nullptr);
};

// `firstCounts`, if given, gets the number of items per value of their first loaded byte: the
// sort's first level then needs no pass of its own to count them.
void KeyStore::Sorter::load(const KeyStore& keys, SortItem* items, size_t n, size_t depth,
                            size_t* firstCounts) {
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = Sorter::key(keys, items[i]);
    const size_t left = key.size() > depth ? key.size() - depth : 0;
    const size_t take = std::min<size_t>(left, kWindow);
    unsigned char bytes[kWindow] = {};
    if (take > 0) std::memcpy(bytes, key.data() + depth, take);
    items[i].high = bigEndian(bytes);
    items[i].low = bigEndian(bytes + 8);
    items[i].meta = (items[i].meta & ~std::uint64_t{0xFF}) | (depth > 0 ? 0x80 : 0) |
                    std::min<size_t>(left, kWindow + 1);
    if (firstCounts != nullptr) ++firstCounts[bytes[0]];
  }
}

// Sorts items whose keys agree on their first `depth` bytes and, of the sixteen loaded, on the
// first `byte`: byte by byte (an in-place counting sort per level), recursing into every
// bucket but the largest, which the loop goes on with, so the stack stays shallow whatever
// prefixes the keys share.
void KeyStore::Sorter::sort(const KeyStore& keys, SortItem* a, size_t n, size_t depth,
                            unsigned byte, const size_t* firstCounts) {
  while (n > 1) {
    if (n <= kSmall) {
      std::sort(a, a + n, [&](const SortItem& x, const SortItem& y) {
        if (!x.sameBytes(y)) return x.bytesBefore(y);
        if (x.rest() != y.rest() || x.rest() <= kWindow) return x.rest() < y.rest();
        return key(keys, x).substr(depth + kWindow) < key(keys, y).substr(depth + kWindow);
      });
      return;
    }
    if (byte == kWindow) {
      // All sixteen bytes agree: the keys that end within them go first, shortest first (at
      // most one per length, as the keys are distinct), then the longer ones, by their next
      // bytes.
      SortItem* longer =
          std::partition(a, a + n, [](const SortItem& x) { return x.rest() <= kWindow; });
      std::sort(a, longer,
                [](const SortItem& x, const SortItem& y) { return x.rest() < y.rest(); });
      n -= static_cast<size_t>(longer - a);
      a = longer;
      depth += kWindow;
      byte = 0;
      load(keys, a, n, depth);
      continue;
    }
    size_t counts[256] = {};
    if (firstCounts != nullptr) {
      std::copy(firstCounts, firstCounts + 256, counts);
    } else {
      for (size_t i = 0; i < n; ++i) ++counts[a[i].digit(byte)];
    }
    firstCounts = nullptr;
    size_t starts[256], ends[256];
    size_t sum = 0, largest = 0;
    for (unsigned d = 0; d < 256; ++d) {
      starts[d] = sum;
      sum += counts[d];
      ends[d] = sum;
      if (counts[d] > counts[largest]) largest = d;
    }
    if (counts[largest] < n) {
      size_t next[256];
      std::copy(starts, starts + 256, next);
      // In a large range the 256 places being filled each move on through memory of their
      // own, more streams than the hardware follows: fetch each one's next lines ahead (a fetch
      // past the range's end does no harm: it never faults).
      const bool far = n >= kFarItems;
      for (unsigned d = 0; d < 256; ++d) {
        while (next[d] < ends[d]) {
          SortItem item = a[next[d]];
          unsigned digit = item.digit(byte);
          while (digit != d) {
            if (far) __builtin_prefetch(&a[next[digit] + kFetchAhead], 1);
            std::swap(item, a[next[digit]++]);
            digit = item.digit(byte);
          }
          a[next[d]++] = item;
        }
      }
      for (unsigned d = 0; d < 256; ++d) {
        if (d != largest && counts[d] > 1) {
          sort(keys, a + starts[d], counts[d], depth, byte + 1);
        }
      }
    }
    a += starts[largest];
    n = counts[largest];
    ++byte;
  }
}

void VisitInKeyOrder(const KeyStore& keys, const std::vector<std::uint8_t>& tags, std::uint8_t skip,
                     const std::function<void(std::string_view, std::uint8_t)>& visit) {
  size_t count = 0;
  for (std::uint8_t tag : tags) count += tag != skip;
  if (count == 0) return;
  // The sort's passes move items all over the array: whole huge pages for it as well.
  const size_t bytes = (count * sizeof(SortItem) + kHugePage - 1) / kHugePage * kHugePage;
  std::unique_ptr<void, KeyStore::FreeDeleter> memory(allocateLarge(bytes));
  auto* items = static_cast<SortItem*>(memory.get());
  size_t n = 0;
  for (std::uint32_t id = 0; id < tags.size(); ++id) {
    if (tags[id] != skip) {
      items[n++] =
          SortItem{0, 0, KeyStore::Sorter::refOf(keys, id) << 16 | std::uint64_t{tags[id]} << 8};
    }
  }
  size_t firstCounts[256] = {};
  KeyStore::Sorter::load(keys, items, n, 0, firstCounts);
  KeyStore::Sorter::sort(keys, items, n, 0, 0, firstCounts);
  constexpr size_t kAhead = 16;  // longer keys lie all over the blocks: fetch some ahead
  for (size_t i = 0; i < n; ++i) {
    const SortItem& item = items[i];
    if (i + kAhead < n) {
      const SortItem& later = items[i + kAhead];
      if (later.deeper() || later.rest() > kWindow) {
        __builtin_prefetch(KeyStore::Sorter::place(keys, later));
      }
    }
    if (item.deeper() || item.rest() > kWindow) {
      visit(KeyStore::Sorter::key(keys, item), item.tag());
      continue;
    }
    char bytes[kWindow];
    for (int b = 0; b < 8; ++b) {
      bytes[b] = static_cast<char>(item.high >> (56 - 8 * b));
      bytes[8 + b] = static_cast<char>(item.low >> (56 - 8 * b));
    }
    visit(std::string_view(bytes, item.rest()), item.tag());
  }
}

}  // namespace kavro::common
