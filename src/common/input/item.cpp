/*
 * Stores input rows in packed form. ItemArena hands out slices of shared 96 KiB blocks. ItemData
 * lays each row into one slice as an offset table followed by alternating name and value text.
 * FromSorted calls allocate, then put once per column, then measure. measure caches the
 * comma-separated sizes that sizeInBytes and headerSize later return to the chunker.
 */
#include "common/input/item.hpp"

#include <algorithm>
#include <cstring>

namespace kavro::common {

namespace {

// Big enough for a batch of typical rows, below the size where the allocator maps pages
// afresh for every block.
constexpr size_t kArenaBlock = 96 * 1024;

}  // namespace

char* ItemArena::Allocate(size_t bytes, std::shared_ptr<char[]>& owner) {
  // Example: with 1000 bytes left and 2000 asked, 2000 is not above a quarter block (24576). A
  // fresh block therefore becomes current, and the 1000 bytes left are never used. A 30000-byte
  // request gets a block of its own instead.
  if (bytes > size_ - used_) {
    // A row larger than a block gets a block of its own; the current one stays current.
    if (bytes > kArenaBlock / 4) {
      owner = std::make_shared_for_overwrite<char[]>(bytes);
      return owner.get();
    }
    block_ = std::make_shared_for_overwrite<char[]>(kArenaBlock);
    used_ = 0;
    size_ = kArenaBlock;
  }
  // Each slice shares the block, so the block lives until the arena and every row cut from it have
  // let go.
  owner = block_;
  char* p = block_.get() + used_;
  used_ += bytes;
  return p;
}

char* ItemData::allocate(size_t count, size_t textBytes, ItemArena* arena) {
  count_ = count;
  // Example: two columns with 10 text bytes take 2*2*8 + 10 = 42 bytes, a 32-byte table and then
  // the text.
  bytes_ = count * 2 * sizeof(std::uint64_t) + textBytes;
  if (bytes_ == 0) {
    block_.reset();
    return nullptr;
  }
  std::shared_ptr<char[]> owner;
  char* block = nullptr;
  if (arena != nullptr) {
    block = arena->Allocate(bytes_, owner);
  } else {
    owner = std::make_shared_for_overwrite<char[]>(bytes_);
    block = owner.get();
  }
  // The aliasing constructor points the row at its own slice while it shares ownership of the
  // whole block.
  block_ = std::shared_ptr<const char>(std::move(owner), block);
  return block;
}

size_t ItemData::put(char* block, size_t index, size_t offset, std::string_view name,
                     std::string_view value) {
  char* textStart = block + count_ * 2 * sizeof(std::uint64_t);
  // Empty views may carry a null pointer, which memcpy must not see even for 0 bytes.
  if (!name.empty()) std::memcpy(textStart + offset, name.data(), name.size());
  const std::uint64_t nameEnd = offset + name.size();
  if (!value.empty()) std::memcpy(textStart + nameEnd, value.data(), value.size());
  const std::uint64_t valueEnd = nameEnd + value.size();
  // Offsets go through memcpy because an arena slice may start at any byte, unaligned for
  // uint64_t.
  std::memcpy(block + (2 * index) * sizeof(std::uint64_t), &nameEnd, sizeof nameEnd);
  std::memcpy(block + (2 * index + 1) * sizeof(std::uint64_t), &valueEnd, sizeof valueEnd);
  return valueEnd;
}

size_t ItemData::offsetAt(size_t slot) const {
  std::uint64_t offset = 0;
  std::memcpy(&offset, block_.get() + slot * sizeof(std::uint64_t), sizeof offset);
  return static_cast<size_t>(offset);
}

ItemData::Field ItemData::at(size_t index) const {
  // A name starts where the previous value ended; the first one starts at text offset 0.
  const size_t nameStart = index == 0 ? 0 : offsetAt(2 * index - 1);
  const size_t nameEnd = offsetAt(2 * index);
  const size_t valueEnd = offsetAt(2 * index + 1);
  return {std::string_view(text() + nameStart, nameEnd - nameStart),
          std::string_view(text() + nameEnd, valueEnd - nameEnd)};
}

bool ItemData::operator==(const ItemData& other) const {
  return count_ == other.count_ && bytes_ == other.bytes_ &&
         (bytes_ == 0 || std::memcmp(block_.get(), other.block_.get(), bytes_) == 0);
}

void ItemData::Set(std::string_view name, std::string_view value) {
  std::vector<Field> fields(begin(), end());
  auto at = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const Field& f, std::string_view n) { return f.name < n; });
  // An existing name gets its value replaced; otherwise insertion at the sorted position keeps
  // names sorted and unique, as FromSorted requires.
  if (at != fields.end() && at->name == name) {
    at->value = value;
  } else {
    fields.insert(at, Field{name, value});
  }
  // The views point into the old block, which stays alive until the new one is built.
  *this = FromSorted(
      fields.size(), [&](size_t i) { return fields[i].name; },
      [&](size_t i) { return fields[i].value; });
}

std::optional<std::string_view> ItemData::Find(std::string_view name) const {
  size_t low = 0;
  size_t high = count_;
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const Field field = at(mid);
    if (field.name == name) return field.value;
    if (field.name < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return std::nullopt;
}

void ItemData::measure() {
  valuesSize_ = 0;
  namesSize_ = 0;
  if (count_ == 0) return;
  // The last value's end is the total length of the text.
  const size_t textBytes = offsetAt(2 * count_ - 1);
  // Most rows hold no double quote at all: then every field takes its length and a separator.
  if (std::memchr(text(), '"', textBytes) == nullptr) {
    size_t start = 0;
    size_t nameBytes = 0;
    for (size_t i = 0; i < count_; ++i) {
      const size_t nameEnd = offsetAt(2 * i);
      nameBytes += nameEnd - start;
      start = offsetAt(2 * i + 1);
    }
    // Example: fields a=xy and bb=z give 6 text bytes, 3 of them names, so names take 3+2=5 and
    // values 6-3+2=5.
    namesSize_ = static_cast<std::int64_t>(nameBytes + count_);
    valuesSize_ = static_cast<std::int64_t>(textBytes - nameBytes + count_);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < count_; ++i) {
    const size_t nameEnd = offsetAt(2 * i);
    const size_t valueEnd = offsetAt(2 * i + 1);
    namesSize_ += sizeOfAField({text() + start, nameEnd - start});
    valuesSize_ += sizeOfAField({text() + nameEnd, valueEnd - nameEnd});
    start = valueEnd;
  }
}

std::int64_t CustomDataInputItem::sizeInBytes() const {
  // A chunk line holds the key field and then the values, while the header holds the literal "key"
  // and then the names.
  return sizeOfAField(Key) + Data.ValuesSize();
}

std::int64_t CustomDataInputItem::headerSize() const {
  return sizeOfAField("key") + Data.NamesSize();
}

}  // namespace kavro::common
