// ExpandEnvironmentStringsA and lstrlenA over the process environment.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "registry/registry.h"

extern char** environ;

namespace vdz::registry {
namespace {

// A variable's value, its name compared without regard to (ASCII) case as
// Windows compares environment names; an exact match wins.
const char* lookup(const std::string& name) {
  if (const char* exact = std::getenv(name.c_str())) {
    return exact;
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr && static_cast<std::size_t>(equals - *entry) == name.size() &&
        strncasecmp(*entry, name.c_str(), name.size()) == 0) {
      return equals + 1;
    }
  }
  return nullptr;
}

}  // namespace

// %NAME% takes the variable's value. A reference to an undefined variable,
// "%%" (an empty name is never defined) and a name holding '=' stay as
// written, closing '%' included, and scanning goes on after it; a '%' with no
// closing one stays too.
std::uint32_t expandEnvironmentStrings(const char* source, char* destination, std::uint32_t size) {
  if (source == nullptr) {
    return 0;
  }
  std::string out;
  try {
    const char* p = source;
    while (*p != '\0') {
      const char* percent = std::strchr(p, '%');
      if (percent == nullptr) {
        out.append(p);
        break;
      }
      out.append(p, percent);
      const char* close = std::strchr(percent + 1, '%');
      if (close == nullptr) {
        out.append(percent);
        break;
      }
      const std::string name(percent + 1, close);
      const char* value = (name.empty() || name.find('=') != std::string::npos) ? nullptr : lookup(name);
      if (value != nullptr) {
        out.append(value);
      } else {
        out.append(percent, close + 1);
      }
      p = close + 1;
    }
  } catch (...) {
    return 0;
  }
  if (out.size() >= UINT32_MAX) {
    return 0;
  }
  const auto needed = static_cast<std::uint32_t>(out.size() + 1);
  if (destination != nullptr && size >= needed) {
    std::memcpy(destination, out.c_str(), needed);
  }
  return needed;
}

int stringLength(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  const std::size_t length = std::strlen(text);
  return length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

}  // namespace vdz::registry
