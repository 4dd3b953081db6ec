// A key's values (see value_table.h).
#include "registry/portable/value_table.h"

#include <algorithm>
#include <limits>
#include <new>

#include "registry/portable/key_path.h"
#include "registry/portable/probe_table.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {

bool ValueTable::isTombstone(std::uint32_t offset) const { return headAt(offset).tombstone(); }

// A tombstone's length comes out the same way, since nameLength() masks the mark off.
std::uint32_t ValueTable::recordLength(std::uint32_t offset) const {
  const ValueRecord head = headAt(offset);
  return kHeader + head.nameLength() + head.size();
}

// Gives the first position whose name does not sort before name, or index_.size() when all do. It
// relies on index_ being sorted, so it means nothing between append() and the sort.
std::size_t ValueTable::lowerBound(std::string_view name) const {
  std::size_t lo = 0;
  std::size_t hi = index_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compareFolded(nameAt(index_[mid]), name) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The hash's slots hold a record's offset + 1 (0: empty); an entry's home is
// its name's hash.
struct ValueTable::HashSlots {
  using Slot = std::uint32_t;
  const ValueTable* table;
  static std::uint32_t occupant(Slot s) { return s; }
  static bool held(Slot s) { return s != 0; }
  // Only for a held slot: an empty one would wrap 0 - 1 to a huge offset. The name is read back
  // from the buffer, so the record must still be there.
  std::uint32_t home(Slot s) const { return nameHash(table->nameAt(s - 1)); }
  static void vacate(Slot& s) { s = 0; }
};

bool ValueTable::find(std::string_view name, ValueRef* out) const {
  std::uint32_t offset = 0;
  if (!hashed_.empty()) {
    const ProbeTable<HashSlots> probes(const_cast<std::uint32_t*>(hashed_.data()), hashed_.size() - 1, {this});
    const std::uint32_t hit =
        probes.find(nameHash(name), [&](std::uint32_t, std::uint32_t at) { return equalFolded(nameAt(at - 1), name); });
    // Slots hold offset + 1, so the record at offset 0 is stored as 1 and 0 can only mean a miss.
    if (hit == 0) {
      return false;
    }
    offset = hit - 1;
  } else {
    const std::size_t pos = lowerBound(name);
    // lowerBound gives where the name would stand, not a match, so both the end and the name there
    // must be tested.
    if (pos == index_.size() || !equalFolded(nameAt(index_[pos]), name)) {
      return false;
    }
    offset = index_[pos];
  }
  // The views point into buffer_, so they last only until the table is next changed.
  if (out != nullptr) {
    *out = view(offset);
  }
  return true;
}

// Builds the hash anew from index_, whose records must already be in buffer_ at those offsets.
// Below kHashFrom values the hash is dropped and its memory given back.
void ValueTable::rehash(std::size_t atLeast) {
  hashed_.clear();
  if (index_.size() < kHashFrom) {
    hashed_.shrink_to_fit();
    return;
  }
  try {
    std::size_t size = 8;
    // Doubling from 8 keeps the size a power of two and at most three quarters full: 6 values fit
    // 8 slots (24 against 24), 7 need 16 (24 is less than 28).
    while (size < atLeast || size * 3 < index_.size() * 4) {
      size *= 2;
    }
    std::vector<std::uint32_t> fresh(size, 0);
    const ProbeTable<HashSlots> probes(fresh.data(), size - 1, {this});
    for (std::uint32_t offset : index_) {
      fresh[probes.vacant(nameHash(nameAt(offset)))] = offset + 1;
    }
    hashed_.swap(fresh);
  } catch (...) {
    hashed_.clear();  // out of memory: the binary search still finds everything
  }
}

// hashed_.size() if missing, which never happens while the hash is right.
std::size_t ValueTable::hashSlotOf(std::uint32_t offset) const {
  const ProbeTable<HashSlots> probes(const_cast<std::uint32_t*>(hashed_.data()), hashed_.size() - 1, {this});
  // Matches the offset rather than the name, so it finds this very record's slot. hashed_ must not
  // be empty, or the size - 1 above would wrap.
  const std::size_t slot =
      probes.slotWhere(nameHash(nameAt(offset)), [offset](std::uint32_t s) { return s == offset + 1; });
  return slot == ProbeTable<HashSlots>::kNone ? hashed_.size() : slot;
}

// index_ already holds the offset.
void ValueTable::hashAdd(std::uint32_t offset) {
  // The new value is already counted: with 8 slots the seventh makes 28 > 24 and asks for 16. An
  // empty hash is tried again at each add, so it first appears with the fourth value and can come
  // back after running out of memory. rehash() places the new offset too, hence the return.
  if (hashed_.empty() || index_.size() * 4 > hashed_.size() * 3) {
    rehash(hashed_.size() * 2);
    return;
  }
  const ProbeTable<HashSlots> probes(hashed_.data(), hashed_.size() - 1, {this});
  hashed_[probes.vacant(nameHash(nameAt(offset)))] = offset + 1;
}

// Its record still in the buffer.
void ValueTable::hashRemove(std::uint32_t offset) {
  if (hashed_.empty()) {
    return;
  }
  ProbeTable<HashSlots>(hashed_.data(), hashed_.size() - 1, {this})
      .remove(nameHash(nameAt(offset)), [offset](std::uint32_t s) { return s == offset + 1; });
}

// The same name's record moved (both still in the buffer).
void ValueTable::hashMove(std::uint32_t from, std::uint32_t to) {
  if (!hashed_.empty()) {
    const std::size_t slot = hashSlotOf(from);
    if (slot != hashed_.size()) {
      // The name is unchanged, so its hash is as well, and the same slot serves with only the
      // offset replaced.
      hashed_[slot] = to + 1;
    }
  }
}

bool ValueTable::resize(std::uint64_t capacity) {
  // realloc with size 0 may return null, which would look like a failure below.
  if (capacity == 0) {
    buffer_.reset();
    cap_ = 0;
    return true;
  }
  void* grown = std::realloc(buffer_.get(), capacity);
  // A failed realloc leaves the old block alone and buffer_ still owns it, so the table is intact
  // when this throws.
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  // realloc has already disposed of the old block; without release(), reset() would free it a
  // second time.
  buffer_.release();
  buffer_.reset(static_cast<std::uint8_t*>(grown));
  cap_ = static_cast<std::uint32_t>(capacity);
  return true;
}

// Makes room for extra more bytes after used_. False means the total would not fit 32-bit offsets,
// while running out of memory throws; the sum is 64-bit so that it cannot wrap.
bool ValueTable::reserve(std::uint64_t extra) {
  const std::uint64_t need = static_cast<std::uint64_t>(used_) + extra;
  if (need > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  if (need <= cap_) {
    return true;
  }
  // Doubling keeps repeated adds cheap: with cap_ 64, used_ 60 and 20 more bytes, need is 80 and
  // the buffer grows to 128. The cap below keeps the result within cap_'s 32 bits.
  std::uint64_t grown = std::max<std::uint64_t>({need, static_cast<std::uint64_t>(cap_) * 2, 64});
  grown = std::min<std::uint64_t>(grown, std::numeric_limits<std::uint32_t>::max());
  return resize(grown);
}

// Writes a record at the end of the used bytes and returns its offset; index_ and the hash are
// left to the caller. Room must have been reserved, and the name must be shorter than 0x8000
// bytes, as that bit of the length field marks a removal.
std::uint32_t ValueTable::put(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                              std::uint32_t size, bool tombstone) {
  const std::uint32_t offset = used_;
  std::uint8_t* r = buffer_.get() + offset;
  ValueRecord head;
  head.set(type, size, static_cast<std::uint16_t>(name.size() | (tombstone ? kTombstone : 0u)));
  std::memcpy(r, &head, kHeader);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!name.empty()) {
    std::memcpy(r + kHeader, name.data(), name.size());
  }
  if (size != 0) {
    std::memcpy(r + kHeader + name.size(), data, size);
  }
  used_ += kHeader + static_cast<std::uint32_t>(name.size()) + size;
  return offset;
}

bool ValueTable::set(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                     std::uint32_t size) {
  const std::size_t pos = lowerBound(name);
  if (pos < index_.size() && equalFolded(nameAt(index_[pos]), name)) {
    const std::uint32_t old = index_[pos];
    std::uint8_t* r = buffer_.get() + old;
    ValueRecord head = headAt(old);
    // Data of the same size is overwritten in place: the record keeps its offset and name, so
    // index_ and the hash stay right.
    if (head.size() == size) {
      head.setType(type);
      std::memcpy(r, &head, kHeader);
      if (size != 0) {
        std::memcpy(r + kHeader + nameAt(old).size(), data, size);
      }
      return true;
    }
    const std::string kept(nameAt(old));  // the buffer may move below
    if (!reserve(kHeader + kept.size() + static_cast<std::uint64_t>(size))) {
      return false;
    }
    // Counted only once reserve() has succeeded, so a refused set changes nothing. The old record
    // is still readable at the same offset, even if the buffer moved.
    dead_ += recordLength(old);
    index_[pos] = put(kept, type, data, size, false);
    hashMove(old, index_[pos]);
  } else {
    if (!reserve(kHeader + name.size() + static_cast<std::uint64_t>(size))) {
      return false;
    }
    const std::uint32_t offset = put(name, type, data, size, false);
    // Inserting at lowerBound's position keeps index_ sorted. Later positions shift, but the hash
    // holds offsets, not positions, so it is unaffected.
    index_.insert(index_.begin() + static_cast<std::ptrdiff_t>(pos), offset);
    hashAdd(offset);
  }
  // Both tests must pass, so small tables are left alone and a copy is paid for by the space it
  // frees: with 10000 bytes used, 5001 dead ones trigger it.
  if (dead_ > 4096 && dead_ > used_ / 2) {
    repack();
  }
  return true;
}

bool ValueTable::erase(std::string_view name) {
  const std::size_t pos = lowerBound(name);
  if (pos == index_.size() || !equalFolded(nameAt(index_[pos]), name)) {
    return false;
  }
  dead_ += recordLength(index_[pos]);
  // Must come before the index_ entry goes, since afterwards index_[pos] would be the next record
  // or past the end.
  hashRemove(index_[pos]);
  index_.erase(index_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (dead_ > 4096 && dead_ > used_ / 2) {
    repack();
  }
  return true;
}

void ValueTable::repack() {
  std::uint64_t live = 0;
  for (std::uint32_t offset : index_) {
    live += recordLength(offset);
  }
  ValueTable packed;
  // The new buffer is allocated before index_ is touched, so running out of memory here leaves the
  // table as it was.
  packed.resize(live);
  std::uint32_t at = 0;
  for (std::uint32_t& offset : index_) {
    const std::uint32_t length = recordLength(offset);
    std::memcpy(packed.buffer_.get() + at, buffer_.get() + offset, length);
    // From here this entry refers to the new buffer, which is why its length was read first.
    // Copying in index_ order also leaves the records lying in name order.
    offset = at;
    at += length;
  }
  buffer_ = std::move(packed.buffer_);
  used_ = cap_ = at;
  dead_ = 0;
  // Every offset may have changed, so the old slots are useless.
  rehash();
}

// Adds without looking for the name, so index_ may be unsorted and hold duplicates, and the hash
// is not told. Lookups and set() must wait for finalize().
bool ValueTable::append(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                        std::uint32_t size, bool tombstone) {
  if (!reserve(kHeader + name.size() + static_cast<std::uint64_t>(size))) {
    return false;
  }
  index_.push_back(put(name, type, data, size, tombstone));
  return true;
}

void ValueTable::clear() {
  used_ = 0;
  dead_ = 0;
  index_.clear();
  hashed_.clear();
}

// Stable: a name's records keep their order, so the last word stays last.
// A key's handful of records is sorted in place (stable_sort would take a
// buffer for each key); only many go to stable_sort.
void ValueTable::sortByName() {
  const auto less = [this](std::uint32_t a, std::uint32_t b) {
    return compareFolded(nameAt(a), nameAt(b)) < 0;
  };
  constexpr std::size_t kInPlaceUpTo = 32;
  if (index_.size() > kInPlaceUpTo) {
    std::stable_sort(index_.begin(), index_.end(), less);
    return;
  }
  for (std::size_t i = 1; i < index_.size(); ++i) {
    const std::uint32_t moving = index_[i];
    std::size_t j = i;
    // The strict comparison stops at an equal name, which is what keeps a name's records in the
    // order they were added.
    for (; j > 0 && less(moving, index_[j - 1]); --j) {
      index_[j] = index_[j - 1];
    }
    index_[j] = moving;
  }
}

std::uint32_t ValueTable::appendFinal(std::string* out) {
  sortByName();
  // In each run of one name: the spelling of its first set after the last
  // removal, the data of its last set.
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < index_.size();) {
    std::size_t j = i + 1;
    // start is the first record after the run's last removal. For set "Abc", remove, set "ABC",
    // set "abc", the run is 0 to 3, start ends at 2 and j at 4: the name is "ABC" with the data of
    // "abc".
    std::size_t start = isTombstone(index_[i]) ? i + 1 : i;
    for (; j < index_.size() && equalFolded(nameAt(index_[i]), nameAt(index_[j])); ++j) {
      if (isTombstone(index_[j])) {
        start = j + 1;
      }
    }
    // A run that ends in a removal has start == j and writes nothing.
    if (start < j) {
      const std::string_view name = nameAt(index_[start]);
      const ValueRef v = view(index_[j - 1]);
      ValueRecord head;
      // The name and the data may come from different records, so the head is made anew, without
      // the tombstone bit.
      head.set(v.type, v.size, static_cast<std::uint16_t>(name.size()));
      const std::size_t at = out->size();
      out->resize(at + kHeader + name.size() + v.size);
      char* r = out->data() + at;
      std::memcpy(r, &head, kHeader);
      std::memcpy(r + kHeader, name.data(), name.size());
      if (v.size != 0) {
        std::memcpy(r + kHeader + name.size(), v.data, v.size);
      }
      ++count;
    }
    i = j;
  }
  return count;
}

void ValueTable::finalize() {
  std::string block;
  const std::uint32_t count = appendFinal(&block);
  *this = std::move(*fromFinal(block, count));
}

void ValueTable::appendBlock(std::string* out) const {
  // Going through index_ skips the dead records still lying in the buffer.
  for (std::uint32_t offset : index_) {
    out->append(reinterpret_cast<const char*>(buffer_.get() + offset), recordLength(offset));
  }
}

// index_ made for the count records the buffer holds from its start.
void ValueTable::adoptRecords(std::uint32_t count) {
  index_.reserve(count);
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    index_.push_back(at);
    // Each record's length leads to the next, with no bounds check: the buffer must really hold
    // count whole records.
    at += recordLength(at);
  }
}

std::unique_ptr<ValueTable> ValueTable::fromFinal(std::string_view block, std::uint32_t count) {
  auto table = std::make_unique<ValueTable>();
  table->resize(block.size());
  if (!block.empty()) {
    std::memcpy(table->buffer_.get(), block.data(), block.size());
  }
  table->used_ = static_cast<std::uint32_t>(block.size());
  table->adoptRecords(count);
  table->rehash();
  return table;
}

std::unique_ptr<ValueTable> ValueTable::fromBlock(std::uint32_t bytes, std::uint32_t count, bool hashed,
                                                  const std::function<bool(std::uint8_t*)>& fill) {
  // Each record takes at least its head, so 25 bytes can hold no more than 2. Checking first keeps
  // a wrong count from reserving a huge index.
  if (count > bytes / kHeader) {
    return nullptr;
  }
  auto table = std::make_unique<ValueTable>();
  table->resize(bytes);
  if (bytes != 0 && !fill(table->buffer_.get())) {
    return nullptr;
  }
  table->used_ = bytes;
  table->index_.reserve(count);
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // at never passes bytes, because each length is checked before it is added, so the subtraction
    // cannot wrap.
    if (bytes - at < kHeader) {
      return nullptr;
    }
    const ValueRecord head = table->headAt(at);
    const std::uint64_t length = std::uint64_t{kHeader} + head.nameField() + head.size();
    // The length is tested before the names are compared, so nameAt() reads only within the
    // buffer. Equal names are refused along with misordered ones, since each name may appear once.
    if (head.tombstone() || head.size() > kMaxValueBytes || length > bytes - at ||
        (i != 0 && compareFolded(table->nameAt(table->index_.back()), table->nameAt(at)) >= 0)) {
      return nullptr;
    }
    table->index_.push_back(at);
    at += static_cast<std::uint32_t>(length);
  }
  // The records must fill the block exactly; leftover bytes mean the count or a length is wrong.
  if (at != bytes) {
    return nullptr;
  }
  if (hashed) {
    table->rehash();
  }
  return table;
}

}  // namespace vdz::registry::portable
