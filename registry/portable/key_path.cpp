// Key paths split and joined (see key_path.h).
#include "registry/portable/key_path.h"

namespace vdz::registry::portable {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> names;
  std::string_view name;
  while (nextName(&path, &name)) {
    names.push_back(name);
  }
  return names;
}

}  // namespace vdz::registry::portable
