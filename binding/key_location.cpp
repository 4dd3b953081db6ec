#include "binding/key_location.h"

#include "binding/errors.h"
#include "binding/java_names.h"

namespace vdz {
namespace {

// The object's `path` String, or null (a Java error may be pending).
jstring pathOf(JNIEnv* env, jobject self) {
  jclass keyClass = env->GetObjectClass(self);
  jfieldID pathField = env->GetFieldID(keyClass, "path", java::kStringSignature);
  if (pathField == nullptr) {
    return nullptr;
  }
  return static_cast<jstring>(env->GetObjectField(self, pathField));
}

}  // namespace

jint getRootKey(JNIEnv* env, jobject self) {
  jclass keyClass = env->GetObjectClass(self);
  jfieldID rootField = env->GetFieldID(keyClass, "root", java::kRootKeySignature);
  if (rootField == nullptr) {
    return 0;
  }
  jobject root = env->GetObjectField(self, rootField);
  if (root == nullptr) {
    return 0;
  }
  jclass rootClass = env->GetObjectClass(root);
  if (rootClass == nullptr) {
    return 0;
  }
  jmethodID getValue = env->GetMethodID(rootClass, "getValue", java::kIntSignature);
  if (getValue == nullptr) {
    return 0;
  }
  return env->CallIntMethod(root, getValue);
}

// A lookup of the root that left a Java error pending (no field, no method,
// getValue threw) ends the location at once: no JNI call may follow it.
KeyLocation::KeyLocation(JNIEnv* env, jobject self, std::uint32_t access)
    : path_(env, nullptr) {
  const jint root = getRootKey(env, self);
  if (env->ExceptionCheck()) {
    return;
  }
  jstring path = pathOf(env, self);
  if (path == nullptr) {
    return;
  }
  path_.acquire(path);
  if (path_.get() == nullptr) {
    return;
  }
  registry::Key opened = nullptr;
  if (registry::openKey(registry::rootKey(root), path_.get(), access, &opened) ==
      registry::kSuccess) {
    key_.adopt(opened);
  }
}

bool openedOrRaised(JNIEnv* env, const KeyLocation& location) {
  if (!location.located()) {
    return false;
  }
  if (!location.opened()) {
    throwRegistryException(env, kErrorOpening);
    return false;
  }
  return true;
}

}  // namespace vdz
