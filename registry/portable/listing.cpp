// What a key lists (see listing.h).
#include "registry/portable/listing.h"

#include <algorithm>

#include "registry/portable/context.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {

// A place in two lists walked as one.
struct MergePos {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

namespace {

// Walks two lists sorted by folded name as one, from *pos: a name both hold
// once, from the first. visit(fromFirst, index) returns false to stop; *pos
// is then just past what it visited.
template <class NameA, class NameB, class Visit>
void walkMerged(std::uint32_t countA, NameA nameA, std::uint32_t countB, NameB nameB, MergePos* pos,
                Visit&& visit) {
  std::uint32_t& a = pos->a;
  std::uint32_t& b = pos->b;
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

// Where this thread's last merged listing stopped, so that asking for the
// next index of the same listing resumes there: listing n names costs n
// steps, not n * n / 2. Keys are compared by address and sizes alone; a key
// changed meanwhile may then list a name twice or skip one, as an
// enumeration during changes may on Windows, and never reads out of bounds.
struct Resume {
  const Node* first = nullptr;
  const Node* second = nullptr;
  bool values = false;
  std::uint32_t countFirst = 0;
  std::uint32_t countSecond = 0;
  std::uint32_t next = 0;  // the index pos leads to
  MergePos pos;
};
thread_local Resume tResume;

std::uint32_t childCount(const Node* node) {
  return node != nullptr ? static_cast<std::uint32_t>(node->childCount()) : 0;
}

std::uint32_t valueCountOf(const Node* node) { return node != nullptr ? node->valueCount() : 0; }

}  // namespace

Status Listing::open(Key key, KeyRef* ref) {
  RegistryContext& c = context();
  std::string path;
  if (!c.classesPath(key, *ref->store, ref->node, ref->view, &path)) {
    first_ = ref->node;
    hive_ = c.hiveBelow(*ref->store, ref->node);
    return kSuccess;
  }
  ref->lock = std::shared_lock<RwLock>();
  Store& user = c.userStore();
  Store& machine = c.machineStore();
  user.refreshIfStale();
  machine.refreshIfStale();
  userLock_ = std::shared_lock<RwLock>(user.treeLock);
  machineLock_ = std::shared_lock<RwLock>(machine.treeLock);
  merged_ = true;
  Node* userKey = nullptr;
  Node* machineKey = nullptr;
  c.classesKeys(path, &userKey, &machineKey);
  first_ = userKey;
  second_ = machineKey;
  return first_ != nullptr || second_ != nullptr ? kSuccess : kKeyDeleted;
}

template <class Visit>
void Listing::walkSubkeys(MergePos* pos, Visit&& visit) const {
  const auto name = [](const Node* node) {
    return [node](std::uint32_t i) { return std::string_view(node->children()[i]->name); };
  };
  walkMerged(childCount(first_), name(first_), childCount(second_), name(second_), pos,
             [&](bool fromFirst, std::uint32_t i) { return visit(fromFirst ? first_ : second_, i); });
}

template <class Visit>
void Listing::walkValues(MergePos* pos, Visit&& visit) const {
  const auto name = [](const Node* node) {
    return [node](std::uint32_t i) { return node->values()->at(i).name; };
  };
  walkMerged(valueCountOf(first_), name(first_), valueCountOf(second_), name(second_), pos,
             [&](bool fromFirst, std::uint32_t i) { return visit(fromFirst ? first_ : second_, i); });
}

bool Listing::pick(bool values, std::uint32_t index, const Node** node, std::uint32_t* at) const {
  Resume& r = tResume;
  const std::uint32_t countFirst = values ? valueCountOf(first_) : childCount(first_);
  const std::uint32_t countSecond = values ? valueCountOf(second_) : childCount(second_);
  MergePos pos;
  std::uint32_t next = 0;
  if (r.first == first_ && r.second == second_ && r.values == values && r.countFirst == countFirst &&
      r.countSecond == countSecond && r.next == index && r.pos.a <= countFirst && r.pos.b <= countSecond) {
    pos = r.pos;
    next = index;
  }
  bool found = false;
  const auto visit = [&](const Node* from, std::uint32_t i) {
    if (next++ != index) {
      return true;
    }
    *node = from;
    *at = i;
    found = true;
    return false;
  };
  if (values) {
    walkValues(&pos, visit);
  } else {
    walkSubkeys(&pos, visit);
  }
  r = found ? Resume{first_, second_, values, countFirst, countSecond, index + 1, pos} : Resume{};
  return found;
}

std::uint32_t Listing::subkeyCount() const {
  if (!merged_) {
    return childCount(first_) + (hive_ != nullptr ? 1 : 0);
  }
  std::uint32_t count = 0;
  MergePos pos;
  walkSubkeys(&pos, [&](const Node*, std::uint32_t) { return ++count != 0; });
  return count;
}

const std::string* Listing::subkey(std::uint32_t index) const {
  if (!merged_) {
    // Below HKEY_USERS the user's hive comes after the machine's keys.
    const std::uint32_t own = childCount(first_);
    return index < own ? &first_->children()[index]->name : index == own ? hive_ : nullptr;
  }
  const Node* node = nullptr;
  std::uint32_t at = 0;
  return pick(false, index, &node, &at) ? &node->children()[at]->name : nullptr;
}

std::size_t Listing::longestSubkey() const {
  std::size_t longest = hive_ != nullptr ? hive_->size() : 0;
  MergePos pos;
  walkSubkeys(&pos, [&](const Node* node, std::uint32_t i) {
    longest = std::max(longest, node->children()[i]->name.size());
    return true;
  });
  return longest;
}

std::uint32_t Listing::valueCount() const {
  if (!merged_) {
    return valueCountOf(first_);
  }
  std::uint32_t count = 0;
  MergePos pos;
  walkValues(&pos, [&](const Node*, std::uint32_t) { return ++count != 0; });
  return count;
}

bool Listing::value(std::uint32_t index, ValueRef* out) const {
  if (!merged_) {
    const ValueTable* values = first_ != nullptr ? first_->valuesPassing() : nullptr;
    if (values == nullptr || index >= values->count()) {
      return false;
    }
    *out = values->at(index);
    return true;
  }
  const Node* node = nullptr;
  std::uint32_t at = 0;
  if (!pick(true, index, &node, &at)) {
    return false;
  }
  *out = node->values()->at(at);
  return true;
}

bool Listing::find(std::string_view name, ValueRef* out) const {
  for (const Node* node : {first_, second_}) {
    if (node != nullptr && node->values() != nullptr && node->values()->find(name, out)) {
      return true;
    }
  }
  return false;
}

void Listing::forEachMergedValue(const std::function<void(const ValueRef&)>& f) const {
  MergePos pos;
  walkValues(&pos, [&](const Node* node, std::uint32_t i) {
    f(node->values()->at(i));
    return true;
  });
}

}  // namespace vdz::registry::portable
