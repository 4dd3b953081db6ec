// Names and signatures of the Java classes and members the natives use.
#pragma once

namespace vdz::java {

// Class names are written with slashes and without the L and semicolon, as FindClass expects.
inline constexpr char kRegistryKeyClass[] = "corvane/velto/hux/base/windows/registry/RegistryKey";
inline constexpr char kRegistryExceptionClass[] =
    "corvane/velto/hux/base/windows/registry/RegistryException";
inline constexpr char kValueTypeClass[] = "corvane/velto/hux/base/windows/registry/ValueType";
inline constexpr char kRegistryValueClass[] =
    "corvane/velto/hux/base/windows/registry/RegistryValue";
inline constexpr char kIntegerClass[] = "java/lang/Integer";
inline constexpr char kNullPointerExceptionClass[] = "java/lang/NullPointerException";

// As a field or parameter type, a class needs the leading L and closing semicolon. A signature
// that does not match the Java declaration makes the lookup return null with an error pending.
inline constexpr char kRootKeySignature[] = "Lcorvane/velto/hux/base/windows/registry/RootKey;";
inline constexpr char kStringSignature[] = "Ljava/lang/String;";
inline constexpr char kValueTypeSignature[] = "Lcorvane/velto/hux/base/windows/registry/ValueType;";
inline constexpr char kIntSignature[] = "()I";
inline constexpr char kNoArgConstructorSignature[] = "()V";
inline constexpr char kIntConstructorSignature[] = "(I)V";
inline constexpr char kSetNameSignature[] = "(Ljava/lang/String;)V";
inline constexpr char kSetTypeSignature[] = "(Lcorvane/velto/hux/base/windows/registry/ValueType;)V";
// The parameter is an Object, so a primitive int must be boxed before it is passed.
inline constexpr char kSetDataSignature[] = "(Ljava/lang/Object;)V";

}  // namespace vdz::java
