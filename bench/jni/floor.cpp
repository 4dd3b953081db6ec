// The JNI floor behind bench.FloorKey: every JNI call the real natives make,
// in their order, with nothing cached, over a registry that answers at once
// with a fixed value. Only the registry work is missing.
#include <jni.h>

#include <cstdint>
#include <cstring>

namespace {

// GetFieldID and GetStaticFieldID take the descriptor form, "L...;", while FindClass takes the
// bare slash-separated name, so ValueType is spelled both ways here.
constexpr char kRootKeySignature[] = "Lcorvane/velto/hux/base/windows/registry/RootKey;";
constexpr char kValueTypeClass[] = "corvane/velto/hux/base/windows/registry/ValueType";
constexpr char kValueTypeSignature[] = "Lcorvane/velto/hux/base/windows/registry/ValueType;";
constexpr char kRegistryValueClass[] = "corvane/velto/hux/base/windows/registry/RegistryValue";

// The fixed answers, shaped like the benchmark store's values.
constexpr char kText[] = "text of key 500";
// Agrees with kText, as in the generated store, where key 500 holds both this text and this
// number.
constexpr std::uint32_t kNumber = 500;
// Keeps the registry stand-in from being optimised away; per thread, so that
// threads calling at once share no cache line here.
thread_local volatile std::uint32_t gSink = 0;

// Reads the first byte of each text, so the strings obtained through JNI are really used. A null
// name adds 0, and the unsigned sum may wrap freely.
void answer(const char* path, const char* name) {
  gSink = gSink + static_cast<std::uint32_t>(path[0]) + (name ? static_cast<std::uint32_t>(name[0]) : 0u);
}

// getRootKey and the key location: the path text, or null on an early failure.
const char* locate(JNIEnv* env, jobject self, jstring* pathOut) {
  // The class is looked up here and again for the path field. The repeat is part of the cost being
  // measured, so folding the two lookups into one would lower the floor.
  jclass keyClass = env->GetObjectClass(self);
  jfieldID rootField = env->GetFieldID(keyClass, "root", kRootKeySignature);
  if (rootField == nullptr) return nullptr;
  jobject root = env->GetObjectField(self, rootField);
  // A null root or path field ends the call with no Java exception pending, whereas a failed field
  // or method lookup leaves its error pending. Callers treat both alike and return false or null.
  if (root == nullptr) return nullptr;
  jclass rootClass = env->GetObjectClass(root);
  jmethodID getValue = env->GetMethodID(rootClass, "getValue", "()I");
  if (getValue == nullptr) return nullptr;
  const jint rootValue = env->CallIntMethod(root, getValue);
  if (env->ExceptionCheck()) return nullptr;
  gSink = gSink + static_cast<std::uint32_t>(rootValue);
  jclass pathClass = env->GetObjectClass(self);
  jfieldID pathField = env->GetFieldID(pathClass, "path", "Ljava/lang/String;");
  if (pathField == nullptr) return nullptr;
  auto path = static_cast<jstring>(env->GetObjectField(self, pathField));
  if (path == nullptr) return nullptr;
  *pathOut = path;
  // On success the caller owns these characters and must release them with the string stored in
  // pathOut. If this returns null, pathOut is already set but there is nothing to release.
  return env->GetStringUTFChars(path, nullptr);
}

// Builds the Java result through a no-argument constructor and three setters. Null means a step
// failed, and its local references are left for the VM to drop when the native returns.
jobject newValue(JNIEnv* env, jstring name, bool number) {
  const char* typeName = number ? "REG_DWORD" : "REG_SZ";
  jobject data = nullptr;
  if (number) {
    jclass integerClass = env->FindClass("java/lang/Integer");
    if (integerClass == nullptr) return nullptr;
    jmethodID constructor = env->GetMethodID(integerClass, "<init>", "(I)V");
    if (constructor == nullptr) return nullptr;
    data = env->NewObject(integerClass, constructor, static_cast<jint>(kNumber));
  } else {
    // The scan for a terminator finds it at index 15 of the 16 bytes, so text is kText; the search
    // is there for its cost.
    const char* text = std::memchr(kText, 0, sizeof kText) != nullptr ? kText : nullptr;
    data = env->NewStringUTF(text);
  }
  // Covers both branches: a failed NewObject or NewStringUTF leaves an exception pending, and the
  // class lookups below must not run with one.
  if (env->ExceptionCheck()) return nullptr;
  jclass typeClass = env->FindClass(kValueTypeClass);
  if (typeClass == nullptr) return nullptr;
  jfieldID typeField = env->GetStaticFieldID(typeClass, typeName, kValueTypeSignature);
  if (typeField == nullptr) return nullptr;
  jobject type = env->GetStaticObjectField(typeClass, typeField);
  jclass valueClass = env->FindClass(kRegistryValueClass);
  if (valueClass == nullptr) return nullptr;
  jmethodID constructor = env->GetMethodID(valueClass, "<init>", "()V");
  if (constructor == nullptr) return nullptr;
  jobject result = env->NewObject(valueClass, constructor);
  if (result == nullptr) return nullptr;
  // One row per setter, called in this order. Each signature has to match the Java method exactly,
  // or GetMethodID returns null and the half-filled object is abandoned.
  const struct {
    const char* name;
    const char* signature;
    jobject argument;
  } setters[] = {{"setName", "(Ljava/lang/String;)V", name},
                 {"setType", "(Lcorvane/velto/hux/base/windows/registry/ValueType;)V", type},
                 {"setData", "(Ljava/lang/Object;)V", data}};
  for (const auto& setter : setters) {
    jmethodID method = env->GetMethodID(valueClass, setter.name, setter.signature);
    if (method == nullptr) return nullptr;
    env->CallVoidMethod(result, method, setter.argument);
    if (env->ExceptionCheck()) return nullptr;
  }
  return result;
}

// ThrowNew merely marks the exception as pending and native code runs on, so callers must return
// straight after this.
void throwNull(JNIEnv* env) {
  jclass npe = env->FindClass("java/lang/NullPointerException");
  if (npe != nullptr) env->ThrowNew(npe, "name is null");
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_bench_FloorKey_exists(JNIEnv* env, jobject self) {
  jstring path = nullptr;
  const char* text = locate(env, self, &path);
  if (text == nullptr) return JNI_FALSE;
  answer(text, nullptr);
  env->ReleaseStringUTFChars(path, text);
  return JNI_TRUE;
}

// A plain C++ call, so it adds no second Java-to-native transition to the measurement.
JNIEXPORT jboolean JNICALL Java_bench_FloorKey_hasSubkeys(JNIEnv* env, jobject self) {
  return Java_bench_FloorKey_exists(env, self);
}

JNIEXPORT jboolean JNICALL Java_bench_FloorKey_hasValues(JNIEnv* env, jobject self) {
  return Java_bench_FloorKey_exists(env, self);
}

// The null check precedes locate, so the throwing path holds no string characters. Afterwards the
// path text is released whether or not the name could be read.
JNIEXPORT jboolean JNICALL Java_bench_FloorKey_hasValue(JNIEnv* env, jobject self, jstring name) {
  if (name == nullptr) {
    throwNull(env);
    return JNI_FALSE;
  }
  jstring path = nullptr;
  const char* text = locate(env, self, &path);
  if (text == nullptr) return JNI_FALSE;
  const char* nameText = env->GetStringUTFChars(name, nullptr);
  if (nameText != nullptr) {
    answer(text, nameText);
    env->ReleaseStringUTFChars(name, nameText);
  }
  env->ReleaseStringUTFChars(path, text);
  return nameText != nullptr ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_bench_FloorKey_getValue(JNIEnv* env, jobject self, jstring name) {
  if (name == nullptr) {
    throwNull(env);
    return nullptr;
  }
  jstring path = nullptr;
  const char* text = locate(env, self, &path);
  if (text == nullptr) return nullptr;
  const char* nameText = env->GetStringUTFChars(name, nullptr);
  if (nameText == nullptr) {
    env->ReleaseStringUTFChars(path, text);
    return nullptr;
  }
  answer(text, nameText);
  // The first letter picks the kind of answer: "Number" gives a REG_DWORD of 500, "Text" a REG_SZ.
  // It must be read before the name's characters are released.
  const bool number = nameText[0] == 'N';
  env->ReleaseStringUTFChars(name, nameText);
  env->ReleaseStringUTFChars(path, text);
  // Both texts are released by now, so the early returns in newValue have nothing to clean up.
  return newValue(env, name, number);
}

// The part after the double underscore encodes the parameter types, with _2 for a semicolon. The
// VM needs it to tell the two writeValue overloads apart, so the symbol must follow the Java
// signature.
JNIEXPORT jboolean JNICALL Java_bench_FloorKey_writeValue__Ljava_lang_String_2Ljava_lang_String_2(
    JNIEnv* env, jobject self, jstring name, jstring data) {
  if (name == nullptr || data == nullptr) {
    throwNull(env);
    return JNI_FALSE;
  }
  jstring path = nullptr;
  const char* text = locate(env, self, &path);
  if (text == nullptr) return JNI_FALSE;
  bool ok = false;
  const char* nameText = env->GetStringUTFChars(name, nullptr);
  if (nameText != nullptr) {
    const char* dataText = env->GetStringUTFChars(data, nullptr);
    if (dataText != nullptr) {
      // strlen walks the whole data text, as finding its size would. answer then reads the
      // terminator, which adds 0 to gSink.
      answer(text, dataText + std::strlen(dataText));
      ok = true;
      env->ReleaseStringUTFChars(data, dataText);
    }
    env->ReleaseStringUTFChars(name, nameText);
  }
  env->ReleaseStringUTFChars(path, text);
  return ok ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_bench_FloorKey_writeValue__Ljava_lang_String_2I(
    JNIEnv* env, jobject self, jstring name, jint data) {
  if (name == nullptr) {
    throwNull(env);
    return JNI_FALSE;
  }
  jstring path = nullptr;
  const char* text = locate(env, self, &path);
  if (text == nullptr) return JNI_FALSE;
  const char* nameText = env->GetStringUTFChars(name, nullptr);
  if (nameText == nullptr) {
    env->ReleaseStringUTFChars(path, text);
    return JNI_FALSE;
  }
  gSink = gSink + static_cast<std::uint32_t>(data);
  answer(text, nameText);
  env->ReleaseStringUTFChars(name, nameText);
  env->ReleaseStringUTFChars(path, text);
  return JNI_TRUE;
}

}  // extern "C"
