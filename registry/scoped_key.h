// An open registry key, closed once: the owner the natives and the reg
// command share, free of the JNI headers so that programs over registry.h can
// use it too.
#pragma once

#include "registry/registry.h"

namespace vdz {

class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() { reset(); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  registry::Key get() const { return key_; }
  void adopt(registry::Key key) {
    reset();
    key_ = key;
  }
  // Where an open or create call puts the key it opens, the old one closed.
  registry::Key* out() {
    reset();
    return &key_;
  }
  void reset() {
    if (key_ != nullptr) {
      registry::closeKey(key_);
      key_ = nullptr;
    }
  }

 private:
  registry::Key key_ = nullptr;
};

}  // namespace vdz
