// reg add, reg delete and reg copy: the writes, each asking first (without
// /f) where reg.exe asks.
#include <cstdio>
#include <optional>

#include "tools/reg/access.h"
#include "tools/reg/format.h"
#include "tools/reg/verbs.h"

namespace vdz::reg {

namespace {

std::string shownName(const std::string& registryName) {
  return registryName.empty() ? "(Default)" : fromRegistry(registryName);
}

// The value name of /v NAME or /ve, in the registry's text; none without either.
std::optional<std::string> valueName(const Arguments& parsed) {
  if (parsed.has("v") && parsed.has("ve")) {
    throw syntax();
  }
  if (parsed.has("v")) {
    return toRegistry(parsed.value("v"), "value name");
  }
  if (parsed.has("ve")) {
    return std::string();
  }
  return std::nullopt;
}

bool valueExists(registry::Key key, const std::string& name) {
  return registry::queryValue(key, name.c_str(), nullptr, nullptr, nullptr) == registry::kSuccess;
}

void createKey(const KeyName& name, ScopedKey* key) {
  check(registry::createKey(name.rootKey(), registryPath(name).c_str(), registry::kKeyAllAccess,
                            key->out(), nullptr));
}

void setValue(registry::Key key, const Value& value) {
  check(registry::setValue(key, value.name.c_str(), value.type,
                           reinterpret_cast<const std::uint8_t*>(value.data.data()),
                           static_cast<std::uint32_t>(value.data.size())));
}

int done() {
  std::puts(kDone);
  return 0;
}

// Copies tree's values into key (asking before replacing one, without /f),
// and its children below it. False when the user said no.
bool copyTree(const KeyTree& tree, registry::Key key, bool force) {
  for (const Value& value : tree.values) {
    if (!force && valueExists(key, value.name) &&
        !confirm("Value " + shownName(value.name) + " exists, overwrite(Yes/No)? ")) {
      return false;
    }
    setValue(key, value);
  }
  for (const KeyTree& child : tree.children) {
    ScopedKey target;
    check(registry::createKey(key, child.name.c_str(), registry::kKeyAllAccess, target.out(),
                              nullptr));
    if (!copyTree(child, target.get(), force)) {
      return false;
    }
  }
  return true;
}

// Whether inner is outer or a key below it (the same root, names compared as the registry does).
bool within(const KeyName& inner, const KeyName& outer) {
  if (inner.root != outer.root) {
    return false;
  }
  const std::string innerPath = registryPath(inner);
  const std::string outerPath = registryPath(outer);
  if (outerPath.empty()) {
    return true;
  }
  return innerPath.size() >= outerPath.size() &&
         sameName(innerPath.substr(0, outerPath.size()), outerPath) &&
         (innerPath.size() == outerPath.size() || innerPath[outerPath.size()] == '\\');
}

}  // namespace

int add(const Args& args) {
  const Arguments parsed(args, {"v", "t", "s", "d"}, {"ve", "f"});
  if (parsed.positional().size() != 1) {
    throw syntax();
  }
  const KeyName name = parseKeyName(parsed.positional()[0]);
  // Without /v or /ve the data is the default value's: an empty REG_SZ
  // when there is none, as reg.exe sets it.
  const std::string value = valueName(parsed).value_or(std::string());
  std::uint32_t type = registry::kRegSz;
  if (parsed.has("t")) {
    const std::optional<std::uint32_t> named = typeByName(parsed.value("t"));
    if (!named) {
      throw syntax("Invalid syntax. Specify a valid type for '/t': " + parsed.value("t") + ".");
    }
    type = *named;
  }
  if (parsed.has("s") && (type != registry::kRegMultiSz || parsed.value("s").size() != 1)) {
    throw syntax();
  }
  if ((type == registry::kRegDword || type == registry::kRegDwordBigEndian) && !parsed.has("d")) {
    throw syntax();
  }
  const std::string separator = parsed.has("s") ? parsed.value("s") : "\\0";
  const std::string data =
      parseData(type, parsed.has("d") ? parsed.value("d") : std::string(), separator);
  ScopedKey key;
  createKey(name, &key);
  if (!parsed.has("f") && valueExists(key.get(), value) &&
      !confirm("Value " + shownName(value) + " exists, overwrite(Yes/No)? ")) {
    return 1;
  }
  setValue(key.get(), Value{value, type, data});
  return done();
}

int remove(const Args& args) {
  const Arguments parsed(args, {"v"}, {"ve", "va", "f"});
  if (parsed.positional().size() != 1) {
    throw syntax();
  }
  const KeyName name = parseKeyName(parsed.positional()[0]);
  const std::optional<std::string> value = valueName(parsed);
  if (value && parsed.has("va")) {
    throw syntax();
  }
  const bool force = parsed.has("f");
  if (!value && !parsed.has("va")) {
    // The whole key. A root cannot go: there is nothing above it to delete it from.
    if (name.path.empty()) {
      throw Failure{"A root key (" + name.rootName + ") cannot be deleted; name a key below it."};
    }
    ScopedKey key;
    openKey(name, registry::kKeyRead, &key);
    key.reset();
    if (!force && !confirm("Permanently delete the registry key " + name.display() +
                           " (Yes/No)? ")) {
      return 1;
    }
    check(registry::deleteTree(name.rootKey(), registryPath(name).c_str()));
    return done();
  }
  ScopedKey key;
  openKey(name, registry::kKeyAllAccess, &key);
  if (value) {
    if (!valueExists(key.get(), *value)) {
      throw Failure{kNotFound};
    }
    if (!force && !confirm("Delete the registry value " + shownName(*value) + " (Yes/No)? ")) {
      return 1;
    }
    check(registry::deleteValue(key.get(), value->c_str()));
    return done();
  }
  if (!force && !confirm("Delete all values under the registry key " + name.display() +
                         " (Yes/No)? ")) {
    return 1;
  }
  for (const Value& each : readValues(key.get())) {
    check(registry::deleteValue(key.get(), each.name.c_str()));
  }
  return done();
}

int copy(const Args& args) {
  const Arguments parsed(args, {}, {"s", "f"});
  if (parsed.positional().size() != 2) {
    throw syntax();
  }
  const KeyName from = parseKeyName(parsed.positional()[0]);
  const KeyName to = parseKeyName(parsed.positional()[1]);
  const bool recursive = parsed.has("s");
  if (within(to, from) && (recursive || sameName(registryPath(to), registryPath(from)))) {
    throw Failure{"A key cannot be copied onto itself or, with /s, into its own subtree."};
  }
  ScopedKey source;
  openKey(from, registry::kKeyRead, &source);
  // Read whole before writing, so the copy sees the source as it was.
  const KeyTree tree = readTree(source.get(), registryPath(from), recursive);
  source.reset();
  ScopedKey target;
  createKey(to, &target);
  if (!copyTree(tree, target.get(), parsed.has("f"))) {
    return 1;
  }
  return done();
}

}  // namespace vdz::reg
