// The growing-value test seam (see grow_seam.h).
#include "registry/portable/grow_seam.h"

#include "registry/portable/text.h"

// Defined only in a library the tests link for themselves: the shipped one
// has no definition, so no one's environment reaches the seam there.
extern "C" const char* vdz_test_grow_seam_name() __attribute__((weak));

namespace vdz::registry::portable {

void GrowSeam::setName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name ? *name : std::string();
  grown_.clear();
  active_.store(name.has_value());
}

void GrowSeam::setNameFromEnvironment() {
  const char* grow = vdz_test_grow_seam_name != nullptr ? vdz_test_grow_seam_name() : nullptr;
  setName(grow != nullptr ? std::optional<std::string>(grow) : std::nullopt);
}

std::uint32_t GrowSeam::grownBy(const Node* node, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!equalFolded(name, name_)) {
    return 0;
  }
  const auto it = grown_.find({node, folded(name)});
  return it == grown_.end() ? 0 : it->second;
}

void GrowSeam::grow(const Node* node, std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (equalFolded(name, name_)) {
    ++grown_[{node, folded(name)}];
  }
}

void GrowSeam::forget(const Node* node, std::string_view name) {
  if (!active()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = grown_.begin(); it != grown_.end();) {
    it = (it->first.first == node && equalFolded(it->first.second, name)) ? grown_.erase(it) : std::next(it);
  }
}

void GrowSeam::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  grown_.clear();
}

}  // namespace vdz::registry::portable
