// A tree built from a whole file's merges (see tree_builder.h).
#include "registry/portable/tree_builder.h"

#include <algorithm>
#include <limits>

#include "registry/portable/key_path.h"
#include "registry/portable/probe_table.h"
#include "registry/portable/roots.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

constexpr std::size_t kKeptScratch = std::size_t{1} << 20;

// A key's children in name order. Files list keys mostly in order, or as a
// few sorted runs (names numbered without padding: k0000..k9999, then
// k10000..): a few runs are merged, in time linear in the children, and
// anything else sorted.
template <class Less>
void sortChildren(std::vector<std::unique_ptr<Node>>* kids, Less less) {
  constexpr std::size_t kMostBreaks = 16;  // between 17 runs
  std::vector<std::size_t> ends;
  for (std::size_t i = 1; i < kids->size(); ++i) {
    if (less((*kids)[i], (*kids)[i - 1])) {
      if (ends.size() == kMostBreaks) {
        std::sort(kids->begin(), kids->end(), less);
        return;
      }
      ends.push_back(i);
    }
  }
  ends.push_back(kids->size());
  for (std::size_t r = 0; r + 1 < ends.size(); ++r) {
    std::inplace_merge(kids->begin(), kids->begin() + static_cast<std::ptrdiff_t>(ends[r]),
                       kids->begin() + static_cast<std::ptrdiff_t>(ends[r + 1]), less);
  }
}

}  // namespace

TreeBuilder::TreeBuilder(std::size_t budgetBytes, ValueSpill* spill)
    : tree_(std::make_unique<Tree>()), spill_(spill), slots_(1024, Slot{0, nullptr}), budget_(budgetBytes) {
  // The keys every tree starts with (the views') are found like loaded ones.
  walkKeys(tree_->tops(), [this](Node* n) -> const auto& {
    for (const auto& child : n->children_) {
      insert(child.get(), mix(n, hashFolded(child->name)));
    }
    return n->children_;
  });
}

TreeBuilder::~TreeBuilder() = default;

// The parent's address goes into the hash, so equal names under different parents get different
// hashes. This works because nodes are heap allocated and keep their address when children_ grows.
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
    // The stored hash is compared first as a cheap filter. Two keys may still share it, so parent
    // and folded name decide.
    return s.hash == hash && node->parent == parent && equalFolded(node->name, name);
  });
}

void TreeBuilder::insert(Node* node, std::uint64_t hash) {
  // At most half the slots are filled: with 1024, the 513th node makes 1026 > 1024 and grows the
  // table first.
  if ((filled_ + 1) * 2 > slots_.size()) {
    grow();
  }
  slots_[ProbeTable<Slots>(slots_.data(), slots_.size() - 1).vacant(hash)] = Slot{hash, node};
  ++filled_;
}

void TreeBuilder::forget(const Node* node, std::uint64_t hash) {
  const ProbeTable<Slots> probes(slots_.data(), slots_.size() - 1);
  if (probes.remove(hash, [node](const Slot& s) { return s.node == node; })) {
    --filled_;
  }
}

void TreeBuilder::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  std::size_t size = 1024;
  // Four slots per node leave the table a quarter full, so the insert() calls below cannot grow it
  // again: 512 nodes go into 2048 slots.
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
  if (!settle()) {
    return false;
  }
  Node* node = tree_->root(root);
  current_ = nullptr;
  std::size_t k = 0;
  if (remove) {
    lastRoot_ = -1;  // it may take keys the last path holds
    lastPath_.clear();
  } else {
    k = cachedPrefix(root, names, &node);
    lastRoot_ = root;
  }
  for (; k < names.size(); ++k) {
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
      spent_ += child->ownBytes() + 2 * sizeof(Slot) + sizeof(void*);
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
    if (!remove) {
      lastPath_.push_back(node);
    }
  }
  if (!remove) {
    current_ = node;
  }
  return true;
}

// How many of names the last key line's path holds from its start, *node
// the last of them (else left as given): those are not looked up again.
// lastPath_ is cut to them.
std::size_t TreeBuilder::cachedPrefix(int root, const std::vector<std::string_view>& names, Node** node) {
  std::size_t k = 0;
  if (root == lastRoot_) {
    for (; k < names.size() && k < lastPath_.size(); ++k) {
      if (!equalFolded(lastPath_[k]->name, names[k])) {
        break;
      }
      *node = lastPath_[k];
    }
  }
  lastPath_.resize(k);
  return k;
}

// The current key's values into open_: those it already holds (met again;
// spilled, they are read back) go first, so that what follows has the last
// word.
bool TreeBuilder::open() {
  opened_ = true;
  std::unique_ptr<ValueTable> taken;
  if (current_->imageKey_ != 0 && !current_->values_) {
    ValueSpill::Block& block = blocks_[current_->imageKey_ - 1];
    if (block.count != 0) {
      taken = spill_->take(block);
      if (!taken) {
        return false;
      }
      block = ValueSpill::Block{};
    }
  }
  const ValueTable* held = taken ? taken.get() : current_->values_.get();
  if (held == nullptr) {
    spent_ += sizeof(ValueTable);
    return true;
  }
  for (std::uint32_t i = 0; i < held->count(); ++i) {
    const ValueRef v = held->at(i);
    if (!open_.append(v.name, v.type, v.data, v.size, false)) {
      return false;
    }
  }
  current_->values_.reset();
  return true;
}

// The current key's values merged and packed: into the spill the first
// time, else into a table of the key's own.
bool TreeBuilder::settle() {
  if (!opened_) {
    return true;
  }
  opened_ = false;
  block_.clear();
  const std::uint32_t count = open_.appendFinal(&block_);
  open_.clear();
  bool kept = true;
  if (count != 0 && spill_ != nullptr && current_->imageKey_ == 0) {
    kept = spill(current_, count);
  } else if (count != 0) {
    current_->values_ = ValueTable::fromFinal(block_, count);
  }
  if (block_.capacity() > kKeptScratch) {
    block_ = std::string();  // one big key's room is not held for the rest of the file
    open_ = ValueTable();
  }
  return kept;
}

// block_'s count records into the spill, as node's.
bool TreeBuilder::spill(Node* node, std::uint32_t count) {
  ValueSpill::Block at;
  if (!spill_->put(block_, count, &at)) {
    return false;
  }
  if (node->imageKey_ == 0) {
    blocks_.push_back(at);
    node->imageKey_ = static_cast<std::uint32_t>(blocks_.size());
  } else {
    blocks_[node->imageKey_ - 1] = at;  // what it had there was taken back
  }
  return true;
}

const ValueSpill::Block* TreeBuilder::spilled(const Node* node) const {
  if (spill_ == nullptr || node->imageKey_ == 0) {
    return nullptr;
  }
  const ValueSpill::Block& block = blocks_[node->imageKey_ - 1];
  return block.count != 0 ? &block : nullptr;
}

bool TreeBuilder::value(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                        std::size_t size, bool remove) {
  if (current_ == nullptr) {
    return true;
  }
  if (!opened_ && !open()) {
    return false;
  }
  spent_ += 14 + name.size() + size;
  if (spent_ > budget_ || size > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  return open_.append(name, type, data, static_cast<std::uint32_t>(size), remove);
}

// Null when the spill failed: the tree would not be whole.
std::unique_ptr<Tree> TreeBuilder::finish() {
  if (!settle()) {
    return nullptr;
  }
  const std::size_t keys = filled_;
  slots_.clear();
  slots_.shrink_to_fit();
  // The path index is made anew, parents before children, as keys are sorted.
  // A tree only for its image needs none, nor its keys' child indexes.
  const bool indexed = spill_ == nullptr;
  tree_->paths_.clear();
  if (indexed) {
    tree_->paths_.reserve(keys, false);
  }
  tree_->pathsWhole_.store(indexed, std::memory_order_relaxed);
  const auto byName = [](const std::unique_ptr<Node>& a, const std::unique_ptr<Node>& b) {
    return compareFolded(a->name, b->name) < 0;
  };
  bool whole = true;
  walkKeys(tree_->tops(), [&](Node* n) -> const auto& {
    auto& kids = n->children_;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [](const std::unique_ptr<Node>& c) { return c->deleted; }),
               kids.end());
    sortChildren(&kids, byName);
    kids.shrink_to_fit();
    if (indexed) {
      n->indexChildren();
      for (auto& child : kids) {
        tree_->indexKey(child.get());
      }
    } else if (n->values_ && whole) {
      // Met again, kept since: spilled with the rest.
      block_.clear();
      n->values_->appendBlock(&block_);
      whole = spill(n, n->values_->count());
      n->values_.reset();
    }
    return kids;
  });
  if (!whole) {
    return nullptr;
  }
  current_ = nullptr;
  tree_->ensureViews();
  return std::move(tree_);
}

}  // namespace vdz::registry::portable
