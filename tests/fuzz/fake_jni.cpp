/*
 * Serves a few JNI functions from an in-memory arena, so that conversion code can run without a
 * JVM. The constructor fills a function table with static functions, which find their FakeJni
 * again through the env they are given. Calls that break a checked JNI rule abort the process,
 * while failures a JVM would report become a pending exception. Handles are the addresses of arena
 * objects, good until reset() empties the arena. Since reset() is also what clears a pending
 * exception, it has to run between inputs.
 */
#include "fake_jni.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vdz::fuzz {
namespace {

// The method ID the fake hands out for Integer(int).
jmethodID integerConstructor() {
  // Just the address matters: it is non-null and unique for the life of the process, so newObjectV
  // can recognise the ID by comparing pointers.
  static char marker;
  return reinterpret_cast<jmethodID>(&marker);
}

// Being noreturn, it lets callers use a pointer right after checking it, with no else branch.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "JNI misuse: %s\n", what);
  std::abort();
}

}  // namespace

// The object has to stay where it was built: env_ points at table_ and reserved0 at this, and a
// move would carry both old addresses along.
FakeJni::FakeJni() {
  table_.FindClass = &FakeJni::findClass;
  table_.ThrowNew = &FakeJni::throwNew;
  table_.ExceptionCheck = &FakeJni::exceptionCheck;
  table_.GetMethodID = &FakeJni::getMethodId;
  table_.NewObject = &FakeJni::newObject;
  table_.NewObjectV = &FakeJni::newObjectV;
  table_.NewByteArray = &FakeJni::newByteArray;
  table_.SetByteArrayRegion = &FakeJni::setByteArrayRegion;
  table_.NewStringUTF = &FakeJni::newStringUtf;
  // The env's first slot points at the table; the fake's own address is kept
  // in a reserved slot so the static calls find it.
  table_.reserved0 = this;
  env_.functions = &table_;
}

void FakeJni::reset(bool failAllocations) {
  objects_.clear();
  pending_ = false;
  exceptionClass_.clear();
  failAllocations_ = failAllocations;
}

FakeJni& FakeJni::self(JNIEnv* env) {
  return *static_cast<FakeJni*>(env->functions->reserved0);
}

// Compares addresses and never dereferences the handle, so null or a foreign handle yields null
// instead of a bad read.
FakeObject* FakeJni::object(jobject handle) const {
  for (const auto& owned : objects_) {
    if (reinterpret_cast<jobject>(owned.get()) == handle) {
      return owned.get();
    }
  }
  return nullptr;
}

jobject FakeJni::add(FakeObject object) {
  // Each object has its own heap allocation, so growth of the vector moves the owning pointers but
  // leaves handles valid.
  objects_.push_back(std::make_unique<FakeObject>(std::move(object)));
  return reinterpret_cast<jobject>(objects_.back().get());
}

void FakeJni::raise(const std::string& className) {
  pending_ = true;
  exceptionClass_ = className;
}

jclass FakeJni::findClass(JNIEnv* env, const char* name) {
  FakeJni& fake = self(env);
  if (fake.pending_) misuse("FindClass with an exception pending");
  if (name == nullptr) misuse("FindClass(null)");
  // Any name is accepted and gets a fresh object; the name kept here is what throwNew reports and
  // getMethodId compares.
  FakeObject cls{FakeObject::kClass, name, {}, 0};
  return static_cast<jclass>(fake.add(cls));
}

jint FakeJni::throwNew(JNIEnv* env, jclass cls, const char* message) {
  FakeJni& fake = self(env);
  FakeObject* object = fake.object(cls);
  if (object == nullptr || object->kind != FakeObject::kClass) misuse("ThrowNew on a non-class");
  if (message == nullptr || std::strlen(message) == 0) misuse("ThrowNew without a message");
  fake.raise(object->text);
  return 0;
}

jboolean FakeJni::exceptionCheck(JNIEnv* env) { return self(env).pending_ ? JNI_TRUE : JNI_FALSE; }

jmethodID FakeJni::getMethodId(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  FakeJni& fake = self(env);
  if (fake.pending_) misuse("GetMethodID with an exception pending");
  FakeObject* object = fake.object(cls);
  if (object == nullptr || object->kind != FakeObject::kClass) misuse("GetMethodID on a non-class");
  if (object->text == "java/lang/Integer" && std::strcmp(name, "<init>") == 0 &&
      std::strcmp(signature, "(I)V") == 0) {
    return integerConstructor();
  }
  fake.raise("java/lang/NoSuchMethodError");
  return nullptr;
}

jobject FakeJni::newObject(JNIEnv* env, jclass cls, jmethodID method, ...) {
  std::va_list arguments;
  va_start(arguments, method);
  jobject result = newObjectV(env, cls, method, arguments);
  va_end(arguments);
  return result;
}

// The C++ JNIEnv's NewObject forwards here.
jobject FakeJni::newObjectV(JNIEnv* env, jclass cls, jmethodID method, va_list arguments) {
  FakeJni& fake = self(env);
  if (fake.pending_) misuse("NewObject with an exception pending");
  FakeObject* object = fake.object(cls);
  if (object == nullptr || object->text != "java/lang/Integer" || method != integerConstructor()) {
    misuse("NewObject of something else than Integer(int)");
  }
  // Matches the (I)V signature; jint is an int, so it passes through variadic arguments unchanged.
  const jint value = va_arg(arguments, jint);
  if (fake.failAllocations_) {
    fake.raise("java/lang/OutOfMemoryError");
    return nullptr;
  }
  return fake.add(FakeObject{FakeObject::kInteger, {}, {}, value});
}

jbyteArray FakeJni::newByteArray(JNIEnv* env, jsize length) {
  FakeJni& fake = self(env);
  if (fake.pending_) misuse("NewByteArray with an exception pending");
  if (length < 0) misuse("NewByteArray with a negative length");
  // Tested after the misuse checks, so a wrong call aborts even in a run where allocations fail.
  if (fake.failAllocations_) {
    fake.raise("java/lang/OutOfMemoryError");
    return nullptr;
  }
  FakeObject array{FakeObject::kByteArray, {}, std::vector<std::uint8_t>(static_cast<std::size_t>(length)), 0};
  return static_cast<jbyteArray>(fake.add(std::move(array)));
}

void FakeJni::setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                 const jbyte* buffer) {
  FakeJni& fake = self(env);
  if (fake.pending_) misuse("SetByteArrayRegion with an exception pending");
  FakeObject* object = fake.object(array);
  if (object == nullptr || object->kind != FakeObject::kByteArray) misuse("SetByteArrayRegion on a non-array");
  // The sum is taken in size_t because start 1 plus length 2147483647 would overflow jsize. On a
  // 4-byte array, start 2 with length 3 gives 5 and raises; start 4 with length 0 passes.
  if (start < 0 || length < 0 ||
      static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > object->bytes.size()) {
    fake.raise("java/lang/ArrayIndexOutOfBoundsException");
    return;
  }
  // An empty copy never touches buffer, so it may be null then.
  if (length > 0) {
    std::memcpy(object->bytes.data() + start, buffer, static_cast<std::size_t>(length));
  }
}

jstring FakeJni::newStringUtf(JNIEnv* env, const char* text) {
  FakeJni& fake = self(env);
  if (fake.pending_) misuse("NewStringUTF with an exception pending");
  if (text == nullptr) misuse("NewStringUTF(null)");
  std::string copy(text);  // reads up to the NUL: out of bounds if there is none
  if (fake.failAllocations_) {
    fake.raise("java/lang/OutOfMemoryError");
    return nullptr;
  }
  return static_cast<jstring>(fake.add(FakeObject{FakeObject::kString, std::move(copy), {}, 0}));
}

// Checks the shape of each sequence, not the code point it encodes. A zero byte is refused because
// modified UTF-8 writes NUL as C0 80, and leads from F0 up are refused because it has no four-byte
// form.
bool isModifiedUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length = 0;
    if (c == 0) {
      return false;
    } else if (c < 0x80) {
      length = 1;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
    } else {
      return false;
    }
    // Must precede the loop, which reads p[i]: a text ending in E2 82 needs three bytes but has
    // two left.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace vdz::fuzz
