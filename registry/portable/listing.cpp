// What a key lists (see listing.h).
#include "registry/portable/listing.h"

#include <algorithm>

#include "registry/portable/handles.h"
#include "registry/portable/layout.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

// Walks two lists sorted by folded name as one: a name both hold once, from
// the first. visit(fromFirst, index) returns false to stop.
template <class NameA, class NameB, class Visit>
void walkMerged(std::uint32_t countA, NameA nameA, std::uint32_t countB, NameB nameB, Visit&& visit) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  while (a < countA || b < countB) {
    const int order = a == countA ? 1 : b == countB ? -1 : compareFolded(nameA(a), nameB(b));
    if (order <= 0) {
      b += order == 0 ? 1 : 0;
      if (!visit(true, a++)) {
        return;
      }
    } else if (!visit(false, b++)) {
      return;
    }
  }
}

std::uint32_t childCount(const Node* node) {
  return node != nullptr ? static_cast<std::uint32_t>(node->children.size()) : 0;
}

std::uint32_t valueCountOf(const Node* node) { return node != nullptr ? node->valueCount() : 0; }

// Whether key is seen through HKEY_CLASSES_ROOT with two stores, and then
// the path below the classes key; the tree lock of ref's store held.
bool mergedPath(Key key, const KeyRef& ref, std::string* path) {
  if (oneStore()) {
    return false;
  }
  if (rootIndexOfHandle(key) == 0) {
    path->clear();
    return true;
  }
  return (ref.rights & kThroughClasses) != 0 && classesPathOf(*ref.store, ref.node, path);
}

}  // namespace

Status Listing::open(Key key, KeyRef* ref) {
  std::string path;
  if (!mergedPath(key, *ref, &path)) {
    first_ = ref->node;
    hive_ = hiveBelow(*ref->store, ref->node);
    return kSuccess;
  }
  ref->lock = std::shared_lock<RwLock>();
  Store& user = userStore();
  Store& machine = machineStore();
  user.refreshIfStale();
  machine.refreshIfStale();
  userLock_ = std::shared_lock<RwLock>(user.treeLock);
  machineLock_ = std::shared_lock<RwLock>(machine.treeLock);
  merged_ = true;
  // A store that does not load lists nothing here, as lookups skip it.
  if (user.errorStatus() == 0) {
    Node* classes = userClassesKey(user);
    first_ = classes != nullptr ? user.tree()->findPath(classes, path) : nullptr;
  }
  if (machine.errorStatus() == 0) {
    second_ = machine.tree()->findPath(machine.tree()->root(0), path);
  }
  return first_ != nullptr || second_ != nullptr ? kSuccess : kKeyDeleted;
}

template <class Visit>
void Listing::walkSubkeys(Visit&& visit) const {
  const auto name = [](const Node* node) {
    return [node](std::uint32_t i) { return std::string_view(node->children[i]->name); };
  };
  walkMerged(childCount(first_), name(first_), childCount(second_), name(second_),
             [&](bool fromFirst, std::uint32_t i) { return visit(fromFirst ? first_ : second_, i); });
}

template <class Visit>
void Listing::walkValues(Visit&& visit) const {
  const auto name = [](const Node* node) {
    return [node](std::uint32_t i) { return node->values->at(i).name; };
  };
  walkMerged(valueCountOf(first_), name(first_), valueCountOf(second_), name(second_),
             [&](bool fromFirst, std::uint32_t i) { return visit(fromFirst ? first_ : second_, i); });
}

std::uint32_t Listing::subkeyCount() const {
  if (!merged_) {
    return childCount(first_) + (hive_ != nullptr ? 1 : 0);
  }
  std::uint32_t count = 0;
  walkSubkeys([&](const Node*, std::uint32_t) { return ++count != 0; });
  return count;
}

const std::string* Listing::subkey(std::uint32_t index) const {
  if (!merged_) {
    // Below HKEY_USERS the user's hive comes after the machine's keys.
    const std::uint32_t own = childCount(first_);
    return index < own ? &first_->children[index]->name : index == own ? hive_ : nullptr;
  }
  const std::string* found = nullptr;
  walkSubkeys([&](const Node* node, std::uint32_t i) {
    if (index-- != 0) {
      return true;
    }
    found = &node->children[i]->name;
    return false;
  });
  return found;
}

std::size_t Listing::longestSubkey() const {
  std::size_t longest = hive_ != nullptr ? hive_->size() : 0;
  walkSubkeys([&](const Node* node, std::uint32_t i) {
    longest = std::max(longest, node->children[i]->name.size());
    return true;
  });
  return longest;
}

std::uint32_t Listing::valueCount() const {
  if (!merged_) {
    return valueCountOf(first_);
  }
  std::uint32_t count = 0;
  walkValues([&](const Node*, std::uint32_t) { return ++count != 0; });
  return count;
}

bool Listing::value(std::uint32_t index, ValueRef* out) const {
  if (!merged_) {
    if (index >= valueCountOf(first_)) {
      return false;
    }
    *out = first_->values->at(index);
    return true;
  }
  bool found = false;
  walkValues([&](const Node* node, std::uint32_t i) {
    if (index-- != 0) {
      return true;
    }
    *out = node->values->at(i);
    found = true;
    return false;
  });
  return found;
}

bool Listing::find(std::string_view name, ValueRef* out) const {
  for (const Node* node : {first_, second_}) {
    if (node != nullptr && node->values && node->values->find(name, out)) {
      return true;
    }
  }
  return false;
}

void Listing::forEachValue(const std::function<void(const ValueRef&)>& f) const {
  walkValues([&](const Node* node, std::uint32_t i) {
    f(node->values->at(i));
    return true;
  });
}

}  // namespace vdz::registry::portable
