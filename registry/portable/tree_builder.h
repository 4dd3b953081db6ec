// A tree built from a whole file's merges, fast on big unsorted input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/tree.h"

namespace vdz::registry::portable {

// Where a builder puts each key's values once the file has moved on from
// the key, so that the tree it builds holds none of them: the value blocks
// of the image being made (image::Draft).
class ValueSpill {
 public:
  struct Block {
    std::uint64_t offset = 0;  // in the spill's values
    std::uint32_t bytes = 0;
    std::uint32_t count = 0;
    std::uint64_t checksum = 0;
  };
  virtual ~ValueSpill() = default;
  // count records as ValueTable::appendBlock writes them; false when they
  // could not be put.
  virtual bool put(const std::string& records, std::uint32_t count, Block* at) = 0;
  // A block put before, read back; null when it cannot be.
  virtual std::unique_ptr<ValueTable> take(const Block& at) = 0;
};

// Builds a tree from a whole file's merges, fast on big unsorted input: new
// keys are found through a hash table and sorted once at the end. With a
// spill, each key's values go there, and the tree finished is one only to
// write the image from (no values, no indexes): spilled() says where each
// key's values are.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t budgetBytes, ValueSpill* spill = nullptr);
  ~TreeBuilder();
  // False when the tree would outgrow its budget, or the spill failed.
  bool key(int root, const std::vector<std::string_view>& names, bool remove);
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove);
  std::unique_ptr<Tree> finish();
  // A key's values in the spill; null for none.
  const ValueSpill::Block* spilled(const Node* node) const;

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
  std::size_t cachedPrefix(int root, const std::vector<std::string_view>& names, Node** node);
  bool open();
  bool settle();
  bool spill(Node* node, std::uint32_t count);

  std::unique_ptr<Tree> tree_;
  Node* current_ = nullptr;
  // The keys along the last key line's path, under root lastRoot_ (-1:
  // none, as after a removal): the next line mostly names all but the last
  // of them again.
  int lastRoot_ = -1;
  std::vector<Node*> lastPath_;
  // The current key's values as they come, one table reused for every key:
  // settled into the key's own table, packed tight, once the file moves on.
  ValueTable open_;
  bool opened_ = false;  // open_ holds the current key's values
  std::string block_;
  // A spilled key's block is blocks_[node->imageKey_ - 1]. A key met again
  // takes its values back and keeps them until finish(), which puts them
  // again there: each key's values are spilled twice at most.
  ValueSpill* spill_;
  std::vector<ValueSpill::Block> blocks_;
  std::vector<Slot> slots_;
  std::size_t filled_ = 0;
  std::size_t budget_;
  std::size_t spent_ = 0;
};

}  // namespace vdz::registry::portable
