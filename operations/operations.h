// The seven natives of RegistryKey, one straight sequence each.
#pragma once

#include <jni.h>

namespace vdz::operations {

// existence.cpp
jboolean exists(JNIEnv* env, jobject self);

// presence.cpp
jboolean hasSubkeys(JNIEnv* env, jobject self);
jboolean hasValues(JNIEnv* env, jobject self);
jboolean hasValue(JNIEnv* env, jobject self, jstring name);

// reading.cpp
jobject getValue(JNIEnv* env, jobject self, jstring name);

// writing.cpp
jboolean writeString(JNIEnv* env, jobject self, jstring name, jstring data);
jboolean writeDword(JNIEnv* env, jobject self, jstring name, jint data);

}  // namespace vdz::operations
