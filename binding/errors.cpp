#include "binding/errors.h"

#include <string>

#include "binding/java_names.h"

namespace vdz {

void throwRegistryException(JNIEnv* env, const char* message) {
  jclass exceptionClass = env->FindClass(java::kRegistryExceptionClass);
  if (exceptionClass == nullptr) {
    return;
  }
  env->ThrowNew(exceptionClass, message);
}

void throwNullArgument(JNIEnv* env, const char* argument) {
  jclass exceptionClass = env->FindClass(java::kNullPointerExceptionClass);
  if (exceptionClass == nullptr) {
    return;
  }
  const std::string message = std::string(argument) + " is null";
  env->ThrowNew(exceptionClass, message.c_str());
}

}  // namespace vdz
