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

void ValueReader::start(registry::Key key) {
  std::uint32_t maxName = 0;
  std::uint32_t maxData = 0;
  check(registry::queryInfoKey(key, nullptr, nullptr, nullptr, &maxName, &maxData));
  // Grown only: the widest key read so far sets the buffers' size.
  if (name_.size() < maxName + 1) {
    name_.resize(maxName + 1);
  }
  if (data_.size() < maxData) {
    data_.resize(maxData);
  }
  index_ = 0;
}

bool ValueReader::next(registry::Key key, ValueView* view) {
  for (;;) {
    std::uint32_t nameLength = static_cast<std::uint32_t>(name_.size());
    std::uint32_t size = static_cast<std::uint32_t>(data_.size());
    std::uint32_t type = 0;
    const registry::Status status = registry::enumValue(
        key, index_, name_.data(), &nameLength, &type, reinterpret_cast<std::uint8_t*>(data_.data()), &size);
    if (status == registry::kNoMoreItems) {
      return false;
    }
    if (status == registry::kMoreData) {
      // Grown since the sizes were asked, or the name counts more bytes than
      // characters: this index again with room to spare.
      name_.resize(name_.size() * 2 + 16);
      data_.resize(std::max<std::size_t>(size, data_.size() * 2 + 16));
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

std::vector<std::string> readSubkeyNames(registry::Key key) {
  std::uint32_t maxName = 0;
  check(registry::queryInfoKey(key, nullptr, &maxName, nullptr, nullptr, nullptr));
  std::vector<std::string> names;
  std::string name;
  for (std::uint32_t index = 0;; ++index) {
    name.resize(maxName + 1);
    std::uint32_t length = static_cast<std::uint32_t>(name.size());
    const registry::Status status = registry::enumKey(key, index, name.data(), &length);
    if (status == registry::kNoMoreItems) {
      break;
    }
    if (status == registry::kMoreData) {
      maxName = maxName * 2 + 16;
      --index;
      continue;
    }
    check(status);
    names.push_back(name.substr(0, length));
  }
  return names;
}

KeyTree readTree(registry::Key key, const std::string& name, bool recursive) {
  KeyTree tree{name, readValues(key), {}};
  if (!recursive) {
    return tree;
  }
  for (const std::string& childName : readSubkeyNames(key)) {
    ScopedKey child;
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
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace vdz::reg
