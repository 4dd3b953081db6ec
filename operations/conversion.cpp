#include "operations/conversion.h"

#include <climits>
#include <cstring>

#include "binding/errors.h"
#include "binding/java_names.h"
#include "binding/scoped.h"
#include "registry/registry.h"

namespace vdz::operations {
namespace {

// The bytes as a NUL-terminated text: up to their first NUL, or all of them
// copied and terminated into copy when they hold none. Null, with the
// exception raised, when there is no room for the copy.
const char* terminated(JNIEnv* env, const std::uint8_t* bytes, std::uint32_t size, ScopedBuffer& copy) {
  if (size != 0 && std::memchr(bytes, 0, size) != nullptr) {
    return reinterpret_cast<const char*>(bytes);
  }
  if (!copy.allocate(std::size_t{size} + 1)) {
    throwRegistryException(env, kErrorRetrievingValue);
    return nullptr;
  }
  if (size != 0) {
    std::memcpy(copy.get(), bytes, size);
  }
  copy.get()[size] = 0;
  return copy.chars();
}

bool byteArray(JNIEnv* env, const std::uint8_t* bytes, std::uint32_t size, Converted* out) {
  if (size > static_cast<std::uint32_t>(INT_MAX)) {
    throwRegistryException(env, kErrorRetrievingValue);
    return false;
  }
  const auto length = static_cast<jsize>(size);
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) {
    return false;
  }
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
  out->data = array;
  return true;
}

bool string(JNIEnv* env, const std::uint8_t* bytes, std::uint32_t size, Converted* out) {
  ScopedBuffer copy;
  const char* text = terminated(env, bytes, size, copy);
  if (text == nullptr) {
    return false;
  }
  out->data = env->NewStringUTF(text);
  return !env->ExceptionCheck();
}

bool expandedString(JNIEnv* env, const std::uint8_t* bytes, std::uint32_t size,
                    ScopedBuffer& expanded, Converted* out) {
  ScopedBuffer copy;
  const char* text = terminated(env, bytes, size, copy);
  if (text == nullptr) {
    return false;
  }
  const std::uint32_t needed = registry::expandEnvironmentStrings(text, nullptr, 0);
  if (needed == 0 || !expanded.allocate(needed)) {
    throwRegistryException(env, kErrorExpanding);
    return false;
  }
  // A result beyond the buffer means the text did not fit: nothing usable was written.
  const std::uint32_t written = registry::expandEnvironmentStrings(text, expanded.chars(), needed);
  if (written == 0 || written > needed) {
    throwRegistryException(env, kErrorExpanding);
    return false;
  }
  out->data = env->NewStringUTF(expanded.chars());
  return !env->ExceptionCheck();
}

// Little-endian from the bytes there are; missing high bytes count as zero.
bool integer(JNIEnv* env, const std::uint8_t* bytes, std::uint32_t size, Converted* out) {
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < size && i < 4; ++i) {
    bits |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  jclass integerClass = env->FindClass(java::kIntegerClass);
  if (integerClass == nullptr) {
    return false;
  }
  jmethodID constructor = env->GetMethodID(integerClass, "<init>", java::kIntConstructorSignature);
  if (constructor == nullptr) {
    return false;
  }
  out->data = env->NewObject(integerClass, constructor, static_cast<jint>(bits));
  return !env->ExceptionCheck();
}

}  // namespace

bool convertValue(JNIEnv* env, std::uint32_t type, const std::uint8_t* bytes, std::uint32_t size,
                  ScopedBuffer& expansion, Converted* out) {
  switch (type) {
    case registry::kRegNone:
      out->typeName = "REG_NONE";
      return byteArray(env, bytes, size, out);
    case registry::kRegBinary:
      out->typeName = "REG_BINARY";
      return byteArray(env, bytes, size, out);
    case registry::kRegSz:
      out->typeName = "REG_SZ";
      return string(env, bytes, size, out);
    case registry::kRegExpandSz:
      out->typeName = "REG_EXPAND_SZ";
      return expandedString(env, bytes, size, expansion, out);
    case registry::kRegDword:
      out->typeName = "REG_DWORD";
      return integer(env, bytes, size, out);
    case registry::kRegDwordBigEndian:
      // Read exactly as REG_DWORD, with no byte swap: callers rely on it.
      out->typeName = "REG_DWORD_BIG_ENDIAN";
      return integer(env, bytes, size, out);
    default:
      throwRegistryException(env, kUnsupportedType);
      return false;
  }
}

}  // namespace vdz::operations
