// The registry in memory: Tree, which owns the keys (node.h), makes the
// roots and keeps the path index whole through its edits. tree.cpp also
// defines Node's own behaviour: a node that loads a child from the image
// indexes it in its tree, and the tree edits nodes' children, so neither is
// whole without the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/child_index.h"
#include "registry/portable/key_path.h"
#include "registry/portable/node.h"
#include "registry/portable/path_index.h"
#include "registry/portable/roots.h"
#include "registry/portable/rw_lock.h"
#include "registry/portable/value_table.h"
#include "registry/registry.h"

namespace vdz::registry::portable {

// Whether node's subtree holds anything a store of its own wrote, beyond the
// keys every tree has for the views.
bool holdsData(const Node* node);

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
  // HKEY_CURRENT_CONFIG are views, as Wine has them, of viewPath()'s keys
  // under HKEY_LOCAL_MACHINE, which the tree always holds.
  Node* root(int index) const { return views_[static_cast<std::size_t>(index)]; }
  // The five top-level keys themselves (those of the two views stay empty).
  Node* top(int index) const { return roots_[static_cast<std::size_t>(index)].get(); }
  std::vector<Node*> tops() const;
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
  void reserveIndex(std::size_t keys);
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

}  // namespace vdz::registry::portable
