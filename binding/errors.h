// The one way the library raises RegistryException, and its fixed messages.
#pragma once

#include <jni.h>

namespace vdz {

// The messages raised, each defined here once; callers match them exactly.
// "retreiving" is the API's own spelling of these texts, kept as it is.
inline constexpr char kErrorOpening[] = "Error opening registry key";
inline constexpr char kErrorCountingSubkeys[] = "Error counting registry subkeys";
inline constexpr char kErrorCountingValues[] = "Error counting registry values";
inline constexpr char kErrorRetrievingKeyInformation[] = "Error retreiving registry key information";
inline constexpr char kErrorRetrievingValue[] = "Error retreiving registry value";
inline constexpr char kErrorExpanding[] = "Error expanding registry strings";
inline constexpr char kUnsupportedType[] = "Unsupported data type";

// Makes RegistryException with the message pending. When the class cannot be
// found, the lookup's own error stays pending instead.
void throwRegistryException(JNIEnv* env, const char* message);

inline constexpr char kNullName[] = "name is null";
inline constexpr char kNullData[] = "data is null";

// A null argument of a native is a caller's bug: NullPointerException saying which.
void throwNullArgument(JNIEnv* env, const char* message);

}  // namespace vdz
