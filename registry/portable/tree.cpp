#include "registry/portable/tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <shared_mutex>

#include "registry/portable/key_path.h"
#include "registry/portable/probe_table.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

std::size_t nodeBytes(const Node& node) {
  return sizeof(Node) + (node.name.size() > 15 ? node.name.capacity() + 1 : 0) + 16;
}

// Keys with fewer children are binary searched: a few compares beat a hash.
constexpr std::size_t kIndexFrom = 8;

// All ones but in tests that make every path collide.
std::atomic<std::uint64_t> pathHashMask{~0ull};

}  // namespace

int rootIndexOfName(std::string_view name) {
  for (int i = 0; i < kRootCount; ++i) {
    if (equalFolded(name, kRoots[i].longName) || equalFolded(name, kRoots[i].shortName)) {
      return i;
    }
  }
  return -1;
}

const char* rootName(int index) { return kRoots[index].longName; }

const std::vector<std::string_view>* viewPath(int index) {
  static const std::vector<std::string_view> classes{"Software", "Classes"};
  static const std::vector<std::string_view> profile{"System", "CurrentControlSet",
                                                     "Hardware Profiles", "Current"};
  return index == 0 ? &classes : index == 4 ? &profile : nullptr;
}

bool isViewKey(const Node* node) {
  for (int index : {0, 4}) {
    const std::vector<std::string_view>& path = *viewPath(index);
    const Node* n = node;
    for (auto name = path.rbegin(); name != path.rend() && n != nullptr; ++name) {
      n = equalFolded(n->name, *name) ? n->parent : nullptr;
    }
    if (n != nullptr && n->parent == nullptr && n->root == kMachineRoot) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// ValueTable

std::string_view ValueTable::nameAt(std::uint32_t offset) const {
  const std::uint8_t* r = buffer_.get() + offset;
  const std::uint16_t nameLength = static_cast<std::uint16_t>(load16(r + 8) & ~kTombstone);
  return {reinterpret_cast<const char*>(r + kHeader), nameLength};
}

bool ValueTable::isTombstone(std::uint32_t offset) const {
  return (load16(buffer_.get() + offset + 8) & kTombstone) != 0;
}

std::uint32_t ValueTable::recordLength(std::uint32_t offset) const {
  const std::uint8_t* r = buffer_.get() + offset;
  return kHeader + (load16(r + 8) & ~kTombstone) + load32(r + 4);
}

ValueRef ValueTable::view(std::uint32_t offset) const {
  const std::uint8_t* r = buffer_.get() + offset;
  ValueRef v;
  v.name = nameAt(offset);
  v.type = load32(r);
  v.size = load32(r + 4);
  v.data = r + kHeader + v.name.size();
  return v;
}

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
  std::uint32_t home(Slot s) const { return nameHash(table->nameAt(s - 1)); }
  static void vacate(Slot& s) { s = 0; }
};

bool ValueTable::find(std::string_view name, ValueRef* out) const {
  std::uint32_t offset = 0;
  if (!hashed_.empty()) {
    const ProbeTable<HashSlots> probes(const_cast<std::uint32_t*>(hashed_.data()), hashed_.size() - 1, {this});
    const std::uint32_t hit =
        probes.find(nameHash(name), [&](std::uint32_t, std::uint32_t at) { return equalFolded(nameAt(at - 1), name); });
    if (hit == 0) {
      return false;
    }
    offset = hit - 1;
  } else {
    const std::size_t pos = lowerBound(name);
    if (pos == index_.size() || !equalFolded(nameAt(index_[pos]), name)) {
      return false;
    }
    offset = index_[pos];
  }
  if (out != nullptr) {
    *out = view(offset);
  }
  return true;
}

void ValueTable::rehash(std::size_t atLeast) {
  hashed_.clear();
  if (index_.size() < kHashFrom) {
    hashed_.shrink_to_fit();
    return;
  }
  try {
    std::size_t size = 8;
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
  const std::size_t slot =
      probes.slotWhere(nameHash(nameAt(offset)), [offset](std::uint32_t s) { return s == offset + 1; });
  return slot == ProbeTable<HashSlots>::kNone ? hashed_.size() : slot;
}

// index_ already holds the offset.
void ValueTable::hashAdd(std::uint32_t offset) {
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
  const std::size_t hole = hashSlotOf(offset);
  if (hole != hashed_.size()) {
    ProbeTable<HashSlots>(hashed_.data(), hashed_.size() - 1, {this}).erase(hole);
  }
}

// The same name's record moved (both still in the buffer).
void ValueTable::hashMove(std::uint32_t from, std::uint32_t to) {
  if (!hashed_.empty()) {
    const std::size_t slot = hashSlotOf(from);
    if (slot != hashed_.size()) {
      hashed_[slot] = to + 1;
    }
  }
}

bool ValueTable::resize(std::uint64_t capacity) {
  if (capacity == 0) {
    buffer_.reset();
    cap_ = 0;
    return true;
  }
  void* grown = std::realloc(buffer_.get(), capacity);
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  buffer_.release();
  buffer_.reset(static_cast<std::uint8_t*>(grown));
  cap_ = static_cast<std::uint32_t>(capacity);
  return true;
}

bool ValueTable::reserve(std::uint64_t extra) {
  const std::uint64_t need = static_cast<std::uint64_t>(used_) + extra;
  if (need > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  if (need <= cap_) {
    return true;
  }
  std::uint64_t grown = std::max<std::uint64_t>({need, static_cast<std::uint64_t>(cap_) * 2, 64});
  grown = std::min<std::uint64_t>(grown, std::numeric_limits<std::uint32_t>::max());
  return resize(grown);
}

std::uint32_t ValueTable::put(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                              std::uint32_t size, bool tombstone) {
  const std::uint32_t offset = used_;
  std::uint8_t* r = buffer_.get() + offset;
  const auto nameField =
      static_cast<std::uint16_t>(name.size() | (tombstone ? kTombstone : 0u));
  std::memcpy(r, &type, 4);
  std::memcpy(r + 4, &size, 4);
  std::memcpy(r + 8, &nameField, 2);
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
    if (load32(r + 4) == size) {
      std::memcpy(r, &type, 4);
      if (size != 0) {
        std::memcpy(r + kHeader + nameAt(old).size(), data, size);
      }
      return true;
    }
    const std::string kept(nameAt(old));  // the buffer may move below
    if (!reserve(kHeader + kept.size() + static_cast<std::uint64_t>(size))) {
      return false;
    }
    dead_ += recordLength(old);
    index_[pos] = put(kept, type, data, size, false);
    hashMove(old, index_[pos]);
  } else {
    if (!reserve(kHeader + name.size() + static_cast<std::uint64_t>(size))) {
      return false;
    }
    const std::uint32_t offset = put(name, type, data, size, false);
    index_.insert(index_.begin() + static_cast<std::ptrdiff_t>(pos), offset);
    hashAdd(offset);
  }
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
  packed.resize(live);
  std::uint32_t at = 0;
  for (std::uint32_t& offset : index_) {
    const std::uint32_t length = recordLength(offset);
    std::memcpy(packed.buffer_.get() + at, buffer_.get() + offset, length);
    offset = at;
    at += length;
  }
  buffer_ = std::move(packed.buffer_);
  used_ = cap_ = at;
  dead_ = 0;
  rehash();
}

bool ValueTable::append(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                        std::uint32_t size, bool tombstone) {
  if (!reserve(kHeader + name.size() + static_cast<std::uint64_t>(size))) {
    return false;
  }
  index_.push_back(put(name, type, data, size, tombstone));
  return true;
}

void ValueTable::finalize() {
  const auto less = [this](std::uint32_t a, std::uint32_t b) {
    return compareFolded(nameAt(a), nameAt(b)) < 0;
  };
  bool clean = true;  // strictly sorted, no tombstones: nothing to merge
  for (std::size_t i = 0; i < index_.size() && clean; ++i) {
    clean = !isTombstone(index_[i]) && (i == 0 || less(index_[i - 1], index_[i]));
  }
  if (clean) {
    resize(used_);  // in place: drops the growth slack
    index_.shrink_to_fit();
    rehash();
    return;
  }
  std::stable_sort(index_.begin(), index_.end(), less);
  // In each run of one name: the spelling of its first set after the last
  // removal, the data of its last set.
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> dataOf;
  for (std::size_t i = 0; i < index_.size();) {
    std::size_t j = i + 1;
    while (j < index_.size() && !less(index_[i], index_[j])) {
      ++j;
    }
    std::size_t start = i;
    for (std::size_t k = i; k < j; ++k) {
      if (isTombstone(index_[k])) {
        start = k + 1;
      }
    }
    if (start < j) {
      kept.push_back(index_[start]);
      dataOf.push_back(index_[j - 1]);
    }
    i = j;
  }
  std::uint64_t live = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    live += kHeader + nameAt(kept[k]).size() + view(dataOf[k]).size;
  }
  ValueTable packed;
  packed.resize(live);
  packed.index_.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const ValueRef v = view(dataOf[k]);
    packed.index_.push_back(packed.put(nameAt(kept[k]), v.type, v.data, v.size, false));
  }
  *this = std::move(packed);
  rehash();
}

void ValueTable::appendBlock(std::string* out) const {
  for (std::uint32_t offset : index_) {
    out->append(reinterpret_cast<const char*>(buffer_.get() + offset), recordLength(offset));
  }
}

std::unique_ptr<ValueTable> ValueTable::fromBlock(std::uint32_t bytes, std::uint32_t count,
                                                  const std::function<bool(std::uint8_t*)>& fill) {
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
    if (bytes - at < kHeader) {
      return nullptr;
    }
    const std::uint8_t* r = table->buffer_.get() + at;
    const std::uint16_t nameField = load16(r + 8);
    const std::uint64_t length = std::uint64_t{kHeader} + nameField + load32(r + 4);
    if ((nameField & kTombstone) != 0 || load32(r + 4) > kMaxValueBytes || length > bytes - at ||
        (i != 0 && compareFolded(table->nameAt(table->index_.back()), table->nameAt(at)) >= 0)) {
      return nullptr;
    }
    table->index_.push_back(at);
    at += static_cast<std::uint32_t>(length);
  }
  if (at != bytes) {
    return nullptr;
  }
  table->rehash();
  return table;
}

// ---------------------------------------------------------------------------
// Node and Tree

// ---------------------------------------------------------------------------
// PathIndex

namespace {

// A path built on the stack while it fits (no allocation on a read), else on
// the heap.
class PathBuffer {
 public:
  void append(std::string_view text, bool fold) {
    if (heap_.empty() && size_ + text.size() <= sizeof stack_) {
      char* out = stack_ + size_;
      for (char c : text) {
        *out++ = fold ? static_cast<char>(foldByte(static_cast<unsigned char>(c))) : c;
      }
      size_ += text.size();
      return;
    }
    if (heap_.empty()) {
      heap_.assign(stack_, size_);
    }
    if (fold) {
      appendFolded(&heap_, text);
    } else {
      heap_.append(text);
    }
    size_ = heap_.size();
  }
  std::string_view view() const { return heap_.empty() ? std::string_view(stack_, size_) : heap_; }

 private:
  char stack_[512];
  std::size_t size_ = 0;
  std::string heap_;
};

}  // namespace

PathIndex::PathIndex() : hashMask_(pathHashMask.load(std::memory_order_relaxed)) {}

std::uint64_t PathIndex::hashOf(const Node* top, std::string_view path) const {
  return hashFolded(path, top->pathHash) & hashMask_;
}

// Read without a lock: the node first, with acquire (a writer stores it last,
// with release), then the rest of the entry. Writers (holding the tree's or
// the image's lock exclusive) look with relaxed loads.
struct PathIndex::Slots {
  using Slot = Entry;
  static Node* occupant(const Entry& e) { return e.node.load(std::memory_order_acquire); }
  static bool held(const Entry& e) { return e.node.load(std::memory_order_relaxed) != nullptr; }
  static std::uint64_t home(const Entry& e) { return e.hash.load(std::memory_order_relaxed); }
  static void vacate(Entry& e) { e = Entry{}; }
};

Node* PathIndex::probe(const Table* table, const Node* top, std::string_view path, std::uint64_t hash) const {
  const ProbeTable<Slots> probes(table->slots.get(), table->mask);
  return probes.find(hash, [&](const Entry& e, Node*) {
    return e.hash.load(std::memory_order_relaxed) == hash && e.root == top->root && matchesFolded(e.path(), path);
  });
}

Node* PathIndex::find(const Node* from, std::string_view path) const {
  const Table* table = table_.load(std::memory_order_acquire);
  const Node* top = from->top;
  if (from == top) {
    // The common case: the path as given is the key's folded path, but for case.
    if (table != nullptr) {
      if (Node* hit = probe(table, top, path, hashOf(top, path))) {
        return hit;
      }
    }
    if (isPlainPath(path)) {
      return nullptr;
    }
  }
  // Spelled as the index has it: from's own path, then path's names.
  PathBuffer full;
  full.append(from->foldedPath, false);
  bool named = false;
  std::string_view name;
  for (std::string_view rest = path; nextName(&rest, &name);) {
    if (full.view().size() != 0) {
      full.append("\\", false);
    }
    full.append(name, true);
    named = true;
  }
  if (!named) {
    return const_cast<Node*>(from);
  }
  return table != nullptr ? probe(table, top, full.view(), hashOf(top, full.view())) : nullptr;
}

bool PathIndex::add(Node* node, bool keepOutgrown) {
  try {
    const Table* table = table_.load(std::memory_order_relaxed);
    if ((table == nullptr || (count_ + 1) * 4 > (table->mask + 1) * 3) && !grow(keepOutgrown)) {
      return false;
    }
  } catch (...) {
    return false;  // out of memory
  }
  Entry entry;
  entry.hash.store(node->pathHash, std::memory_order_relaxed);
  entry.node.store(node, std::memory_order_relaxed);
  entry.setPath(node->foldedPath);
  entry.root = node->top->root;
  table_.load(std::memory_order_relaxed)->place(entry);
  ++count_;
  return true;
}

void PathIndex::Table::place(const Entry& entry) const {
  Entry& slot = slots[ProbeTable<Slots>(slots.get(), mask).vacant(entry.hash.load(std::memory_order_relaxed))];
  slot.copyCheck(entry);
  slot.node.store(entry.node.load(std::memory_order_relaxed), std::memory_order_release);  // last
}

bool PathIndex::grow(bool keepOutgrown) {
  const Table* old = table_.load(std::memory_order_relaxed);
  auto table = std::make_unique<Table>(old == nullptr ? 64 : (old->mask + 1) * 2);
  if (old != nullptr) {
    for (std::size_t j = 0; j <= old->mask; ++j) {
      if (old->slots[j].node.load(std::memory_order_relaxed) != nullptr) {
        table->place(old->slots[j]);
      }
    }
  }
  tables_.reserve(tables_.size() + 1);
  table_.store(table.get(), std::memory_order_release);  // whole before it is seen
  if (!keepOutgrown) {
    tables_.clear();
  }
  tables_.push_back(std::move(table));
  return true;
}

void PathIndex::remove(const Node* node) {
  const Table* table = table_.load(std::memory_order_relaxed);
  if (table == nullptr) {
    return;
  }
  const ProbeTable<Slots> probes(table->slots.get(), table->mask);
  const std::size_t hole = probes.slotWhere(
      node->pathHash, [node](const Entry& e) { return e.node.load(std::memory_order_relaxed) == node; });
  if (hole != ProbeTable<Slots>::kNone) {
    probes.erase(hole);
    --count_;
  }
}

void PathIndex::clear() {
  table_.store(nullptr, std::memory_order_relaxed);
  tables_.clear();
  count_ = 0;
}

std::size_t PathIndex::memoryBytes() const {
  std::size_t total = 0;
  for (const auto& table : tables_) {
    total += (table->mask + 1) * sizeof(Entry);
  }
  return total;
}

void setPathHashMaskForTesting(std::uint64_t mask) { pathHashMask.store(mask); }

ChildIndex::ChildIndex(std::size_t children) {
  std::size_t size = 16;
  while (size < children * 2) {
    size *= 2;
  }
  slots_.assign(size, Entry{nullptr, 0});
}

struct ChildIndex::Slots {
  using Slot = Entry;
  static Node* occupant(const Entry& e) { return e.node; }
  static bool held(const Entry& e) { return e.node != nullptr; }
  static std::uint32_t home(const Entry& e) { return e.hash; }
  static void vacate(Entry& e) { e = Entry{nullptr, 0}; }
};

Node* ChildIndex::find(std::string_view name, std::uint32_t hash) const {
  const ProbeTable<Slots> probes(const_cast<Entry*>(slots_.data()), slots_.size() - 1);
  return probes.find(hash, [&](const Entry& e, Node* node) { return e.hash == hash && equalFolded(node->name, name); });
}

void ChildIndex::place(Node* child, std::uint32_t hash) {
  slots_[ProbeTable<Slots>(slots_.data(), slots_.size() - 1).vacant(hash)] = Entry{child, hash};
  ++count_;
}

void ChildIndex::add(Node* child, std::uint32_t hash) {
  if ((count_ + 1) * 4 > slots_.size() * 3) {
    grow();
  }
  place(child, hash);
}

void ChildIndex::grow() {
  std::vector<Entry> old(slots_.size() * 2, Entry{nullptr, 0});
  old.swap(slots_);
  count_ = 0;
  for (const Entry& e : old) {
    if (e.node != nullptr) {
      place(e.node, e.hash);
    }
  }
}

void ChildIndex::remove(const Node* child, std::uint32_t hash) {
  const ProbeTable<Slots> probes(slots_.data(), slots_.size() - 1);
  const std::size_t hole = probes.slotWhere(hash, [child](const Entry& e) { return e.node == child; });
  if (hole != ProbeTable<Slots>::kNone) {
    probes.erase(hole);
    --count_;
  }
}

std::atomic<std::uint64_t> brokenImages{0};

std::uint64_t brokenImageCount() { return brokenImages.load(std::memory_order_acquire); }

void KeySource::fail() const {
  if (!broken_.exchange(true, std::memory_order_acq_rel)) {
    brokenImages.fetch_add(1, std::memory_order_acq_rel);
  }
  throw BrokenImage();
}

const std::vector<std::unique_ptr<Node>>& Node::children() const {
  if (pending(kChildrenPending)) {
    std::lock_guard<RwLock> lock(source_->lock_);
    if (pending(kChildrenPending)) {
      loadChildren();
    }
  }
  return children_;
}

const ValueTable* Node::loadValues() const {
  std::lock_guard<RwLock> lock(source_->lock_);
  if (pending(kValuesPending)) {
    values_ = source_->values(imageKey_);
    pending_.fetch_and(static_cast<std::uint8_t>(~kValuesPending), std::memory_order_release);
  }
  return values_.get();
}

ValueTable* Node::editValues() {
  values();
  if (!values_) {
    values_ = std::make_unique<ValueTable>();
  }
  return values_.get();
}

Node* Node::findChild(std::string_view childName) const {
  if (pending(kChildrenPending)) {
    std::uint32_t key = 0;
    {
      std::shared_lock<RwLock> lock(source_->lock_);
      if (Node* loaded = findLoaded(childName)) {
        return loaded;
      }
      if (!searchImage(childName, &key)) {
        return nullptr;  // a pending list is the image's: not there
      }
    }
    std::lock_guard<RwLock> lock(source_->lock_);
    Node* loaded = findLoaded(childName);  // another thread may have been first
    return loaded != nullptr || !pending(kChildrenPending) ? loaded : loadChild(key);
  }
  return findLoaded(childName);
}

std::size_t Node::childCount() const {
  if (pending(kChildrenPending)) {
    std::shared_lock<RwLock> lock(source_->lock_);
    if (pending(kChildrenPending)) {
      return source_->record(imageKey_).childCount;  // pending: exactly the image's list
    }
  }
  return children_.size();
}

Node* Node::findLoaded(std::string_view childName) const {
  if (index_) {
    return index_->find(childName, nameHash(childName));
  }
  std::size_t lo = 0;
  std::size_t hi = children_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compareFolded(children_[mid]->name, childName);
    if (c == 0) {
      return children_[mid].get();
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

// A child made from its image record, its own children and values left there.
std::unique_ptr<Node> Node::imageChild(std::uint32_t key, const KeySource::Record& record,
                                       const KeySource::Record& self) const {
  if (record.parent != imageKey_ || record.depth != self.depth + 1) {
    source_->fail();
  }
  auto child = std::make_unique<Node>();
  child->name.assign(record.name);
  child->parent = const_cast<Node*>(this);
  child->source_ = source_;
  child->imageKey_ = key;
  child->pending_.store(static_cast<std::uint8_t>((record.childCount != 0 ? kChildrenPending : 0) |
                                                  (record.valueCount != 0 ? kValuesPending : 0)),
                        std::memory_order_relaxed);
  return child;
}

// A binary search of the sorted run of the image's children (source_'s
// lock held, shared will do): the record of that name.
bool Node::searchImage(std::string_view childName, std::uint32_t* key) const {
  const KeySource::Record self = source_->record(imageKey_);
  std::uint32_t lo = 0;
  std::uint32_t hi = self.childCount;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = compareFolded(source_->record(self.firstChild + mid).name, childName);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid;
    } else {
      *key = self.firstChild + mid;
      return true;
    }
  }
  return false;
}

// One child from the image, the others left there (source_'s lock held
// exclusive, the child not loaded yet).
Node* Node::loadChild(std::uint32_t key) const {
  const KeySource::Record self = source_->record(imageKey_);
  const KeySource::Record r = source_->record(key);
  std::unique_ptr<Node> child = imageChild(key, r, self);
  Node* made = child.get();
  const auto at = std::lower_bound(
      children_.begin(), children_.end(), r.name,
      [](const std::unique_ptr<Node>& n, std::string_view wanted) { return compareFolded(n->name, wanted) < 0; });
  const_cast<Node*>(this)->insertChild(static_cast<std::size_t>(at - children_.begin()), std::move(child));
  source_->tree_->indexKey(made);
  return made;
}

// The rest of the image's children (source_'s lock held). Every record is
// checked, and the new nodes made, before anything loaded moves, so that a
// damaged record leaves the children as they were.
void Node::loadChildren() const {
  const KeySource::Record self = source_->record(imageKey_);
  std::vector<std::unique_ptr<Node>> fresh;
  fresh.reserve(self.childCount - std::min<std::size_t>(self.childCount, children_.size()));
  std::size_t loaded = 0;
  std::string previous;
  for (std::uint32_t i = 0; i < self.childCount; ++i) {
    const std::uint32_t key = self.firstChild + i;
    KeySource::Record r = source_->record(key);
    if (i != 0 && compareFolded(previous, r.name) >= 0) {
      source_->fail();  // not sorted: the lookups could not be trusted
    }
    if (loaded < children_.size() && children_[loaded]->imageKey_ == key) {
      ++loaded;
    } else {
      fresh.push_back(imageChild(key, r, self));
    }
    previous.swap(r.name);
  }
  if (loaded != children_.size()) {
    source_->fail();
  }
  std::vector<std::unique_ptr<Node>> all;
  all.reserve(self.childCount);
  for (const auto& child : fresh) {
    source_->tree_->indexKey(child.get());  // cannot throw: nothing can fail from here on
  }
  std::size_t next = 0;
  loaded = 0;
  for (std::uint32_t i = 0; i < self.childCount; ++i) {
    if (loaded < children_.size() && children_[loaded]->imageKey_ == self.firstChild + i) {
      all.push_back(std::move(children_[loaded++]));
    } else {
      all.push_back(std::move(fresh[next++]));
    }
  }
  children_.swap(all);
  const_cast<Node*>(this)->indexChildren();
  pending_.fetch_and(static_cast<std::uint8_t>(~kChildrenPending), std::memory_order_release);
}

void Node::insertChild(std::size_t at, std::unique_ptr<Node> child) {
  Node* added = child.get();
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(at), std::move(child));
  if (!index_) {
    indexChildren();
    return;
  }
  try {
    index_->add(added, nameHash(added->name));
  } catch (...) {
    index_.reset();  // out of memory: binary search still finds everything
  }
}

std::unique_ptr<Node> Node::removeChild(std::size_t at) {
  std::unique_ptr<Node> child = std::move(children_[at]);
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(at));
  if (index_) {
    if (children_.size() < kIndexFrom / 2) {
      index_.reset();
    } else {
      index_->remove(child.get(), nameHash(child->name));
    }
  }
  return child;
}

void Node::indexChildren() {
  index_.reset();
  if (children_.size() < kIndexFrom) {
    return;
  }
  try {
    auto fresh = std::make_unique<ChildIndex>(children_.size());
    for (const auto& child : children_) {
      fresh->add(child.get(), nameHash(child->name));
    }
    index_ = std::move(fresh);
  } catch (...) {
    // Out of memory: binary search still finds everything.
  }
}

void Tree::makeRoots() {
  for (int i = 0; i < kRootCount; ++i) {
    roots_[i] = std::make_unique<Node>();
    roots_[i]->name = kRoots[i].longName;
    roots_[i]->root = static_cast<std::int8_t>(i);
    roots_[i]->top = roots_[i].get();
    roots_[i]->pathHash = (0x5851F42D4C957F2Dull * static_cast<std::uint64_t>(i + 1)) &
                          pathHashMask.load(std::memory_order_relaxed);
    views_[i] = roots_[i].get();
  }
}

Tree::Tree() {
  makeRoots();
  ensureViews();
}

// The image's first records are the five top-level keys, in root order.
Tree::Tree(std::unique_ptr<KeySource> source) : source_(std::move(source)) {
  source_->tree_ = this;
  makeRoots();
  for (int i = 0; i < kRootCount; ++i) {
    Node* top = roots_[i].get();
    top->source_ = source_.get();
    top->imageKey_ = static_cast<std::uint32_t>(i);
    top->pending_.store(Node::kChildrenPending | Node::kValuesPending, std::memory_order_relaxed);
  }
  ensureViews();
}

Tree::~Tree() = default;

void Tree::loadAll() const {
  if (source_ == nullptr) {
    return;
  }
  std::vector<const Node*> stack;
  for (const auto& top : roots_) {
    stack.push_back(top.get());
  }
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    n->values();
    for (const auto& child : n->children()) {
      stack.push_back(child.get());
    }
  }
}

void Tree::markDeleted(Node* node) {
  std::vector<Node*> stack{node};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    n->deleted = true;
    // What is still in the image stays there: a deleted key is never asked.
    n->pending_.fetch_and(static_cast<std::uint8_t>(~Node::kChildrenPending));
    for (auto& child : n->children_) {
      stack.push_back(child.get());
    }
  }
}

// Drops node and its loaded subtree from an index; recursive (depth is
// bounded) so that it cannot fail for memory.
void Tree::unindex(PathIndex* paths, const Node* node) {
  paths->remove(node);
  for (const auto& child : node->children_) {
    unindex(paths, child.get());
  }
}

void Tree::ensureViews() {
  for (int index = 0; index < kRootCount; ++index) {
    if (const std::vector<std::string_view>* path = viewPath(index)) {
      views_[index] = ensureKey(roots_[kMachineRoot].get(), *path);
    }
  }
}

void Tree::indexKey(Node* node) {
  const Node* parent = node->parent;
  // A key is indexed by its folded path; without memory for it (or a
  // parent without one) the index is no longer whole and keys are found
  // name by name.
  if (parent->top != nullptr && pathsWhole_.load(std::memory_order_relaxed)) {
    try {
      std::string path;
      path.reserve(parent->foldedPath.size() + 1 + node->name.size());
      path = parent->foldedPath;
      appendName(&path, node->name, true);  // a top-level key's path is empty
      node->foldedPath = std::move(path);
      node->top = parent->top;
      node->pathHash = paths_.hashOf(node->top, node->foldedPath);
    } catch (...) {
    }
  }
  // A tree loading keys from its image has readers looking without a lock.
  if (pathsWhole_.load(std::memory_order_relaxed) && (node->top == nullptr || !paths_.add(node, source_ != nullptr))) {
    pathsWhole_.store(false, std::memory_order_relaxed);  // out of memory: findPath walks instead
  }
}

Node* Tree::findPath(Node* from, std::string_view path) const {
  if (!pathsWhole_.load(std::memory_order_relaxed)) {
    return walkPath(from, path);
  }
  Node* found = paths_.find(from, path);
  // The index holds the keys loaded so far; the others are looked for name
  // by name, loading the way down.
  return found != nullptr || source_ == nullptr ? found : walkPath(from, path);
}

Node* Tree::walkPath(Node* from, std::string_view path) const {
  Node* node = from;
  std::string_view name;
  for (std::string_view rest = path; node != nullptr && nextName(&rest, &name);) {
    node = node->findChild(name);
  }
  return node;
}

Node* Tree::findKey(Node* from, const std::vector<std::string_view>& names) const {
  Node* node = from;
  for (std::string_view name : names) {
    node = node->findChild(name);
    if (node == nullptr) {
      return nullptr;
    }
  }
  return node;
}

Node* Tree::ensureKey(Node* from, const std::vector<std::string_view>& names) {
  Node* node = from;
  for (std::string_view name : names) {
    Node* child = node->findChild(name);
    if (child == nullptr) {
      auto fresh = std::make_unique<Node>();
      fresh->name.assign(name);
      fresh->parent = node;
      child = fresh.get();
      const auto& siblings = node->children();  // the rest loaded: the list changes
      const auto at = std::lower_bound(
          siblings.begin(), siblings.end(), name,
          [](const std::unique_ptr<Node>& c, std::string_view n) { return compareFolded(c->name, n) < 0; });
      node->insertChild(static_cast<std::size_t>(at - siblings.begin()), std::move(fresh));
      indexKey(child);
    }
    node = child;
  }
  return node;
}

void Tree::deleteKey(Node* node) {
  Node* parent = node->parent;
  if (parent == nullptr) {
    return;
  }
  const auto& siblings = parent->children();  // the rest loaded: the list changes
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].get() == node) {
      if (graveyard_.size() == graveyard_.capacity()) {
        graveyard_.reserve(std::max<std::size_t>(16, graveyard_.size() * 2));  // no throw once unlinked
      }
      unindex(&paths_, node);
      graveyard_.push_back(parent->removeChild(i));
      break;
    }
  }
  markDeleted(node);
  ensureViews();
}

std::string Tree::pathOf(const Node* node) {
  std::vector<const Node*> chain;
  for (const Node* n = node; n != nullptr; n = n->parent) {
    chain.push_back(n);
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    appendName(&path, (*it)->name);
  }
  return path;
}

std::vector<std::string> Tree::namesOf(const Node* node) {
  std::vector<std::string> names;
  for (const Node* n = node; n != nullptr && n->parent != nullptr; n = n->parent) {
    names.push_back(n->name);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

std::size_t Tree::memoryBytes() const {
  std::size_t total = sizeof *this + paths_.memoryBytes();
  std::vector<const Node*> stack;
  for (const auto& root : roots_) {
    stack.push_back(root.get());
  }
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    total += nodeBytes(*n) + n->children_.capacity() * sizeof(void*);
    if (n->values_) {
      total += n->values_->memoryBytes();
    }
    if (n->index_) {
      total += n->index_->memoryBytes();
    }
    for (const auto& child : n->children_) {
      stack.push_back(child.get());
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// TreeBuilder

TreeBuilder::TreeBuilder(std::size_t budgetBytes)
    : tree_(std::make_unique<Tree>()), slots_(1024, Slot{0, nullptr}), budget_(budgetBytes) {
  // The keys every tree starts with (the views') are found like loaded ones.
  std::vector<Node*> stack;
  for (int i = 0; i < kRootCount; ++i) {
    stack.push_back(tree_->top(i));
  }
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (auto& child : n->children_) {
      insert(child.get(), mix(n, hashFolded(child->name)));
      stack.push_back(child.get());
    }
  }
}

TreeBuilder::~TreeBuilder() = default;

std::uint64_t TreeBuilder::mix(const Node* parent, std::uint64_t hash) {
  std::uint64_t h = hash ^ (reinterpret_cast<std::uintptr_t>(parent) * 0x9E3779B97F4A7C15ull);
  h ^= h >> 29;
  return h * 0xBF58476D1CE4E5B9ull;
}

struct TreeBuilder::Slots {
  using Slot = TreeBuilder::Slot;
  static Node* occupant(const Slot& s) { return s.node; }
  static bool held(const Slot& s) { return s.node != nullptr; }
  static std::uint64_t home(const Slot& s) { return s.hash; }
  static void vacate(Slot& s) { s = Slot{0, nullptr}; }
};

Node* TreeBuilder::lookup(Node* parent, std::string_view name, std::uint64_t hash) const {
  const ProbeTable<Slots> probes(const_cast<Slot*>(slots_.data()), slots_.size() - 1);
  return probes.find(hash, [&](const Slot& s, Node* node) {
    return s.hash == hash && node->parent == parent && equalFolded(node->name, name);
  });
}

void TreeBuilder::insert(Node* node, std::uint64_t hash) {
  if ((filled_ + 1) * 2 > slots_.size()) {
    grow();
  }
  slots_[ProbeTable<Slots>(slots_.data(), slots_.size() - 1).vacant(hash)] = Slot{hash, node};
  ++filled_;
}

void TreeBuilder::forget(const Node* node, std::uint64_t hash) {
  const ProbeTable<Slots> probes(slots_.data(), slots_.size() - 1);
  const std::size_t slot = probes.slotWhere(hash, [node](const Slot& s) { return s.node == node; });
  if (slot != ProbeTable<Slots>::kNone) {
    probes.erase(slot);
    --filled_;
  }
}

void TreeBuilder::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  std::size_t size = 1024;
  while (size < filled_ * 4) {
    size *= 2;
  }
  slots_.assign(size, Slot{0, nullptr});
  filled_ = 0;
  for (const Slot& s : old) {
    if (s.node != nullptr) {
      insert(s.node, s.hash);
    }
  }
}

bool TreeBuilder::key(int root, const std::vector<std::string_view>& names, bool remove) {
  if (const std::vector<std::string_view>* view = viewPath(root)) {
    // By path, not through root(): an earlier removal may have taken the view's key.
    std::vector<std::string_view> full(*view);
    full.insert(full.end(), names.begin(), names.end());
    return key(kMachineRoot, full, remove);
  }
  Node* node = tree_->root(root);
  current_ = nullptr;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string_view name = names[k];
    const std::uint64_t hash = mix(node, hashFolded(name));
    Node* child = lookup(node, name, hash);
    if (child == nullptr) {
      if (remove) {
        return true;  // removing what is not there
      }
      auto fresh = std::make_unique<Node>();
      fresh->name.assign(name);
      fresh->parent = node;
      child = fresh.get();
      spent_ += nodeBytes(*child) + 2 * sizeof(Slot) + sizeof(void*);
      if (spent_ > budget_) {
        return false;
      }
      node->children_.push_back(std::move(fresh));
      insert(child, hash);
    } else if (remove && k + 1 == names.size()) {
      child->deleted = true;  // subtree dropped in finish(); unreachable from here on
      forget(child, hash);
      return true;
    }
    node = child;
  }
  if (!remove) {
    current_ = node;
  }
  return true;
}

bool TreeBuilder::value(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                        std::size_t size, bool remove) {
  if (current_ == nullptr) {
    return true;
  }
  if (!current_->values_) {
    current_->values_ = std::make_unique<ValueTable>();
    spent_ += sizeof(ValueTable);
  }
  spent_ += 14 + name.size() + size;
  if (spent_ > budget_ || size > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  return current_->values_->append(name, type, data, static_cast<std::uint32_t>(size), remove);
}

std::unique_ptr<Tree> TreeBuilder::finish() {
  slots_.clear();
  slots_.shrink_to_fit();
  // The path index is made anew, parents before children, as keys are sorted.
  tree_->paths_.clear();
  tree_->pathsWhole_.store(true, std::memory_order_relaxed);
  const auto byName = [](const std::unique_ptr<Node>& a, const std::unique_ptr<Node>& b) {
    return compareFolded(a->name, b->name) < 0;
  };
  std::vector<Node*> stack;
  for (int i = 0; i < kRootCount; ++i) {
    stack.push_back(tree_->top(i));
  }
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    auto& kids = n->children_;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [](const std::unique_ptr<Node>& c) { return c->deleted; }),
               kids.end());
    if (!std::is_sorted(kids.begin(), kids.end(), byName)) {
      std::sort(kids.begin(), kids.end(), byName);
    }
    kids.shrink_to_fit();
    n->indexChildren();
    for (auto& child : kids) {
      tree_->indexKey(child.get());
    }
    if (n->values_) {
      n->values_->finalize();
      if (n->values_->count() == 0) {
        n->values_.reset();
      }
    }
    for (auto& child : kids) {
      stack.push_back(child.get());
    }
  }
  current_ = nullptr;
  tree_->ensureViews();
  return std::move(tree_);
}

}  // namespace vdz::registry::portable
