// One key's children by their folded names' hash: a lookup among many
// children costs one hash and about one compare.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vdz::registry::portable {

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
  // Where the next lookup is likely to be among the sorted children: a walk
  // opens them one after another, and a guess that holds costs one compare,
  // not a probe into a table too big to stay in cache. Only a guess: threads
  // may overwrite each other's.
  std::uint32_t guess() const { return guess_.load(std::memory_order_relaxed); }
  void guessNext(std::uint32_t at) const { guess_.store(at, std::memory_order_relaxed); }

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
  mutable std::atomic<std::uint32_t> guess_{0};
};

}  // namespace vdz::registry::portable
