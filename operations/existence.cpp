#include "binding/key_location.h"
#include "operations/operations.h"

namespace vdz::operations {

// True when the key opens for reading; every failure is a quiet false.
jboolean exists(JNIEnv* env, jobject self) {
  KeyLocation location(env, self, registry::kKeyRead);
  return location.opened() ? JNI_TRUE : JNI_FALSE;
}

}  // namespace vdz::operations
