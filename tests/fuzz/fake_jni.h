// A small stand-in for a JNIEnv: just the calls the conversion makes, with
// objects kept in a per-input arena so that every check can look at them.
// Any other JNI call hits a null slot and crashes, which the fuzzer reports.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vdz::fuzz {

struct FakeObject {
  enum Kind { kClass, kByteArray, kString, kInteger } kind;
  std::string text;                // class name, or the modified UTF-8 of a String
  std::vector<std::uint8_t> bytes;  // the elements of a byte[]
  std::int32_t integer = 0;
};

class FakeJni {
 public:
  FakeJni();
  JNIEnv* env() { return &env_; }

  // Forgets every object and the pending exception; sets which calls fail
  // as if the JVM were out of memory.
  void reset(bool failAllocations);

  FakeObject* object(jobject handle) const;
  bool exceptionPending() const { return pending_; }
  const std::string& exceptionClass() const { return exceptionClass_; }

 private:
  static FakeJni& self(JNIEnv* env);
  jobject add(FakeObject object);
  void raise(const std::string& className);

  static jclass findClass(JNIEnv* env, const char* name);
  static jint throwNew(JNIEnv* env, jclass cls, const char* message);
  static jboolean exceptionCheck(JNIEnv* env);
  static jmethodID getMethodId(JNIEnv* env, jclass cls, const char* name, const char* signature);
  static jobject newObject(JNIEnv* env, jclass cls, jmethodID method, ...);
  static jobject newObjectV(JNIEnv* env, jclass cls, jmethodID method, va_list arguments);
  static jbyteArray newByteArray(JNIEnv* env, jsize length);
  static void setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                 const jbyte* buffer);
  static jstring newStringUtf(JNIEnv* env, const char* text);

  JNINativeInterface_ table_{};
  JNIEnv env_{};
  std::vector<std::unique_ptr<FakeObject>> objects_;
  bool pending_ = false;
  bool failAllocations_ = false;
  std::string exceptionClass_;
};

// Whether the bytes are valid modified UTF-8 (what NewStringUTF accepts).
bool isModifiedUtf8(const std::string& text);

}  // namespace vdz::fuzz
