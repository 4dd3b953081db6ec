// A key of the tree in memory (Node) and the image it may still be loading
// from (KeySource): what the child and path indexes read of a key, below
// them. Node's behaviour (loading from the image, indexing what it loads)
// is the tree's, defined in tree.cpp with Tree, which it needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/rw_lock.h"
#include "registry/portable/value_table.h"

namespace vdz::registry::portable {

class ChildIndex;
class Tree;
struct Node;

// Whether a key is the one a view names (it cannot be deleted, as a root cannot).
bool isViewKey(const Node* node);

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
  // The records first .. first + count - 1, in order, each checked as
  // record() checks it: a key's children, which a source may read together.
  virtual void records(std::uint32_t first, std::uint32_t count,
                       const std::function<void(std::uint32_t, Record&)>& each) const = 0;
  // name: the key's own, as its record gave it when the key was made (a
  // source may check the record against it rather than read it again).
  // lookups: false for a table that will only be listed in order (a walk),
  // which needs no hash of its names.
  virtual std::unique_ptr<ValueTable> values(std::uint32_t index, std::string_view name,
                                             bool lookups) const = 0;  // null: none
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // This source among every one the process made: a freed source's address
  // may come back, its id never does.
  std::uint64_t id() const { return id_; }

 protected:
  [[noreturn]] void fail() const;
  // Called by the source's own constructor (a call in this class's would
  // make every object file that builds one emit this class's table).
  void takeId();

 private:
  friend struct Node;
  friend class Tree;
  // Shared to look among the keys loaded and in the image, exclusive to load
  // one: readers that find keys already loaded write nothing shared.
  mutable RwLock lock_;
  mutable std::atomic<bool> broken_{false};
  Tree* tree_ = nullptr;
  std::uint64_t id_ = 0;
};

struct Node {
  std::string name;
  Node* parent = nullptr;
  // Its hash in the path index (see PathIndex); a top-level key's seeds those below it.
  std::uint64_t pathHash = 0;
  // Its top-level key, and the bytes of its path below it (its names and
  // its parents', one backslash between them): what the path index holds it
  // by, the path itself read off the parents (unset once the index is no
  // longer whole). Names and parents never change once a key is made.
  const Node* top = nullptr;
  std::uint32_t pathBytes = 0;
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
  // The values for a reading that keeps nothing (an enumeration): values()
  // once loaded; while still in the image, read into this thread's own
  // table, which the key does not keep and the next call on the same key
  // reuses, so that a walk over a big store holds one key's values at a
  // time, not every key's. Valid until this thread's next call.
  const ValueTable* valuesPassing() const;
  // Loads just that child when the rest are still in the image.
  Node* findChild(std::string_view childName) const;
  // children().size(), without loading them.
  std::size_t childCount() const;
  // What the node itself takes (its children and values not counted).
  std::size_t ownBytes() const { return sizeof(Node) + (name.size() > 15 ? name.capacity() + 1 : 0) + 16; }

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
  // Its record in source_; in a tree a builder spills, its block + 1 there
  // (0: none; see TreeBuilder).
  std::uint32_t imageKey_ = 0;
  mutable std::atomic<std::uint8_t> pending_{0};
};

// Every value read asks this: inline, the image only while still pending.
inline const ValueTable* Node::values() const {
  return pending(kValuesPending) ? loadValues() : values_.get();
}

// Visits the keys in stack and every key below them, parents before
// children, with a stack of its own (no recursion): visit(node) answers the
// children to go on with, as they stand after whatever it did.
template <class N, class Visit>
void walkKeys(std::vector<N*> stack, Visit&& visit) {
  while (!stack.empty()) {
    N* n = stack.back();
    stack.pop_back();
    for (const auto& child : visit(n)) {
      stack.push_back(child.get());
    }
  }
}

}  // namespace vdz::registry::portable
