/*
 * Builds the client's default settings and stores an item's named fields compactly. The fields
 * live in one heap block: two 8-byte end offsets per field, then the names and values packed back
 * to back. Fields are kept sorted by name, so Find can binary-search them. Set rebuilds the whole
 * block through FromSorted, and copying duplicates the block. The size helpers count the bytes an
 * item's row and its header row take as comma-separated text.
 */
#include "common/models.hpp"

#include <algorithm>
#include <cstring>

namespace kavro::common {

KAConf DefaultConfig(const GlobalArgs& global) {
  KAConf conf;
  // An empty base URL in the arguments means the built-in default is used.
  conf.BaseUrl = global.BaseUrl.empty() ? kDefaultBaseUrl : global.BaseUrl;
  conf.HttpDefaultTimeout = 60 * base::kSecond;
  conf.MaxRetries = 3;
  conf.WaitBeforeRetry = global.RequestRetryInterval;
  conf.NumWorkers = 4;
  conf.MaxLimit = 50;
  return conf;
}

void ItemData::allocate(size_t count, size_t textBytes) {
  count_ = count;
  // Layout: count pairs of ends (name end, value end), then textBytes of text; for example, 2
  // fields with 10 text bytes take 2 * 2 * 8 + 10 = 42 bytes.
  bytes_ = count * 2 * sizeof(std::uint64_t) + textBytes;
  block_ = bytes_ > 0 ? std::make_unique_for_overwrite<char[]>(bytes_) : nullptr;
}

// Writes field `index`'s name, then its value, at `offset` in the text and records both ends. The
// return value is where the next field's text starts, so callers chain it from 0 in index order;
// at() relies on that order.
size_t ItemData::put(size_t index, size_t offset, std::string_view name, std::string_view value) {
  char* textStart = block_.get() + count_ * 2 * sizeof(std::uint64_t);
  // Empty views may carry a null pointer, which memcpy must not see even for 0 bytes.
  if (!name.empty()) std::memcpy(textStart + offset, name.data(), name.size());
  const std::uint64_t nameEnd = offset + name.size();
  if (!value.empty()) std::memcpy(textStart + nameEnd, value.data(), value.size());
  const std::uint64_t valueEnd = nameEnd + value.size();
  std::memcpy(block_.get() + (2 * index) * sizeof(std::uint64_t), &nameEnd, sizeof nameEnd);
  std::memcpy(block_.get() + (2 * index + 1) * sizeof(std::uint64_t), &valueEnd, sizeof valueEnd);
  return valueEnd;
}

size_t ItemData::offsetAt(size_t slot) const {
  std::uint64_t offset = 0;
  std::memcpy(&offset, block_.get() + slot * sizeof(std::uint64_t), sizeof offset);
  return static_cast<size_t>(offset);
}

ItemData::Field ItemData::at(size_t index) const {
  // Field 0 starts at text offset 0; every other field starts where the previous field's value
  // ended.
  const size_t nameStart = index == 0 ? 0 : offsetAt(2 * index - 1);
  const size_t nameEnd = offsetAt(2 * index);
  const size_t valueEnd = offsetAt(2 * index + 1);
  return {std::string_view(text() + nameStart, nameEnd - nameStart),
          std::string_view(text() + nameEnd, valueEnd - nameEnd)};
}

ItemData& ItemData::operator=(const ItemData& other) {
  if (this == &other) return *this;
  // The copy is built before the current block is released, so a failed allocation leaves this
  // item unchanged.
  std::unique_ptr<char[]> copy;
  if (other.bytes_ > 0) {
    copy = std::make_unique_for_overwrite<char[]>(other.bytes_);
    std::memcpy(copy.get(), other.block_.get(), other.bytes_);
  }
  block_ = std::move(copy);
  count_ = other.count_;
  bytes_ = other.bytes_;
  return *this;
}

bool ItemData::operator==(const ItemData& other) const {
  return count_ == other.count_ && bytes_ == other.bytes_ &&
         (bytes_ == 0 || std::memcmp(block_.get(), other.block_.get(), bytes_) == 0);
}

void ItemData::Set(std::string_view name, std::string_view value) {
  // Set keeps the fields sorted by name, which Find's binary search needs. An existing name has
  // its value replaced, and a new name is inserted at its sorted place.
  std::vector<Field> fields(begin(), end());
  auto at = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const Field& f, std::string_view n) { return f.name < n; });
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

std::int64_t sizeOfAField(std::string_view field) {
  // An empty field still takes its one separator byte.
  if (field.empty()) return 1;
  // Quotes are rare: jumping from one to the next beats looking at every byte.
  std::int64_t quotes = 0;
  const char* end = field.data() + field.size();
  for (const char* p = field.data();; ++p, ++quotes) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (p == nullptr) break;
  }
  const auto length = static_cast<std::int64_t>(field.size());
  // A field holding quotes is wrapped in two more and each quote is doubled, plus one byte for the
  // separator; for example, a"b gives 3 + 1 + 2 + 1 = 7.
  return length + (quotes > 0 ? quotes + 2 : 0) + 1;
}

std::int64_t CustomDataInputItem::sizeInBytes() const {
  std::int64_t size = sizeOfAField(Key);
  for (const auto& [name, value] : Data) size += sizeOfAField(value);
  return size;
}

std::int64_t CustomDataInputItem::headerSize() const {
  // The header row is the key column's name, then each data field's name.
  std::int64_t size = sizeOfAField("key");
  for (const auto& [name, value] : Data) size += sizeOfAField(name);
  return size;
}

}  // namespace kavro::common
