/*
 * Turns failed registry calls into thrown Failures and reads keys on top of that. A ValueReader
 * pass hands out views into its own buffers, which readValues copies into owned Values; readTree
 * joins those with the subkey names and descends level by level. Both enumerations move their
 * index on only after a successful call, so a buffer that proved too small repeats the same item
 * instead of skipping it.
 */
#include "tools/reg/access.h"

#include <algorithm>
#include <cctype>

namespace vdz::reg {

void check(registry::Status status) {
  if (status != registry::kSuccess) {
    throw Failure{describe(status)};
  }
}

std::string registryPath(const KeyName& key) { return toRegistry(key.path, "key name"); }

void openKey(const KeyName& key, std::uint32_t access, ScopedKey* result) {
  check(registry::openKey(key.rootKey(), registryPath(key).c_str(), access, result->out()));
}

// The buffers start at what most values take and grow on kMoreData, so a key
// needs no queryInfoKey (a visit of every value) before its values are read.
void ValueReader::start() {
  if (name_.empty()) {
    name_.resize(256);
    data_.resize(4096);
  }
  index_ = 0;
}

bool ValueReader::next(registry::Key key, ValueView* view) {
  for (;;) {
    // Both lengths are in-out: they go in as the room available and come back as the size used or
    // needed, so each pass sets them again from the buffers.
    std::uint32_t nameLength = static_cast<std::uint32_t>(name_.size());
    std::uint32_t size = static_cast<std::uint32_t>(data_.size());
    std::uint32_t type = 0;
    const registry::Status status = registry::enumValue(
        key, index_, name_.data(), &nameLength, &type, reinterpret_cast<std::uint8_t*>(data_.data()), &size);
    if (status == registry::kNoMoreItems) {
      return false;
    }
    if (status == registry::kMoreData) {
      // The data answers the size it needs; else the name did not fit.
      if (size > data_.size()) {
        // With 4096 bytes of room and a 10000-byte value, size comes back as 10000 and the same
        // index is read again. If the name is short as well, a later pass doubles it.
        data_.resize(size);
      } else {
        name_.resize(name_.size() * 2);
      }
      continue;
    }
    check(status);
    ++index_;
    *view = ValueView{std::string_view(name_.data(), nameLength), type,
                      reinterpret_cast<const std::uint8_t*>(data_.data()), size};
    return true;
  }
}

std::vector<Value> readValues(registry::Key key) {
  std::vector<Value> values;
  ValueReader reader;
  reader.forEach(key, [&values](const ValueView& v) {
    values.push_back(Value{std::string(v.name), v.type, std::string(reinterpret_cast<const char*>(v.data), v.size)});
  });
  return values;
}

void forEachSubkeyName(registry::Key key, const std::function<void(std::string_view)>& visit) {
  // Room for most names; a longer one answers kMoreData and is asked again.
  std::string name(256, '\0');
  for (std::uint32_t index = 0;;) {
    std::uint32_t length = static_cast<std::uint32_t>(name.size());
    const registry::Status status = registry::enumKey(key, index, name.data(), &length);
    if (status == registry::kNoMoreItems) {
      break;
    }
    if (status == registry::kMoreData) {
      name.resize(name.size() * 2);
      continue;
    }
    check(status);
    visit(std::string_view(name.data(), length));
    ++index;
  }
}

std::vector<std::string> readSubkeyNames(registry::Key key) {
  std::vector<std::string> names;
  // The view points into a buffer the next name overwrites, so each name is copied here.
  forEachSubkeyName(key, [&names](std::string_view name) { names.emplace_back(name); });
  return names;
}

KeyTree readTree(registry::Key key, const std::string& name, bool recursive) {
  KeyTree tree{name, readValues(key), {}};
  if (!recursive) {
    return tree;
  }
  // The names are all collected before the first child is opened, so no enumeration of this key is
  // under way during the recursion. Each child stays open until its own subtree is read, which
  // makes one open key per level.
  for (const std::string& childName : readSubkeyNames(key)) {
    ScopedKey child;
    // A child that cannot be opened ends the whole read with a Failure; no partial tree is
    // returned.
    check(registry::openKey(key, childName.c_str(), registry::kKeyRead, child.out()));
    tree.children.push_back(readTree(child.get(), childName, true));
  }
  return tree;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which bytes from 0x80 up can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace vdz::reg
