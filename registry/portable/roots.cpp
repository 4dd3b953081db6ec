// The predefined roots (see roots.h).
#include "registry/portable/roots.h"

#include "registry/portable/text.h"

namespace vdz::registry::portable {

// Matches root names, long or short, against kRoots, and maps an index back to its long name or to
// the path it views.
int rootIndexOfName(std::string_view name) {
  for (int i = 0; i < kRootCount; ++i) {
    if (equalFolded(name, kRoots[i].longName) || equalFolded(name, kRoots[i].shortName)) {
      return i;
    }
  }
  return -1;
}

// The index must be a real root's, 0 to kRootCount - 1: the -1 of a failed lookup has to be caught
// first.
const char* rootName(int index) { return kRoots[index].longName; }

const std::vector<std::string_view>* viewPath(int index) {
  // Static, so the pointers handed out stay valid after the return.
  static const std::vector<std::string_view> classes{"Software", "Classes"};
  static const std::vector<std::string_view> profile{"System", "CurrentControlSet",
                                                     "Hardware Profiles", "Current"};
  return index == kClassesRootIndex ? &classes : index == kConfigRoot ? &profile : nullptr;
}

}  // namespace vdz::registry::portable
