#include "binding/errors.h"
#include "binding/key_location.h"
#include "operations/operations.h"

namespace vdz::operations {

// Both writes answer false on every failure, the open included, and never
// create a key.

jboolean writeString(JNIEnv* env, jobject self, jstring nameString, jstring dataString) {
  if (nameString == nullptr || dataString == nullptr) {
    throwNullArgument(env, nameString == nullptr ? kNullName : kNullData);
    return JNI_FALSE;
  }
  KeyLocation location(env, self, registry::kKeySetValue);
  if (!location.opened()) {
    return JNI_FALSE;
  }
  ScopedUtfChars name(env, nameString);
  if (name.get() == nullptr) {
    return JNI_FALSE;
  }
  ScopedUtfChars data(env, dataString);
  if (data.get() == nullptr) {
    return JNI_FALSE;
  }
  // The stored size counts the terminating NUL.
  const int length = registry::stringLength(data.get());
  const registry::Status status = registry::setValue(
      location.key(), name.get(), registry::kRegSz,
      reinterpret_cast<const std::uint8_t*>(data.get()), static_cast<std::uint32_t>(length) + 1);
  // The value-name text goes back before the data text; then the key, the path text.
  name.reset();
  return status == registry::kSuccess ? JNI_TRUE : JNI_FALSE;
}

jboolean writeDword(JNIEnv* env, jobject self, jstring nameString, jint data) {
  if (nameString == nullptr) {
    throwNullArgument(env, kNullName);
    return JNI_FALSE;
  }
  KeyLocation location(env, self, registry::kKeySetValue);
  if (!location.opened()) {
    return JNI_FALSE;
  }
  ScopedUtfChars name(env, nameString);
  if (name.get() == nullptr) {
    return JNI_FALSE;
  }
  // REG_DWORD is little-endian whatever the machine.
  const auto bits = static_cast<std::uint32_t>(data);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                 static_cast<std::uint8_t>(bits >> 16),
                                 static_cast<std::uint8_t>(bits >> 24)};
  const registry::Status status =
      registry::setValue(location.key(), name.get(), registry::kRegDword, bytes, sizeof bytes);
  return status == registry::kSuccess ? JNI_TRUE : JNI_FALSE;
}

}  // namespace vdz::operations
