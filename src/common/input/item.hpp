#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/input/field_size.hpp"

namespace kavro::common {

class ItemArena;

/// The columns of one input row: column name to the row's raw text, sorted by name (byte
/// order) with unique names, so that iteration gives the chunk file's column order. Names and
/// values share one block per row, and the reader packs the blocks of many rows into one
/// shared arena block (ItemArena): rows are made on one thread and freed on another, and a
/// heap allocation per row freed across threads costs more than reading the row. A row is
/// never changed in place, so copies share its block.
class ItemData {
 public:
  /// One column; the views live as long as the ItemData is neither changed nor destroyed.
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;
    const_iterator() = default;
    const_iterator(const ItemData* data, size_t index) : data_(data), index_(index) {}
    Field operator*() const { return data_->at(index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const ItemData* data_ = nullptr;
    size_t index_ = 0;
  };

  ItemData() = default;
  ItemData(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto& [name, value] : fields) Set(name, value);
  }

  /// Builds from `count` columns given already sorted by name with unique names:
  /// nameAt(i) and valueAt(i) return string views (the row parser's fast path). With an
  /// `arena` the row's bytes go into the arena's current block instead of a block of its own.
  template <typename NameAt, typename ValueAt>
  static ItemData FromSorted(size_t count, NameAt nameAt, ValueAt valueAt,
                             ItemArena* arena = nullptr) {
    size_t textBytes = 0;
    for (size_t i = 0; i < count; ++i) {
      textBytes += std::string_view(nameAt(i)).size() + std::string_view(valueAt(i)).size();
    }
    ItemData data;
    char* block = data.allocate(count, textBytes, arena);
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
      offset = data.put(block, i, offset, nameAt(i), valueAt(i));
    }
    data.measure();
    return data;
  }

  /// Sets the value of `name`, replacing an earlier one (rebuilds the row: not for hot loops).
  void Set(std::string_view name, std::string_view value);
  /// The value of `name`, or nothing when the row has no such column.
  std::optional<std::string_view> Find(std::string_view name) const;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Field at(size_t index) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }
  bool operator==(const ItemData& other) const;

  /// The bytes the values take in a comma-separated line (sizeOfAField summed over them),
  /// reckoned when the row was built: the chunker then never touches the row's bytes.
  std::int64_t ValuesSize() const { return valuesSize_; }
  /// The same for the names.
  std::int64_t NamesSize() const { return namesSize_; }

 private:
  // Layout of a block: per column two offsets (end of its name, end of its value) into the
  // text that follows the table; names and values alternate in the text.
  char* allocate(size_t count, size_t textBytes, ItemArena* arena);
  size_t put(char* block, size_t index, size_t offset, std::string_view name,
             std::string_view value);
  size_t offsetAt(size_t slot) const;
  void measure();
  const char* text() const { return block_.get() + count_ * 2 * sizeof(std::uint64_t); }

  std::shared_ptr<const char> block_;  // shares the ownership of the arena block it lies in
  size_t count_ = 0;
  size_t bytes_ = 0;  // size of the block
  std::int64_t valuesSize_ = 0;
  std::int64_t namesSize_ = 0;
};

/// Storage for the blocks of many rows: one heap block holds the rows of about a batch, and
/// lives until the last of them is destroyed. One arena serves one thread.
class ItemArena {
 public:
  /// Room for `bytes` bytes: `owner` shares the ownership of the memory returned.
  char* Allocate(size_t bytes, std::shared_ptr<char[]>& owner);

 private:
  std::shared_ptr<char[]> block_;
  size_t used_ = 0;
  size_t size_ = 0;
};

/// An input row's key: up to kInPlace bytes held in place, longer ones in a heap block of
/// their own. Keys are short, and rows are made on the reader thread and freed on another: a
/// heap string per row, freed across threads, cost more than the rest of the row's making.
class ItemKey {
 public:
  static constexpr size_t kInPlace = 24;

  ItemKey() = default;
  ItemKey(std::string_view text) { assign(text); }  // NOLINT: stands in for a string
  ItemKey(const std::string& text) : ItemKey(std::string_view(text)) {}  // NOLINT
  ItemKey(const char* text) : ItemKey(std::string_view(text)) {}         // NOLINT
  ItemKey(const ItemKey& other) { assign(other.view()); }
  ItemKey(ItemKey&& other) noexcept { take(other); }
  ItemKey& operator=(const ItemKey& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  ItemKey& operator=(ItemKey&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  ItemKey& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  ~ItemKey() = default;

  void assign(std::string_view text) {
    if (text.size() <= kInPlace) {
      heap_.reset();
      // Empty views may carry a null pointer, which memcpy must not see even for 0 bytes.
      if (!text.empty()) std::memcpy(inPlace_, text.data(), text.size());
    } else {
      heap_ = std::make_unique_for_overwrite<char[]>(text.size());
      std::memcpy(heap_.get(), text.data(), text.size());
    }
    size_ = text.size();
  }
  void clear() {
    heap_.reset();
    size_ = 0;
  }

  const char* data() const { return heap_ ? heap_.get() : inPlace_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: stands in for a string
  std::string str() const { return std::string(view()); }

  friend bool operator==(const ItemKey& a, const ItemKey& b) { return a.view() == b.view(); }
  friend bool operator==(const ItemKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ItemKey& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const ItemKey& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const ItemKey& key) { return os << key.view(); }

 private:
  void take(ItemKey& other) {
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    // A fixed-size copy: cheaper than looking at the size first.
    std::memcpy(inPlace_, other.inPlace_, kInPlace);
    other.size_ = 0;
  }

  std::unique_ptr<char[]> heap_;  // null while the key is held in place
  size_t size_ = 0;
  char inPlace_[kInPlace] = {};  // zeroed so that a move may copy all of it
};

/// One usable input row. `Key` is the transformed key (never empty once it leaves the
/// reader); `Data` holds every column except a leading "key" column, with raw texts.
struct CustomDataInputItem {
  ItemKey Key;
  ItemData Data;

  /// The bytes the row is reckoned to take in a chunk file: its key and every value.
  std::int64_t sizeInBytes() const;
  /// The bytes the chunk file's header is reckoned to take: "key" and every column name.
  std::int64_t headerSize() const;
};

}  // namespace kavro::common
