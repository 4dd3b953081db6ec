// Registry bytes to Java objects, by registry type.
#pragma once

#include <jni.h>

#include <cstdint>

#include "binding/scoped.h"

namespace vdz::operations {

struct Converted {
  const char* typeName = nullptr;  // the ValueType field of the type
  jobject data = nullptr;          // byte[], String or Integer
};

// Builds the Java form of a value's bytes. False when a Java error or a
// RegistryException is pending; the caller then makes no further JNI call.
// Never reads past size bytes, whatever the type. A REG_EXPAND_SZ is expanded
// into expansion, which the caller frees after the bytes' own buffer.
bool convertValue(JNIEnv* env, std::uint32_t type, const std::uint8_t* bytes, std::uint32_t size,
                  ScopedBuffer& expansion, Converted* out);

}  // namespace vdz::operations
