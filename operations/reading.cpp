#include "binding/errors.h"
#include "binding/java_names.h"
#include "binding/key_location.h"
#include "operations/conversion.h"
#include "operations/operations.h"

namespace vdz::operations {
namespace {

// A failed value query raises, then gives back the data buffer (if any), the
// key, the value-name text and the path text, in that order: the buffer and
// the key here, the texts as their owners leave scope.
bool queryFailed(JNIEnv* env, KeyLocation& location, ScopedBuffer& data) {
  throwRegistryException(env, kErrorRetrievingValue);
  data.reset();
  location.closeKey();
  return false;
}

// Reads the value's bytes and converts them. Everything taken from the
// registry and the JVM is given back on return, the heap buffers last.
bool readValue(JNIEnv* env, jobject self, jstring nameString, Converted* out) {
  KeyLocation location(env, self, registry::kKeyRead);
  if (!openedOrRaised(env, location)) {
    return false;
  }
  ScopedUtfChars name(env, nameString);
  if (name.get() == nullptr) {
    return false;
  }
  // Declared before the data buffer, so freed after it.
  ScopedBuffer expansion;
  ScopedBuffer data;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (registry::queryValue(location.key(), name.get(), &type, nullptr, &size) !=
      registry::kSuccess) {
    return queryFailed(env, location, data);
  }
  if (!data.allocate(size) ||
      registry::queryValue(location.key(), name.get(), &type, data.get(), &size) !=
          registry::kSuccess) {
    return queryFailed(env, location, data);
  }
  // Done with the registry: the key, the value-name text, the path text.
  location.closeKey();
  name.reset();
  location.release();
  return convertValue(env, type, data.get(), size, expansion, out);
}

// A new RegistryValue filled through its setters: name, type, data. Stops at
// the first lookup that fails or call that throws, leaving its error pending.
jobject newRegistryValue(JNIEnv* env, jstring name, const Converted& value) {
  jclass typeClass = env->FindClass(java::kValueTypeClass);
  if (typeClass == nullptr) {
    return nullptr;
  }
  jfieldID typeField = env->GetStaticFieldID(typeClass, value.typeName, java::kValueTypeSignature);
  if (typeField == nullptr) {
    return nullptr;
  }
  jobject type = env->GetStaticObjectField(typeClass, typeField);
  jclass valueClass = env->FindClass(java::kRegistryValueClass);
  if (valueClass == nullptr) {
    return nullptr;
  }
  jmethodID constructor = env->GetMethodID(valueClass, "<init>", java::kNoArgConstructorSignature);
  if (constructor == nullptr) {
    return nullptr;
  }
  jobject result = env->NewObject(valueClass, constructor);
  if (result == nullptr) {
    return nullptr;
  }
  struct Setter {
    const char* name;
    const char* signature;
    jobject argument;
  };
  const Setter setters[] = {{"setName", java::kSetNameSignature, name},
                            {"setType", java::kSetTypeSignature, type},
                            {"setData", java::kSetDataSignature, value.data}};
  for (const Setter& setter : setters) {
    jmethodID method = env->GetMethodID(valueClass, setter.name, setter.signature);
    if (method == nullptr) {
      return nullptr;
    }
    env->CallVoidMethod(result, method, setter.argument);
    if (env->ExceptionCheck()) {
      return nullptr;
    }
  }
  return result;
}

}  // namespace

jobject getValue(JNIEnv* env, jobject self, jstring nameString) {
  if (nameString == nullptr) {
    throwNullArgument(env, kNullName);
    return nullptr;
  }
  Converted value;
  if (!readValue(env, self, nameString, &value)) {
    return nullptr;
  }
  return newRegistryValue(env, nameString, value);
}

}  // namespace vdz::operations
