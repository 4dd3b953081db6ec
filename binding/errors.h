// The one way the library raises RegistryException.
#pragma once

#include <jni.h>

namespace vdz {

inline constexpr char kErrorOpening[] = "Error opening registry key";

// Makes RegistryException with the message pending. When the class cannot be
// found, the lookup's own error stays pending instead.
void throwRegistryException(JNIEnv* env, const char* message);

inline constexpr char kNullName[] = "name is null";
inline constexpr char kNullData[] = "data is null";

// A null argument of a native is a caller's bug: NullPointerException saying which.
void throwNullArgument(JNIEnv* env, const char* message);

}  // namespace vdz
