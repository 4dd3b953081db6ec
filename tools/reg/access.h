// The registry as reg sees it: open keys with a scoped owner, a key's values
// and subkeys read through the enumeration calls (as reg.exe reads ADVAPI32),
// into buffers reused from key to key, and whole subtrees read into memory for
// copy and compare.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"
#include "registry/scoped_key.h"
#include "tools/reg/cli.h"

namespace vdz::reg {

// A value as stored: name and data in the registry's text, type, bytes.
struct Value {
  std::string name;
  std::uint32_t type = registry::kRegNone;
  std::string data;
};

// A key with what it holds; children only when read recursively.
struct KeyTree {
  std::string name;  // the key's own name as stored (the top's as asked)
  std::vector<Value> values;
  std::vector<KeyTree> children;
};

// Throws Failure with describe(status) unless status is success.
void check(registry::Status status);

// Opens key\subKey (registry text); throws Failure naming the cause.
void openKey(const KeyName& key, std::uint32_t access, ScopedKey* result);

// A value as enumValue gave it, in the reader's buffers: valid until its next read.
struct ValueView {
  std::string_view name;
  std::uint32_t type = registry::kRegNone;
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
};

// Reads a key's values one by one into buffers it keeps from key to key, so
// a walk over many keys copies no value to the heap. Throws Failure on a call
// that fails.
class ValueReader {
 public:
  // Visits the key's values in the registry's order.
  template <class Visit>
  void forEach(registry::Key key, Visit&& visit) {
    start();
    ValueView view;
    while (next(key, &view)) {
      visit(view);
    }
  }

 private:
  void start();
  bool next(registry::Key key, ValueView* view);

  std::string name_;
  std::string data_;
  std::uint32_t index_ = 0;
};

// The key's values / subkey names, in the registry's order.
std::vector<Value> readValues(registry::Key key);
std::vector<std::string> readSubkeyNames(registry::Key key);
// The names one at a time, as enumKey gives them, none kept: each valid for its visit.
void forEachSubkeyName(registry::Key key, const std::function<void(std::string_view)>& visit);

// The key's values, and its subkeys' trees when recursive.
KeyTree readTree(registry::Key key, const std::string& name, bool recursive);

// The key path in the registry's text.
std::string registryPath(const KeyName& key);

// ASCII case-insensitive equality, as the registry compares names.
bool sameName(std::string_view a, std::string_view b);

}  // namespace vdz::reg
