// The registry.h calls over the portable store. Each takes the same steps:
// check its arguments, resolve its handle to the key (resolve.h, where it
// catches up with the file), act, answer. Writes go through the store's one
// write path (store_file.h).
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/context.h"
#include "registry/portable/listing.h"
#include "registry/portable/resolve.h"
#include "registry/portable/store_file.h"
#include "registry/portable/text.h"
#include "registry/registry.h"

namespace vdz::registry {
namespace portable {
namespace {

// Access bits that ask for any kind of write, and those that allow setValue.
constexpr std::uint32_t kWriteBits = 0x00000002 | 0x00000004 | 0x00000020 |  // set value, create sub key, link
                                     0x00010000 | 0x00040000 | 0x00080000 |  // DELETE, WRITE_DAC, WRITE_OWNER
                                     0x40000000 | 0x10000000;                // GENERIC_WRITE, GENERIC_ALL
constexpr std::uint32_t kSetValueBits = 0x00000002 | 0x40000000 | 0x10000000;
// KEY_QUERY_VALUE, GENERIC_READ, GENERIC_EXECUTE (KEY_READ), GENERIC_ALL.
constexpr std::uint32_t kQueryValueBits = 0x00000001 | 0x80000000 | 0x20000000 | 0x10000000;
// KEY_ENUMERATE_SUB_KEYS, GENERIC_READ, GENERIC_EXECUTE, GENERIC_ALL.
constexpr std::uint32_t kEnumerateBits = 0x00000008 | 0x80000000 | 0x20000000 | 0x10000000;
constexpr std::uint32_t kMaximumAllowed = 0x02000000;


// The rights a handle opened with `access` gets.
std::uint8_t rightsOf(std::uint32_t access, bool mayWrite) {
  const bool maximum = (access & kMaximumAllowed) != 0;
  std::uint8_t rights = 0;
  if ((access & kSetValueBits) != 0 || (maximum && mayWrite)) {
    rights |= kMaySet;
  }
  if ((access & kQueryValueBits) != 0 || maximum) {
    rights |= kMayQuery;
  }
  if ((access & kEnumerateBits) != 0 || maximum) {
    rights |= kMayEnumerate;
  }
  return rights;
}

// Whether this access may be granted: asking for any write needs a writable store.
bool allowed(Store& s, std::uint32_t access, bool* mayWrite) {
  const bool wantWrite = (access & kWriteBits) != 0;
  *mayWrite = (wantWrite || (access & kMaximumAllowed) != 0) && s.writable();
  return !wantWrite || *mayWrite;
}

bool isStringType(std::uint32_t type) {
  return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

// The most a value's data may take, as RegQueryInfoKeyA tells it: text as
// the registry keeps it (UTF-16) or as it is handed out, whichever is larger,
// so that a buffer of that size always holds it.
std::uint32_t reportedSize(const ValueRef& v) {
  if (!isStringType(v.type)) {
    return v.size;
  }
  const std::size_t wide =
      2 * utf16Length(std::string_view(reinterpret_cast<const char*>(v.data), v.size));
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(wide, v.size), 0xFFFFFFFFu));
}

// Hands out a value's type and data as RegQueryValueExA does: size in, the
// size needed out; text that does not end in a NUL gets one after it when the
// buffer has room (not counted in the size).
Status copyValue(const ValueRef& v, std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
  const std::uint64_t total = v.size;
  // Read before the type is written: a caller may pass one variable for both.
  const std::uint32_t room = size != nullptr ? *size : 0;
  if (type != nullptr) {
    *type = v.type;
  }
  if (data != nullptr) {
    if (room < total) {
      *size = static_cast<std::uint32_t>(total);
      return kMoreData;
    }
    if (v.size != 0) {
      std::memcpy(data, v.data, v.size);
    }
    if (room > total && isStringType(v.type) &&
        (v.size == 0 || v.data[v.size - 1] != 0)) {
      data[v.size] = 0;
    }
  }
  if (size != nullptr) {
    *size = static_cast<std::uint32_t>(total);
  }
  return kSuccess;
}

// A key name the store can hold: within Windows' 255 characters, on one line
// of the file.
bool validKeyName(std::string_view name) {
  return utf16Length(name) <= kMaxKeyNameLength && name.find_first_of("\r\n") == std::string_view::npos;
}

std::size_t depthOf(const Node* node) {
  std::size_t depth = 0;
  for (; node->parent != nullptr; node = node->parent) {
    ++depth;
  }
  return depth;
}

// Keys the calls never delete: the roots and the keys the views show.
bool isFixedKey(const Node* node) { return node->parent == nullptr || isViewKey(node); }

bool validValueName(std::string_view name) {
  // A line break would split the value's line in the file.
  return utf16Length(name) <= kMaxValueNameLength && name.find_first_of("\r\n") == std::string_view::npos;
}

// What key lists, for a call that needs its handle's right `need`: ref and
// list live in the caller, which the listing's locks outlive.
Status listingFor(Key key, std::uint8_t need, KeyRef* ref, Listing* list) {
  const Status st = resolveFor(key, need, ref);
  if (st != kSuccess) {
    return st;
  }
  return list->open(key, ref) == kSuccess ? kSuccess : kKeyDeleted;
}

// A write call: this thread's write failure is cleared first, so one that
// fails on its arguments or handle leaves none behind.
template <class F>
Status guardedWrite(F&& f) noexcept {
  clearWriteFailure();
  return guarded(std::forward<F>(f));
}

// What a deletion writes, from the key it acts on and its handle's rights.
using DeletionLines = std::function<Status(Node* node, std::uint8_t rights, std::string* lines)>;

// A deletion of the key key and subKey name, in the store s serving them.
// It is tried first on the key resolve finds, so that what the handle and
// names decide fails without file work, then again under the file lock,
// where it is written. A store this process may not write answers
// kAccessDenied, as Windows does for a key the caller may not change.
Status deleteIn(Store& store, Key key, const char* subKey, const DeletionLines& lines) {
  Store* s = nullptr;
  {
    KeyRef ref;
    Status st = resolveIn(store, key, subKey, &ref);
    if (st == kSuccess) {
      std::string unused;
      st = lines(ref.node, ref.rights, &unused);
    }
    if (st != kSuccess) {
      return st;
    }
    s = ref.store;
  }
  if (!s->writable()) {
    return kAccessDenied;
  }
  const auto compose = [&](std::string* out) -> Status {
    Node* node = nullptr;
    std::uint8_t rights = 0;
    const Status st = findKey(*s, key, subKey, &node, &rights);
    return st != kSuccess ? st : lines(node, rights, out);
  };
  return s->edit(compose, [] { return kSuccess; });
}

// A deletion of a key: through HKEY_CLASSES_ROOT, in the store of the key
// the view shows (the user's where the user holds it, else the machine's).
Status deleteWith(Key key, const char* subKey, const DeletionLines& lines) {
  std::string classesPath;
  RegistryContext& c = context();
  c.fromClassesRoot(&key, &subKey, &classesPath);
  return deleteIn(c.storeFor(key, subKey), key, subKey, lines);
}

}  // namespace
}  // namespace portable

using portable::Node;

Status openKey(Key parent, const char* subKey, std::uint32_t access, Key* result) {
  return portable::guarded([&]() -> Status {
    if (result == nullptr) {
      return kInvalidParameter;
    }
    // As Windows: a null parent leaves the result alone, other failures null it.
    if (parent == nullptr) {
      return kInvalidHandle;
    }
    *result = nullptr;
    std::string classesPath;
    portable::RegistryContext& c = portable::context();
    c.fromClassesRoot(&parent, &subKey, &classesPath);
    portable::Store& store = c.storeFor(parent, subKey);
    bool mayWrite = false;
    const bool granted = portable::allowed(store, access, &mayWrite);
    portable::KeyRef ref;
    const Status st = portable::resolveIn(store, parent, subKey, &ref);
    if (st != kSuccess) {
      return st;
    }
    if (!granted) {
      return kAccessDenied;
    }
    // A root opened with no subkey is the root's own handle.
    if (portable::rootIndexOfHandle(parent) >= 0 && (subKey == nullptr || *subKey == '\0')) {
      *result = parent;
      return kSuccess;
    }
    // Below a root or a handle the key keeps the view it was reached through.
    Key key = c.handles().open({ref.node, &store, portable::rightsOf(access, mayWrite), ref.view});
    if (key == nullptr) {
      return kOutOfMemory;
    }
    *result = key;
    return kSuccess;
  });
}

Status closeKey(Key key) {
  if (portable::rootIndexOfHandle(key) >= 0) {
    return kSuccess;
  }
  return portable::context().handles().close(key) ? kSuccess : kInvalidHandle;
}

Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* values) {
  return queryInfoKey(key, subKeys, nullptr, values, nullptr, nullptr);
}

Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLength,
                    std::uint32_t* values, std::uint32_t* maxValueNameLength,
                    std::uint32_t* maxValueLength) {
  return portable::guarded([&]() -> Status {
    portable::KeyRef ref;
    const Status st = portable::resolve(key, nullptr, &ref);
    if (st != kSuccess) {
      return st;
    }
    portable::Listing list;
    if (list.open(key, &ref) != kSuccess) {
      return kKeyDeleted;
    }
    if (subKeys != nullptr) {
      *subKeys = list.subkeyCount();
    }
    if (values != nullptr) {
      *values = list.valueCount();
    }
    // Lengths in bytes of the names as handed out: what a buffer must hold.
    if (maxSubKeyLength != nullptr) {
      *maxSubKeyLength = static_cast<std::uint32_t>(list.longestSubkey());
    }
    if (maxValueNameLength != nullptr || maxValueLength != nullptr) {
      std::size_t longestName = 0;
      std::uint32_t largest = 0;
      list.forEachValue([&](const portable::ValueRef& v) {
        longestName = std::max(longestName, v.name.size());
        largest = std::max(largest, portable::reportedSize(v));
      });
      if (maxValueNameLength != nullptr) {
        *maxValueNameLength = static_cast<std::uint32_t>(longestName);
      }
      if (maxValueLength != nullptr) {
        *maxValueLength = largest;
      }
    }
    return kSuccess;
  });
}

Status enumKey(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength) {
  return portable::guarded([&]() -> Status {
    if (name == nullptr || nameLength == nullptr) {
      return kInvalidParameter;
    }
    // By name, ASCII case folded to lower, as Wine gives it (listing.h).
    portable::KeyRef ref;
    portable::Listing list;
    const Status st = portable::listingFor(key, portable::kMayEnumerate, &ref, &list);
    if (st != kSuccess) {
      return st;
    }
    const std::string* listed = list.subkey(index);
    if (listed == nullptr) {
      return kNoMoreItems;
    }
    const std::string& found = *listed;
    if (found.size() >= *nameLength) {
      return kMoreData;
    }
    std::memcpy(name, found.data(), found.size());
    name[found.size()] = '\0';
    *nameLength = static_cast<std::uint32_t>(found.size());
    return kSuccess;
  });
}

Status enumValue(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength,
                 std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
  return portable::guarded([&]() -> Status {
    if (name == nullptr || nameLength == nullptr || (data != nullptr && size == nullptr)) {
      return kInvalidParameter;
    }
    portable::KeyRef ref;
    portable::Listing list;
    const Status st = portable::listingFor(key, portable::kMayQuery, &ref, &list);
    if (st != kSuccess) {
      return st;
    }
    portable::ValueRef v;
    if (!list.value(index, &v)) {
      return kNoMoreItems;
    }
    // Data first: when it does not fit, the name is left alone.
    if (portable::copyValue(v, type, data, size) != kSuccess) {
      return kMoreData;
    }
    const std::uint32_t room = *nameLength;
    if (v.name.size() >= room) {
      // As Windows: as much of the name as fits, terminated, and the length left alone.
      if (room != 0) {
        std::memcpy(name, v.name.data(), room - 1);
        name[room - 1] = '\0';
      }
      return kMoreData;
    }
    std::memcpy(name, v.name.data(), v.name.size());
    name[v.name.size()] = '\0';
    *nameLength = static_cast<std::uint32_t>(v.name.size());
    return kSuccess;
  });
}

Status createKey(Key parent, const char* subKey, std::uint32_t access, Key* result,
                 std::uint32_t* disposition) {
  return portable::guardedWrite([&]() -> Status {
    if (result == nullptr) {
      return kInvalidParameter;
    }
    if (parent == nullptr) {
      return kInvalidHandle;
    }
    *result = nullptr;
    // Keys made below a handle go to its key's store (the user's, for a key
    // the user's classes hold), so its own are not looked for from the root.
    std::string_view path;
    const Status trimmed = portable::trimPath(parent, subKey, &path);
    if (trimmed != kSuccess) {
      return trimmed;
    }
    std::vector<std::string_view> names = portable::splitPath(path);
    for (std::string_view name : names) {
      if (!portable::validKeyName(name)) {
        return kInvalidParameter;
      }
    }
    portable::RegistryContext& c = portable::context();
    portable::Store& s = c.storeFor(parent, path);
    c.dropHiveName(parent, s, &names);
    bool mayWrite = false;
    const bool granted = portable::allowed(s, access, &mayWrite);
    bool created = false;
    // Opens the key below the parent's once it exists; the tree lock is held (shared).
    const auto openBelow = [&](Node* node, portable::View view) -> Status {
      if (portable::walkNames(node, names, &node) != names.size()) {
        return kFileNotFound;
      }
      if (!granted) {
        return kAccessDenied;
      }
      Key key = c.handles().open({node, &s, portable::rightsOf(access, mayWrite), view});
      if (key == nullptr) {
        return kOutOfMemory;
      }
      *result = key;
      if (disposition != nullptr) {
        *disposition = created ? kCreatedNewKey : kOpenedExistingKey;
      }
      return kSuccess;
    };
    {
      portable::KeyRef ref;
      Status st = portable::resolveIn(s, parent, nullptr, &ref);
      if (st == kSuccess) {
        st = openBelow(ref.node, ref.view);
      }
      if (st != kFileNotFound) {
        return st;
      }
    }
    if (!s.writable()) {
      return kAccessDenied;
    }
    const auto compose = [&](std::string* lines) -> Status {
      Node* node = nullptr;
      std::uint8_t unused = 0;
      const Status st = portable::findKey(s, parent, nullptr, &node, &unused);
      if (st != kSuccess) {
        return st;
      }
      const std::size_t found = portable::walkNames(node, names, &node);
      if (found == names.size()) {
        return kSuccess;  // made meanwhile by another writer
      }
      if (portable::depthOf(node) + names.size() - found > portable::kMaxDepth) {
        return kInvalidParameter;
      }
      std::string full = portable::Tree::pathOf(node);
      for (std::size_t i = found; i < names.size(); ++i) {
        portable::appendName(&full, names[i]);
      }
      portable::appendKeyLine(lines, full, false);
      created = true;
      return kSuccess;
    };
    const auto done = [&]() -> Status {
      Node* node = nullptr;
      std::uint8_t unused = 0;
      portable::View view = portable::View::kOwn;
      const Status st = portable::findKey(s, parent, nullptr, &node, &unused, &view);
      return st != kSuccess ? st : openBelow(node, view);
    };
    return s.edit(compose, done);
  });
}

Status deleteKey(Key parent, const char* subKey) {
  return portable::guardedWrite([&]() -> Status {
    // As Windows: no name is an error, not the key itself.
    if (subKey == nullptr) {
      return kInvalidParameter;
    }
    if (parent == nullptr) {
      return kInvalidHandle;
    }
    return portable::deleteWith(parent, subKey, [](Node* node, std::uint8_t, std::string* lines) {
      // Windows deletes only keys without subkeys, and never a root.
      if (portable::isFixedKey(node) || node->childCount() != 0) {
        return kAccessDenied;
      }
      portable::appendKeyLine(lines, portable::Tree::pathOf(node), true);
      return kSuccess;
    });
  });
}

Status deleteTree(Key key, const char* subKey) {
  return portable::guardedWrite([&]() -> Status {
    if (key == nullptr) {
      return kInvalidHandle;
    }
    // An empty name, as a null one, empties key and keeps it; only a root
    // named so stays refused, as before.
    const bool named = subKey != nullptr && *subKey != '\0';
    return portable::deleteWith(key, subKey, [&](Node* node, std::uint8_t, std::string* lines) {
      const std::string path = portable::Tree::pathOf(node);
      const bool fixed = portable::isFixedKey(node);
      if (named || (subKey != nullptr && fixed)) {
        // The key goes too: refused up front for a root, rather than emptied.
        if (fixed) {
          return kAccessDenied;
        }
        portable::appendKeyLine(lines, path, true);
        return kSuccess;
      }
      for (const auto& child : node->children()) {
        portable::appendKeyLine(lines, path + "\\" + child->name, true);
      }
      if (node->valueCount() != 0) {
        portable::appendKeyLine(lines, path, false);
        for (std::uint32_t i = 0; i < node->valueCount(); ++i) {
          portable::appendValueRemoval(lines, node->values()->at(i).name);
        }
      }
      return kSuccess;
    });
  });
}

Status deleteValue(Key key, const char* name) {
  return portable::guardedWrite([&]() -> Status {
    const std::string_view valueName(name != nullptr ? name : "");
    {
      // The handle's own right first: through HKEY_CLASSES_ROOT the value is
      // then looked for from the root, where no handle's rights are.
      portable::KeyRef ref;
      const Status st = portable::resolveFor(key, portable::kMaySet, &ref);
      if (st != kSuccess) {
        return st;
      }
    }
    // Through HKEY_CLASSES_ROOT, the value the view shows is deleted from the
    // store that holds it: a value only the machine holds, from the machine's
    // store where this process may write it, else kAccessDenied.
    Key from = key;
    const char* subKey = nullptr;
    std::string classesPath;
    portable::Store& s = portable::context().classesValueStore(&from, &subKey, valueName, &classesPath);
    return portable::deleteIn(s, from, subKey, [&](Node* node, std::uint8_t rights, std::string* lines) {
      if ((rights & portable::kMaySet) == 0) {
        return kAccessDenied;
      }
      portable::ValueRef v;
      if (node->values() == nullptr || !node->values()->find(valueName, &v)) {
        return kFileNotFound;
      }
      portable::appendKeyLine(lines, portable::Tree::pathOf(node), false);
      portable::appendValueRemoval(lines, v.name);
      return kSuccess;
    });
  });
}

Status queryValue(Key key, const char* name, std::uint32_t* type, std::uint8_t* data,
                  std::uint32_t* size) {
  return portable::guarded([&]() -> Status {
    if (data != nullptr && size == nullptr) {
      return kInvalidParameter;
    }
    const std::string_view valueName(name != nullptr ? name : "");
    // As on Windows, reading values needs KEY_QUERY_VALUE.
    portable::KeyRef ref;
    const Status st = portable::resolveFor(key, portable::kMayQuery, &ref);
    if (st != kSuccess) {
      return st;
    }
    const Node* node = ref.node;
    portable::ValueRef v;
    // Through HKEY_CLASSES_ROOT a value the user's key lacks is the machine's;
    // any other key has nothing more to look in. The listing holds both
    // stores' locks (ref's given up) until the value is copied below.
    const portable::ValueTable* values = node->values();
    portable::Listing merged;
    const bool found = (values != nullptr && values->find(valueName, &v)) ||
                       (merged.open(key, &ref) == kSuccess && merged.merged() && merged.find(valueName, &v));
    if (!found) {
      // As Windows: the type read as 0, and a size query's size too.
      if (type != nullptr) {
        *type = 0;
      }
      if (data == nullptr && size != nullptr) {
        *size = 0;
      }
      return kFileNotFound;
    }
    return portable::copyValue(v, type, data, size);
  });
}

Status setValue(Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size) {
  return portable::guardedWrite([&]() -> Status {
    // A value the store could not read back would lock every process out of it.
    if ((data == nullptr && size != 0) || size > portable::kMaxValueBytes) {
      return kInvalidParameter;
    }
    const std::string_view valueName(name != nullptr ? name : "");
    if (!portable::validValueName(valueName)) {
      return kInvalidParameter;
    }
    {
      // Fail fast, before any file work, on what the handle alone decides.
      portable::KeyRef ref;
      const Status st = portable::resolveFor(key, portable::kMaySet, &ref);
      if (st != kSuccess) {
        return st;
      }
    }
    portable::Store& s = portable::context().storeFor(key, "");
    const auto target = [&s, key](Node** node) -> Status {
      std::uint8_t rights = 0;
      const Status st = portable::findKey(s, key, nullptr, node, &rights);
      if (st != kSuccess) {
        return st;
      }
      return (rights & portable::kMaySet) != 0 ? kSuccess : kAccessDenied;
    };
    return s.setValue(target, valueName, type, data, size);
  });
}

}  // namespace vdz::registry
