// The key location every native begins with: the root handle from the
// object's `root`, the text of its `path`, and the key opened with the
// native's access.
#pragma once

#include <jni.h>

#include <cstdint>

#include "binding/scoped.h"
#include "registry/registry.h"

namespace vdz {

// root.getValue() of a RegistryKey object; 0 when a lookup fails or the root
// is null (a Java error may then be pending).
jint getRootKey(JNIEnv* env, jobject self);

// One call's located key. Members are given back in reverse order: the key is
// closed before the path text is released.
class KeyLocation {
 public:
  KeyLocation(JNIEnv* env, jobject self, std::uint32_t access);

  // False on an early failure: nothing is held, and the native returns its
  // failure value at once (any pending Java error then reaches the caller).
  bool located() const { return path_.get() != nullptr; }
  // True when the key is open; the open's own result code is never reported.
  bool opened() const { return key_.get() != nullptr; }
  registry::Key key() const { return key_.get(); }

  // Gives back early, in the required order: the key, then the path text.
  void closeKey() { key_.reset(); }
  void release() {
    key_.reset();
    path_.reset();
  }

 private:
  ScopedUtfChars path_;
  ScopedKey key_;
};

// The queries' rule for a located key: true when it is open; false when the
// location failed early (nothing raised here) or the key could not be opened
// ("Error opening registry key" raised).
bool openedOrRaised(JNIEnv* env, const KeyLocation& location);

}  // namespace vdz
