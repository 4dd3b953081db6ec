/*
 * Raises Java exceptions from native code by looking up the class and calling ThrowNew, which only
 * leaves the exception pending, so the caller must still return.
 */
#include "binding/errors.h"

#include "binding/java_names.h"

namespace vdz {

void throwRegistryException(JNIEnv* env, const char* message) {
  jclass exceptionClass = env->FindClass(java::kRegistryExceptionClass);
  if (exceptionClass == nullptr) {
    return;
  }
  env->ThrowNew(exceptionClass, message);
}

void throwNullArgument(JNIEnv* env, const char* message) {
  jclass exceptionClass = env->FindClass(java::kNullPointerExceptionClass);
  if (exceptionClass == nullptr) {
    return;
  }
  env->ThrowNew(exceptionClass, message);
}

}  // namespace vdz
