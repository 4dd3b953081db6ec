// A key's values: one packed buffer of records, sorted by folded name and
// found through a hash of their offsets; the image keeps the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vdz::registry::portable {

// The most a value may hold: its written form (hex, about three bytes a byte)
// must stay within the longest line the store reads back.
inline constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;

// The head of one value record, followed by its name's bytes, then its data.
// Records lie back to back at any byte offset, in memory and in the image's
// value blocks alike (docs/image.md), so the fields are byte arrays read with
// memcpy: the form is little-endian x86-64's and arm64's, as the image's
// byte-order mark checks.
struct ValueRecord {
  static constexpr std::uint16_t kTombstone = 0x8000;  // in nameField: a removal, while loading

  std::uint8_t typeBytes[4];  // REG_SZ, REG_DWORD, ...
  std::uint8_t sizeBytes[4];  // the data's bytes
  std::uint8_t nameBytes[2];  // the name's bytes, and kTombstone

  std::uint32_t type() const { return load32(typeBytes); }
  std::uint32_t size() const { return load32(sizeBytes); }
  std::uint16_t nameField() const {
    std::uint16_t v;
    std::memcpy(&v, nameBytes, 2);
    return v;
  }
  std::uint16_t nameLength() const { return static_cast<std::uint16_t>(nameField() & ~kTombstone); }
  bool tombstone() const { return (nameField() & kTombstone) != 0; }
  void setType(std::uint32_t type) { std::memcpy(typeBytes, &type, 4); }
  void set(std::uint32_t type, std::uint32_t size, std::uint16_t nameField) {
    setType(type);
    std::memcpy(sizeBytes, &size, 4);
    std::memcpy(nameBytes, &nameField, 2);
  }

 private:
  static std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
};
// The image's value blocks hold these records as they are: the form is fixed.
static_assert(sizeof(ValueRecord) == 10 && alignof(ValueRecord) == 1, "a value record's head is 10 bytes, any offset");
static_assert(offsetof(ValueRecord, typeBytes) == 0 && offsetof(ValueRecord, sizeBytes) == 4 &&
                  offsetof(ValueRecord, nameBytes) == 8,
              "type, size, name length: the image's order");

struct ValueRef {
  std::string_view name;
  std::uint32_t type = 0;
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
};

// A key's values: packed records (type, size, name, data) in one buffer and
// an index of their offsets sorted by folded name. About 14 bytes of overhead
// per value, against ~100 for a map node and two strings; keys of four or more values
// add 5 to 11 for a hash of the offsets, so a lookup reads about one record
// instead of a binary search's scattered few.
class ValueTable {
 public:
  bool find(std::string_view name, ValueRef* out) const;
  // Replaces (keeping the name's first spelling) or adds. False when the
  // key's values would pass 4 GiB.
  bool set(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::uint32_t size);
  bool erase(std::string_view name);
  std::uint32_t count() const { return static_cast<std::uint32_t>(index_.size()); }
  ValueRef at(std::size_t i) const { return view(index_[i]); }

  // Loading: records go in unsorted (removals as tombstones) and finalize()
  // sorts them, keeps the last word on each name and packs the buffer tight.
  bool append(std::string_view name, std::uint32_t type, const std::uint8_t* data,
              std::uint32_t size, bool tombstone);
  void finalize();
  // What finalize() would keep, appended to out as appendBlock writes it,
  // and how many records; the table's order is left sorted, its records
  // unmerged. A loader's one table for every key, with clear() between.
  std::uint32_t appendFinal(std::string* out);
  // Empty, its buffer kept for the next key's records.
  void clear();

  // The records in name order, packed as the buffer holds them: what
  // fromBlock takes back with one copy (the image's value blocks).
  void appendBlock(std::string* out) const;
  // Null when the block fill writes into the table's buffer (false: not
  // read) is not `count` sound records, sorted, within bytes. hashed: false
  // for a table only listed in order (found by binary search, if at all).
  static std::unique_ptr<ValueTable> fromBlock(std::uint32_t bytes, std::uint32_t count, bool hashed,
                                               const std::function<bool(std::uint8_t*)>& fill);
  // A block appendFinal wrote: sound by making, so not checked again.
  static std::unique_ptr<ValueTable> fromFinal(std::string_view block, std::uint32_t count);

  std::uint32_t bytesUsed() const { return used_; }
  std::size_t memoryBytes() const {
    return sizeof *this + cap_ + index_.capacity() * 4 + hashed_.capacity() * 4;
  }

 private:
  static constexpr std::uint32_t kHeader = sizeof(ValueRecord);
  static constexpr std::size_t kHashFrom = 4;  // fewer values: binary search alone
  static constexpr std::uint16_t kTombstone = ValueRecord::kTombstone;

  ValueRecord headAt(std::uint32_t offset) const;
  ValueRef view(std::uint32_t offset) const;
  std::string_view nameAt(std::uint32_t offset) const;
  std::uint32_t recordLength(std::uint32_t offset) const;
  bool isTombstone(std::uint32_t offset) const;
  std::size_t lowerBound(std::string_view name) const;
  bool reserve(std::uint64_t extra);
  std::uint32_t put(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                    std::uint32_t size, bool tombstone);
  void repack();
  void sortByName();
  void adoptRecords(std::uint32_t count);
  bool resize(std::uint64_t capacity);
  // The hash of offsets: rebuilt after moves, edited on adds and removals;
  // emptied (binary search alone) when it cannot be kept.
  void rehash(std::size_t atLeast = 0);
  void hashAdd(std::uint32_t offset);
  void hashRemove(std::uint32_t offset);
  void hashMove(std::uint32_t from, std::uint32_t to);
  std::size_t hashSlotOf(std::uint32_t offset) const;
  struct HashSlots;  // the hash's slots as ProbeTable sees them

  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  // malloc'ed so that growing and the final trim can happen in place.
  std::unique_ptr<std::uint8_t, Free> buffer_;
  std::uint32_t used_ = 0;
  std::uint32_t cap_ = 0;
  std::uint32_t dead_ = 0;
  std::vector<std::uint32_t> index_;
  std::vector<std::uint32_t> hashed_;  // offset + 1, 0 empty; a power of two
};

// Every lookup reads these: inline.
inline ValueRecord ValueTable::headAt(std::uint32_t offset) const {
  ValueRecord head;
  std::memcpy(&head, buffer_.get() + offset, sizeof head);
  return head;
}

inline std::string_view ValueTable::nameAt(std::uint32_t offset) const {
  return {reinterpret_cast<const char*>(buffer_.get() + offset + kHeader), headAt(offset).nameLength()};
}

inline ValueRef ValueTable::view(std::uint32_t offset) const {
  const ValueRecord head = headAt(offset);
  ValueRef v;
  v.name = {reinterpret_cast<const char*>(buffer_.get() + offset + kHeader), head.nameLength()};
  v.type = head.type();
  v.size = head.size();
  v.data = buffer_.get() + offset + kHeader + v.name.size();
  return v;
}

}  // namespace vdz::registry::portable
