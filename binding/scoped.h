// Scoped owners for what a native borrows or acquires during one call: the
// text of a Java String, an open registry key (registry/scoped_key.h) and a
// heap buffer. Each gives
// its resource back when it goes out of scope, so every path out of a native
// gives back what it took; reset() releases early where an order is required.
#pragma once

#include <jni.h>

#include <cstdlib>

#include "registry/scoped_key.h"

namespace vdz {

// The modified-UTF-8 text of a Java String, from GetStringUTFChars.
class ScopedUtfChars {
 public:
  ScopedUtfChars(JNIEnv* env, jstring string)
      : env_(env), string_(string),
        chars_(string == nullptr ? nullptr : env->GetStringUTFChars(string, nullptr)) {}
  ~ScopedUtfChars() { reset(); }
  ScopedUtfChars(const ScopedUtfChars&) = delete;
  ScopedUtfChars& operator=(const ScopedUtfChars&) = delete;

  // Takes the text of a String on an owner made empty.
  void acquire(jstring string) {
    reset();
    string_ = string;
    chars_ = string == nullptr ? nullptr : env_->GetStringUTFChars(string, nullptr);
  }
  const char* get() const { return chars_; }
  void reset() {
    if (chars_ != nullptr) {
      env_->ReleaseStringUTFChars(string_, chars_);
      chars_ = nullptr;
    }
  }

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_;
};

// A block from the C runtime heap, freed once.
class ScopedBuffer {
 public:
  ScopedBuffer() = default;
  ~ScopedBuffer() { reset(); }
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;

  // False when the heap has no block of that size (never for a size of 0).
  bool allocate(std::size_t size) {
    reset();
    data_ = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    return data_ != nullptr;
  }
  unsigned char* get() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }
  void reset() {
    std::free(data_);
    data_ = nullptr;
  }

 private:
  unsigned char* data_ = nullptr;
};

}  // namespace vdz
