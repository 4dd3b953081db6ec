// The in-memory registry: keys with sorted children and compact value tables.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/rw_lock.h"
#include "registry/registry.h"

namespace vdz::registry::portable {

// Roots are numbered by their place in registry.h's kRoots.
inline constexpr std::size_t kMaxKeyNameLength = 255;      // UTF-16 units, as Windows
inline constexpr std::size_t kMaxValueNameLength = 16383;  // UTF-16 units, as Windows
inline constexpr std::size_t kMaxDepth = 512;              // levels below a root
// The most a value may hold: its written form (hex, about three bytes a byte)
// must stay within the longest line the store reads back.
inline constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;

// The root index of each of the eight values a root may have, -1 for none.
inline constexpr std::array<std::int8_t, 8> kRootByLowBits = [] {
  std::array<std::int8_t, 8> table{-1, -1, -1, -1, -1, -1, -1, -1};
  for (int i = 0; i < kRootCount; ++i) {
    table[kRoots[i].value & 7u] = static_cast<std::int8_t>(i);
  }
  return table;
}();

// Root index (0..4) of a predefined key's 32-bit value, or -1. Every call
// asks it, most with handles that are not roots, so it is inline.
inline int rootIndexOfValue(std::uint32_t value) {
  return (value & ~7u) == 0x80000000u ? kRootByLowBits[value & 7u] : -1;
}
// Root index of "HKEY_LOCAL_MACHINE", "HKLM" and the like (any case), or -1.
int rootIndexOfName(std::string_view name);
const char* rootName(int index);

// The keys under HKEY_LOCAL_MACHINE that the roots of these indices view;
// null for a root that is its own key.
inline constexpr int kMachineRoot = 2;
const std::vector<std::string_view>* viewPath(int index);
// Whether a key is the one a view names (it cannot be deleted, as a root cannot).
struct Node;
bool isViewKey(const Node* node);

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

  // The records in name order, packed as the buffer holds them: what
  // fromBlock takes back with one copy (the image's value blocks).
  void appendBlock(std::string* out) const;
  // Null when the block fill writes into the table's buffer (false: not
  // read) is not `count` sound records, sorted, within bytes.
  static std::unique_ptr<ValueTable> fromBlock(std::uint32_t bytes, std::uint32_t count,
                                               const std::function<bool(std::uint8_t*)>& fill);

  std::uint32_t bytesUsed() const { return used_; }
  std::size_t memoryBytes() const {
    return sizeof *this + cap_ + index_.capacity() * 4 + hashed_.capacity() * 4;
  }

 private:
  static constexpr std::uint32_t kHeader = 10;
  static constexpr std::size_t kHashFrom = 4;  // fewer values: binary search alone
  static constexpr std::uint16_t kTombstone = 0x8000;

  ValueRef view(std::uint32_t offset) const;
  std::string_view nameAt(std::uint32_t offset) const;
  std::uint32_t recordLength(std::uint32_t offset) const;
  bool isTombstone(std::uint32_t offset) const;
  std::size_t lowerBound(std::string_view name) const;
  bool reserve(std::uint64_t extra);
  std::uint32_t put(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                    std::uint32_t size, bool tombstone);
  void repack();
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

struct Node;

// Open addressing (linear probing) from a child's folded-name hash to the
// child, so a lookup among many children costs one hash and about one
// compare instead of a binary search over scattered nodes.
class ChildIndex {
 public:
  explicit ChildIndex(std::size_t children);
  Node* find(std::string_view name, std::uint32_t hash) const;
  void add(Node* child, std::uint32_t hash);
  void remove(const Node* child, std::uint32_t hash);
  std::size_t memoryBytes() const { return sizeof *this + slots_.capacity() * sizeof(Entry); }

 private:
  struct Entry {
    Node* node;  // null: empty
    std::uint32_t hash;
  };
  struct Slots;  // an Entry as ProbeTable sees it
  void place(Node* child, std::uint32_t hash);
  void grow();

  std::vector<Entry> slots_;  // a power of two, at most 3/4 full
  std::size_t count_ = 0;
};

class Tree;
class PathIndex;

// Thrown when a key still in the image fails its checks at first use: the
// store parses the text and the call runs again (resolve.h's guarded).
struct BrokenImage : std::exception {
  const char* what() const noexcept override { return "damaged store image"; }
};
// How many images this process has found damaged: a store whose count is
// behind looks at its tree again.
std::uint64_t brokenImageCount();

// Keys not yet in memory: the store's image (image.cpp). Records are
// numbered, the five top-level keys first; a record's children are
// contiguous and sorted as a key's children are.
class KeySource {
 public:
  struct Record {
    std::string name;  // read from the image: its own copy
    std::uint32_t parent = 0;  // kNoParent for a top-level key
    std::uint32_t firstChild = 0;
    std::uint32_t childCount = 0;
    std::uint32_t valueCount = 0;
    std::uint32_t depth = 0;  // below its root
  };
  static constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;

  virtual ~KeySource() = default;
  // Both check the record first and throw BrokenImage (through fail) when it
  // does not pass.
  virtual Record record(std::uint32_t index) const = 0;
  virtual std::unique_ptr<ValueTable> values(std::uint32_t index) const = 0;  // null: none
  bool broken() const { return broken_.load(std::memory_order_acquire); }

 protected:
  [[noreturn]] void fail() const;

 private:
  friend struct Node;
  friend class Tree;
  // Shared to look among the keys loaded and in the image, exclusive to load
  // one: readers that find keys already loaded write nothing shared.
  mutable RwLock lock_;
  mutable std::atomic<bool> broken_{false};
  Tree* tree_ = nullptr;
};

struct Node {
  std::string name;
  Node* parent = nullptr;
  // Its hash in the path index (see PathIndex); a top-level key's seeds those below it.
  std::uint64_t pathHash = 0;
  // Its top-level key, and its path below it, names ASCII-folded and joined
  // by one backslash: what the path index holds it by (unset once the index
  // is no longer whole).
  const Node* top = nullptr;
  std::string foldedPath;
  bool deleted = false;
  std::int8_t root = -1;  // root index for the five roots

  // Sorted by folded name, the keys still in the image loaded first.
  const std::vector<std::unique_ptr<Node>>& children() const;
  // Null until the first value.
  const ValueTable* values() const;
  ValueTable* editValues();  // made when missing
  std::uint32_t valueCount() const {
    const ValueTable* v = values();
    return v != nullptr ? v->count() : 0;
  }
  // Loads just that child when the rest are still in the image.
  Node* findChild(std::string_view childName) const;
  // children().size(), without loading them.
  std::size_t childCount() const;

 private:
  friend class Tree;
  friend class TreeBuilder;

  static constexpr std::uint8_t kChildrenPending = 1;
  static constexpr std::uint8_t kValuesPending = 2;

  bool pending(std::uint8_t what) const { return (pending_.load(std::memory_order_acquire) & what) != 0; }
  const ValueTable* loadValues() const;
  Node* findLoaded(std::string_view childName) const;
  bool searchImage(std::string_view childName, std::uint32_t* key) const;
  Node* loadChild(std::uint32_t key) const;
  void loadChildren() const;
  std::unique_ptr<Node> imageChild(std::uint32_t key, const KeySource::Record& record,
                                   const KeySource::Record& self) const;
  // Edit children_ only through these, which keep `index_` in step.
  void insertChild(std::size_t at, std::unique_ptr<Node> child);
  std::unique_ptr<Node> removeChild(std::size_t at);
  void indexChildren();

  // While kChildrenPending: exactly the image's children, some loaded. The
  // image is asked only then, so a key deleted in memory never comes back.
  mutable std::vector<std::unique_ptr<Node>> children_;
  mutable std::unique_ptr<ValueTable> values_;
  mutable std::unique_ptr<ChildIndex> index_;  // null for few children
  KeySource* source_ = nullptr;                // null: all in memory
  std::uint32_t imageKey_ = 0;
  mutable std::atomic<std::uint8_t> pending_{0};
};

// Every value read asks this: inline, the image only while still pending.
inline const ValueTable* Node::values() const {
  return pending(kValuesPending) ? loadValues() : values_.get();
}

// Every key of a tree by the hash of its root and its folded path below it
// (names ASCII-folded, one backslash between them), so that a key is found
// with one pass over the path's bytes and one probe, however deep: open
// addressing (linear probing). An entry holds what confirms a hit (the
// key's root and folded path), so a hit is checked without touching the key,
// and colliding hashes only cost probes. A lookup from a top-level key along
// a path of single backslashes hashes the path as given; any other (from a
// key below, or a path with stray backslashes) is first spelled in that form.
// find may run beside add without a lock (keys loaded from an image while
// others look): entries are published whole, and a table outgrown stays
// until the index goes when readers may be in it.
class PathIndex {
 public:
  PathIndex();
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;
  // The hash a key is indexed by: of its top-level key and its folded path.
  std::uint64_t hashOf(const Node* top, std::string_view path) const;
  // The key below `from` that `path` names (names separated by runs of
  // backslashes, as a subkey path); null when there is none. `from` has its
  // top and folded path, as every key has while the index is whole.
  Node* find(const Node* from, std::string_view path) const;
  // Indexes a key that has its top, folded path and hash. False when out of
  // memory (the index is then no longer whole). With keepOutgrown, tables it
  // outgrows stay for readers still in them.
  bool add(Node* node, bool keepOutgrown);
  // Only while no find runs.
  void remove(const Node* node);
  void clear();
  std::size_t memoryBytes() const;

 private:
  // A line each: the slot a probe reads holds the whole check of a hit.
  struct alignas(64) Entry {
    static constexpr std::size_t kNear = 40;  // paths this long are held here
    Entry() = default;
    // Copied only while no find runs (removal's backward shift).
    Entry(const Entry& o) { *this = o; }
    Entry& operator=(const Entry& o) {
      copyCheck(o);
      node.store(o.node.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    // All of o but its node, which a publishing writer stores last.
    void copyCheck(const Entry& o) {
      hash.store(o.hash.load(std::memory_order_relaxed), std::memory_order_relaxed);
      length = o.length;
      root = o.root;
      std::memcpy(text, o.text, sizeof text);
    }
    // The key's folded path: here when it fits, else its foldedPath's.
    void setPath(std::string_view path) {
      length = static_cast<std::uint32_t>(path.size());
      if (path.size() <= kNear) {
        std::memcpy(text, path.data(), path.size());
      } else {
        const char* far = path.data();
        std::memcpy(text, &far, sizeof far);
      }
    }
    std::string_view path() const {
      if (length <= kNear) {
        return std::string_view(text, length);
      }
      const char* far = nullptr;
      std::memcpy(&far, text, sizeof far);
      return std::string_view(far, length);
    }
    std::atomic<std::uint64_t> hash{0};
    std::atomic<Node*> node{nullptr};  // null: empty; stored last, read first
    std::uint32_t length = 0;
    std::int32_t root = -1;  // of its top-level key
    char text[kNear] = {};
  };
  struct Slots;  // an Entry as ProbeTable sees it
  struct Table {
    explicit Table(std::size_t size) : mask(size - 1), slots(new Entry[size]) {}
    // Puts the entry in the first empty slot from its hash's, published whole.
    void place(const Entry& entry) const;
    std::size_t mask;
    std::unique_ptr<Entry[]> slots;
  };
  bool grow(bool keepOutgrown);
  // The key of that root and folded-or-not path, by its hash.
  Node* probe(const Table* table, const Node* top, std::string_view path, std::uint64_t hash) const;

  std::atomic<Table*> table_{nullptr};  // a power of two, at most 3/4 full
  std::vector<std::unique_ptr<Table>> tables_;  // the current one last
  std::size_t count_ = 0;
  std::uint64_t hashMask_;  // all ones but in tests
};

// Test seam: path hashes are and-ed with mask (0: every path collides) in
// trees built after the call.
void setPathHashMaskForTesting(std::uint64_t mask);

class Tree {
 public:
  Tree();
  // A tree whose keys come from source as they are first used.
  explicit Tree(std::unique_ptr<KeySource> source);
  ~Tree();
  // Brings in every key still in the image (BrokenImage when one is damaged).
  void loadAll() const;
  // Whether a key of the image failed its checks: the tree cannot be trusted.
  bool imageBroken() const { return source_ != nullptr && source_->broken(); }
  // The key a predefined root names. HKEY_CLASSES_ROOT and
  // HKEY_CURRENT_CONFIG are views, as Wine has them, of kViewPaths' keys
  // under HKEY_LOCAL_MACHINE, which the tree always holds.
  Node* root(int index) const { return views_[static_cast<std::size_t>(index)]; }
  // The five top-level keys themselves (those of the two views stay empty).
  Node* top(int index) const { return roots_[static_cast<std::size_t>(index)].get(); }
  // Re-creates a view's key after a deletion took it or a parent of it.
  void ensureViews();

  // Live edits (the tree is sorted). ensureKey creates missing keys. Keys
  // are added and removed only through these, or built by TreeBuilder, so
  // that the path index stays whole.
  Node* ensureKey(Node* from, const std::vector<std::string_view>& names);
  Node* findKey(Node* from, const std::vector<std::string_view>& names) const;
  // The key a subkey path names below from (names separated by runs of
  // backslashes; none: from itself), or null: one hash and a probe of the
  // path index, name by name only while the index is not whole.
  Node* findPath(Node* from, std::string_view path) const;
  // Unlinks a non-root key; it and its subtree stay allocated, marked deleted,
  // until the tree goes, since open handles may still point at them.
  void deleteKey(Node* node);

  // "HKEY_CURRENT_USER\Software\x".
  static std::string pathOf(const Node* node);
  // Names from the root down (the root excluded).
  static std::vector<std::string> namesOf(const Node* node);

  std::size_t memoryBytes() const;

 private:
  friend class TreeBuilder;
  friend struct Node;
  void makeRoots();
  // Gives node its path hash and puts it in the path index.
  void indexKey(Node* node);
  Node* walkPath(Node* from, std::string_view path) const;
  static void markDeleted(Node* node);
  static void unindex(PathIndex* paths, const Node* node);

  std::unique_ptr<Node> roots_[kRootCount];
  Node* views_[kRootCount] = {};
  PathIndex paths_;
  std::atomic<bool> pathsWhole_{true};  // false once an addition failed for memory
  std::vector<std::unique_ptr<Node>> graveyard_;
  std::unique_ptr<KeySource> source_;  // null: every key in memory
};

// Builds a tree from a whole file's merges, fast on big unsorted input: new
// keys are found through a hash table and sorted once at the end.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t budgetBytes);
  ~TreeBuilder();
  // False when the tree would outgrow its budget.
  bool key(int root, const std::vector<std::string_view>& names, bool remove);
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove);
  std::unique_ptr<Tree> finish();

 private:
  struct Slot {
    std::uint64_t hash;
    Node* node;
  };
  struct Slots;  // a Slot as ProbeTable sees it
  Node* lookup(Node* parent, std::string_view name, std::uint64_t hash) const;
  void insert(Node* node, std::uint64_t hash);
  void forget(const Node* node, std::uint64_t hash);
  void grow();
  static std::uint64_t mix(const Node* parent, std::uint64_t hash);

  std::unique_ptr<Tree> tree_;
  Node* current_ = nullptr;
  std::vector<Slot> slots_;
  std::size_t filled_ = 0;
  std::size_t budget_;
  std::size_t spent_ = 0;
};

}  // namespace vdz::registry::portable
