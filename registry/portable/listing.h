// What a key lists to RegEnumKeyEx, RegEnumValue and RegQueryInfoKey: its
// own subkeys and values; below HKEY_USERS the user's hive too; and for a
// key seen through HKEY_CLASSES_ROOT with two stores, the user's classes key
// and the machine's of the same path merged, each name once, the user's over
// the machine's, in the order both trees keep (by folded name).
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "registry/portable/resolve.h"
#include "registry/portable/tree.h"

namespace vdz::registry::portable {

struct MergePos;

class Listing {
 public:
  // From a key resolve found. A merged key gives up ref's lock for both
  // stores', the user's taken first as every holder of both takes them:
  // kKeyDeleted when neither holds the key any more.
  Status open(Key key, KeyRef* ref);
  // Whether it lists two keys (a key seen through HKEY_CLASSES_ROOT).
  bool merged() const { return merged_; }

  std::uint32_t subkeyCount() const;
  // Null past the end.
  const std::string* subkey(std::uint32_t index) const;
  std::size_t longestSubkey() const;

  std::uint32_t valueCount() const;
  bool value(std::uint32_t index, ValueRef* out) const;
  // Each value listed, in order; a key's own without a call per value.
  template <class Visit>
  void forEachValue(Visit&& visit) const {
    if (merged_) {
      forEachMergedValue(visit);
      return;
    }
    const ValueTable* table = first_->values();
    const std::uint32_t count = table != nullptr ? table->count() : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      visit(table->at(i));
    }
  }
  // The value of that name it lists (the user's first in a merge).
  bool find(std::string_view name, ValueRef* out) const;

 private:
  // Visit the subkeys or values listed, in order from *pos, as (key, index
  // in it); visit returns false to stop.
  template <class Visit>
  void walkSubkeys(MergePos* pos, Visit&& visit) const;
  template <class Visit>
  void walkValues(MergePos* pos, Visit&& visit) const;
  void forEachMergedValue(const std::function<void(const ValueRef&)>& f) const;
  // The index-th subkey or value of a merge, as (key, index in it).
  bool pick(bool values, std::uint32_t index, const Node** node, std::uint32_t* at) const;

  const Node* first_ = nullptr;   // the key; in a merge the user's (or null)
  const Node* second_ = nullptr;  // in a merge the machine's (or null)
  bool merged_ = false;
  const std::string* hive_ = nullptr;
  std::shared_lock<RwLock> userLock_;
  std::shared_lock<RwLock> machineLock_;
};

}  // namespace vdz::registry::portable
