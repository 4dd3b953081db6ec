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
  bool open();
  void settle();

  std::unique_ptr<Tree> tree_;
  Node* current_ = nullptr;
  // The current key's values as they come, one table reused for every key:
  // settled into the key's own table, packed tight, once the file moves on.
  ValueTable open_;
  bool opened_ = false;  // open_ holds the current key's values
  std::string block_;
  std::vector<Slot> slots_;
  std::size_t filled_ = 0;
  std::size_t budget_;
  std::size_t spent_ = 0;
};

}  // namespace vdz::registry::portable
