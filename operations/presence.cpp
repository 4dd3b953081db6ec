/*
 * Answers whether a registry key holds subkeys, values or one named value, opening the key for
 * reading on each call. The two counting questions share one routine and differ in the count
 * requested and the error raised, while the named lookup queries the value directly.
 */
#include "binding/errors.h"
#include "binding/key_location.h"
#include "operations/operations.h"

namespace vdz::operations {
namespace {

enum class Count { kSubkeys, kValues };

jboolean hasAny(JNIEnv* env, jobject self, Count what) {
  KeyLocation location(env, self, registry::kKeyRead);
  if (!openedOrRaised(env, location)) {
    return JNI_FALSE;
  }
  std::uint32_t count = 0;
  const bool subkeys = what == Count::kSubkeys;
  const registry::Status status = subkeys
                                      ? registry::queryInfoKey(location.key(), &count, nullptr)
                                      : registry::queryInfoKey(location.key(), nullptr, &count);
  if (status != registry::kSuccess) {
    throwRegistryException(env, subkeys ? kErrorCountingSubkeys : kErrorCountingValues);
    return JNI_FALSE;
  }
  // Only a successful query gets here, so this false means a count of zero.
  return count != 0 ? JNI_TRUE : JNI_FALSE;
}

}  // namespace

jboolean hasSubkeys(JNIEnv* env, jobject self) { return hasAny(env, self, Count::kSubkeys); }

jboolean hasValues(JNIEnv* env, jobject self) { return hasAny(env, self, Count::kValues); }

// A missing value is an error here, never a quiet false.
jboolean hasValue(JNIEnv* env, jobject self, jstring nameString) {
  if (nameString == nullptr) {
    throwNullArgument(env, kNullName);
    return JNI_FALSE;
  }
  KeyLocation location(env, self, registry::kKeyRead);
  if (!openedOrRaised(env, location)) {
    return JNI_FALSE;
  }
  ScopedUtfChars name(env, nameString);
  // GetStringUTFChars leaves its own Java error pending when it returns null, so no second one is
  // raised.
  if (name.get() == nullptr) {
    return JNI_FALSE;
  }
  // Only the status is wanted, so a value with zero bytes of data still counts as present.
  if (registry::queryValue(location.key(), name.get(), nullptr, nullptr, nullptr) !=
      registry::kSuccess) {
    throwRegistryException(env, kErrorRetrievingKeyInformation);
    return JNI_FALSE;
  }
  return JNI_TRUE;
}

}  // namespace vdz::operations
