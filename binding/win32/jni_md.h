// Machine-dependent JNI types and linkage for Windows (x86 and x64), in place
// of the JDK's own header so that the cross build needs no Windows JDK.
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#if defined(__MINGW32__) && defined(__i386__)
// On x86 the export names come from a .def file in the MSVC form (_name@N);
// dllexport would add MinGW's own form (name@N) beside each of them.
#define JNIEXPORT
#else
#define JNIEXPORT __declspec(dllexport)
#endif
#define JNIIMPORT __declspec(dllimport)
// The JVM calls natives with __stdcall on x86; x64 has one convention only.
#define JNICALL __stdcall

// LLP64: long is 32 bits on both Windows targets.
typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif  // _JAVASOFT_JNI_MD_H_
