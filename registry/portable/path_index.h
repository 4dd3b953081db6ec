// Every key of a tree by its root and folded path: a key is found with one
// hash of the path and one probe, however deep, without the tree's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vdz::registry::portable {

struct Node;

// Every key of a tree by the hash of its root and its folded path below it
// (names ASCII-folded, one backslash between them), so that a key is found
// with one pass over the path's bytes and one probe, however deep: open
// addressing (linear probing). An entry is the hash and the key; a hit is
// confirmed on the key's top and its names up to it, and colliding hashes
// only cost probes. A lookup from a top-level key along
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
  // The hash a key is indexed by: of its top-level key and its path.
  std::uint64_t hashOf(const Node* top, std::string_view path) const;
  // hashOf of a key's own top and path (its top and pathBytes set).
  std::uint64_t hashOfKey(const Node* node) const;
  // The hash a top-level key of that root seeds its keys' hashes with.
  std::uint64_t seedOf(int root) const;
  // The key below `from` that `path` names (names separated by runs of
  // backslashes, as a subkey path); null when there is none. `from` has its
  // top and path bytes, as every key has while the index is whole.
  Node* find(const Node* from, std::string_view path) const;
  // Indexes a key that has its top, path bytes and hash. False when out of
  // memory (the index is then no longer whole). With keepOutgrown, tables it
  // outgrows stay for readers still in them.
  bool add(Node* node, bool keepOutgrown);
  // Room for that many keys in one table, grown at most once (the table
  // outgrown kept when keepOutgrown, as add keeps it): indexing a built tree
  // or a run of children loaded at once grows none on the way. Without
  // keepOutgrown, only while no find runs. False when out of memory; the
  // index then grows as keys come.
  bool reserve(std::size_t keys, bool keepOutgrown);
  bool reserveMore(std::size_t more, bool keepOutgrown) { return reserve(count_ + more, keepOutgrown); }
  // Only while no find runs.
  void remove(const Node* node);
  void clear();
  std::size_t memoryBytes() const;

 private:
  // Its hash and the key: a hit is confirmed on the key's own top and names
  // up to it, which are set before it is indexed and never change.
  // Four to a cache line: the index costs 16 bytes a slot, not a line.
  struct Entry {
    Entry() = default;
    // Copied only while no find runs (removal's backward shift).
    Entry(const Entry& o) { *this = o; }
    Entry& operator=(const Entry& o) {
      hash.store(o.hash.load(std::memory_order_relaxed), std::memory_order_relaxed);
      node.store(o.node.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    std::atomic<std::uint64_t> hash{0};
    std::atomic<Node*> node{nullptr};  // null: empty; stored last, read first
  };
  struct Slots;  // an Entry as ProbeTable sees it
  struct Table {
    explicit Table(std::size_t size) : mask(size - 1), slots(new Entry[size]) {}
    // Puts the entry in the first empty slot from its hash's, published whole.
    void place(const Entry& entry) const;
    std::size_t mask;
    std::unique_ptr<Entry[]> slots;
  };
  bool grow(bool keepOutgrown, std::size_t size);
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

}  // namespace vdz::registry::portable
