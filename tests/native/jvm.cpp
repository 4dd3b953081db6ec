/*
 * Plays the part of a JVM for the native code under test: JNI function tables that lead to a small
 * in-memory model of classes, objects, fields and methods. The Jvm constructor builds tables and
 * model and makes itself current, which is how the table functions find it. A handle is the
 * address of a model object. A typical call notes breaches of the JNI rules, logs an event, asks
 * shouldFail whether a fault is set for its key, and otherwise answers from the model. answerQuery
 * stands apart and hands out a registry value under the size rules of a Windows query.
 */
#include "tests/native/jvm.h"

#include <cstdarg>
#include <cstring>
#include <utility>

namespace vdztest {
namespace {

// Set at the end of the constructor and cleared by the destructor, whichever Jvm that is. One Jvm
// has to be gone before the next is built, or destroying the older one leaves the newer without a
// current pointer.
Jvm* g_current = nullptr;
// A depth and not a flag, so the end of a nested scope does not end the service of the outer one.
int g_serviceDepth = 0;

// Gives Integer for java/lang/Integer; a name without a slash, such as [B, comes back whole.
std::string simpleName(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A class that throwNew is asked for must be defined, because the lookup's result becomes the
// throwable's class and pendingClass dereferences it. A new exception type used by the functions
// below therefore needs an entry here.
const char* const kThrowables[] = {
    "corvane/velto/hux/base/windows/registry/RegistryException",
    "java/lang/NullPointerException",
    "java/lang/OutOfMemoryError",
    "java/lang/NoClassDefFoundError",
    "java/lang/NoSuchFieldError",
    "java/lang/NoSuchMethodError",
    "java/lang/IllegalStateException",
    "java/lang/ArrayIndexOutOfBoundsException",
};

const char* const kValueTypes[] = {"REG_NONE",  "REG_SZ",   "REG_EXPAND_SZ",
                                   "REG_BINARY", "REG_DWORD", "REG_DWORD_BIG_ENDIAN",
                                   "REG_LINK",  "REG_MULTI_SZ", "REG_QWORD"};

// One stub per slot of a function table: each names its slot when called.
template <std::size_t Slot>
void unimplemented() {
  if (Jvm* jvm = Jvm::current()) {
    jvm->arm(false);
    jvm->violation("unimplemented JNI function, slot " + std::to_string(Slot));
  }
  // A stub has no result to hand back, whatever the slot's real signature is, so it leaves by
  // exception.
  throw UnimplementedJni("the library called JNI function table slot " + std::to_string(Slot) +
                         " (in jni.h order), which the recording environment does not implement");
}

template <typename Table, std::size_t... Slots>
void fillWithStubs(Table& table, std::index_sequence<Slots...>) {
  using Stub = void (*)();
  // The pack expands to one instantiation per slot, so slot n of the table receives
  // unimplemented<n>. The reserved entries at the start of a JNI table count as slots too, which
  // keeps the numbers in step with jni.h.
  const Stub stubs[] = {&unimplemented<Slots>...};
  static_assert(sizeof(Table) == sizeof(stubs), "a function table is an array of pointers");
  std::memcpy(&table, stubs, sizeof stubs);
}

template <typename Table>
void fillWithStubs(Table& table) {
  // The number of slots follows from the table's size, so a jni.h with a longer table needs no
  // change here.
  fillWithStubs(table, std::make_index_sequence<sizeof(Table) / sizeof(void (*)())>{});
}

}  // namespace

ServiceScope::ServiceScope() { ++g_serviceDepth; }
ServiceScope::~ServiceScope() { --g_serviceDepth; }
bool ServiceScope::inService() { return g_serviceDepth > 0; }

// The JNI functions the library calls. Each pauses heap accounting, checks the
// pending-exception rule, logs itself and answers from the model.
struct Functions {
  static Jvm& jvm() { return *Jvm::current(); }
  static Object* obj(jobject handle) { return reinterpret_cast<Object*>(handle); }
  static Class* classOf(jclass handle) {
    Object* object = obj(handle);
    // Only the objects that defineClass makes for classes are given a mirror. Callers take a null
    // result to mean that the handle is not a class.
    return object == nullptr ? nullptr : object->mirror;
  }
  template <typename T>
  static T handle(Object* object) {
    return reinterpret_cast<T>(object);
  }

  static jint JNICALL GetEnv(JavaVM*, void** penv, jint version) {
    ServiceScope scope;
    jvm().record("GetEnv " + std::to_string(version));
    // shouldFail stands first, so the call is counted even when the version alone would refuse it.
    if (jvm().shouldFail("GetEnv") != nullptr || version < JNI_VERSION_1_1) {
      *penv = nullptr;
      return JNI_EVERSION;
    }
    *penv = jvm().env();
    return JNI_OK;
  }

  static jclass JNICALL FindClass(JNIEnv*, const char* name) {
    ServiceScope scope;
    jvm().pendingOnEntry("FindClass");
    jvm().record(std::string("FindClass ") + name);
    Class* cls = jvm().findClass(name);
    // Both ways of failing end as JNI prescribes, with null returned and NoClassDefFoundError
    // pending. An unknown class is refused before shouldFail runs and so is not counted.
    if (cls == nullptr || jvm().shouldFail("FindClass " + std::string(name)) != nullptr) {
      jvm().throwNew("java/lang/NoClassDefFoundError", name);
      return nullptr;
    }
    return handle<jclass>(cls->object);
  }

  static jclass JNICALL GetObjectClass(JNIEnv*, jobject object) {
    ServiceScope scope;
    jvm().pendingOnEntry("GetObjectClass");
    if (object == nullptr) {
      jvm().violation("GetObjectClass of null");
      return nullptr;
    }
    return handle<jclass>(obj(object)->cls->object);
  }

  // Serves both field lookups. The key, for example "GetFieldID RegistryKey.path", is the log
  // entry as well as the fault key. Name, signature and staticness must all match; a mismatch ends
  // just like an injected fault, with null and NoSuchFieldError pending.
  static Field* findField(const char* fn, jclass clazz, const char* name, const char* sig,
                          bool isStatic) {
    Class* cls = classOf(clazz);
    if (cls == nullptr) {
      jvm().violation(std::string(fn) + " on something that is not a class");
      return nullptr;
    }
    const std::string key = std::string(fn) + " " + cls->simpleName + "." + name;
    jvm().record(key);
    if (jvm().shouldFail(key) == nullptr) {
      for (auto& field : cls->fields) {
        if (field->name == name && field->signature == sig && field->isStatic == isStatic) {
          return field.get();
        }
      }
    }
    jvm().throwNew("java/lang/NoSuchFieldError", name);
    return nullptr;
  }

  static jfieldID JNICALL GetFieldID(JNIEnv*, jclass clazz, const char* name, const char* sig) {
    ServiceScope scope;
    jvm().pendingOnEntry("GetFieldID");
    return reinterpret_cast<jfieldID>(findField("GetFieldID", clazz, name, sig, false));
  }

  static jfieldID JNICALL GetStaticFieldID(JNIEnv*, jclass clazz, const char* name,
                                           const char* sig) {
    ServiceScope scope;
    jvm().pendingOnEntry("GetStaticFieldID");
    return reinterpret_cast<jfieldID>(findField("GetStaticFieldID", clazz, name, sig, true));
  }

  static jobject JNICALL GetObjectField(JNIEnv*, jobject object, jfieldID id) {
    ServiceScope scope;
    jvm().pendingOnEntry("GetObjectField");
    auto* field = reinterpret_cast<Field*>(id);
    // The owner must be exactly the object's class, since the model knows no inheritance.
    if (object == nullptr || field == nullptr || field->isStatic || field->owner != obj(object)->cls) {
      jvm().violation("GetObjectField with a field of another class, or on null");
      return nullptr;
    }
    // A field that was never set has no entry in the map and reads as a Java null.
    const auto found = obj(object)->fields.find(field);
    return found == obj(object)->fields.end() ? nullptr : handle<jobject>(found->second);
  }

  static jobject JNICALL GetStaticObjectField(JNIEnv*, jclass clazz, jfieldID id) {
    ServiceScope scope;
    jvm().pendingOnEntry("GetStaticObjectField");
    auto* field = reinterpret_cast<Field*>(id);
    if (field == nullptr || !field->isStatic || field->owner != classOf(clazz)) {
      jvm().violation("GetStaticObjectField with a field of another class");
      return nullptr;
    }
    return handle<jobject>(field->staticValue);
  }

  static jmethodID JNICALL GetMethodID(JNIEnv*, jclass clazz, const char* name, const char* sig) {
    ServiceScope scope;
    jvm().pendingOnEntry("GetMethodID");
    Class* cls = classOf(clazz);
    if (cls == nullptr) {
      jvm().violation("GetMethodID on something that is not a class");
      return nullptr;
    }
    // The signature is not part of the key, so a fault on a method name applies to each overload
    // of it.
    const std::string key = "GetMethodID " + cls->simpleName + "." + name;
    jvm().record(key);
    if (jvm().shouldFail(key) == nullptr) {
      for (auto& method : cls->methods) {
        if (method->name == name && method->signature == sig) {
          return reinterpret_cast<jmethodID>(method.get());
        }
      }
    }
    jvm().throwNew("java/lang/NoSuchMethodError", name);
    return nullptr;
  }

  // The method, checked to belong to the object's class.
  static Method* methodOf(const char* fn, jobject object, jmethodID id) {
    auto* method = reinterpret_cast<Method*>(id);
    if (object == nullptr || method == nullptr || method->owner != obj(object)->cls) {
      jvm().violation(std::string(fn) + " with a method of another class, or on null");
      return nullptr;
    }
    return method;
  }

  // The three CallIntMethod forms end here under one log and fault key, so a test need not know
  // which form the library's call went through.
  static jint callInt(jobject object, jmethodID id) {
    Method* method = methodOf("CallIntMethod", object, id);
    if (method == nullptr) {
      return 0;
    }
    const std::string key = "CallIntMethod " + method->owner->simpleName + "." + method->name;
    jvm().record(key);
    if (method->signature != "()I") {
      jvm().violation(key + " on a method that does not return int");
      return 0;
    }
    if (jvm().shouldFail(key) != nullptr) {
      jvm().throwNew("java/lang/IllegalStateException", "thrown by " + method->name);
      return 0;
    }
    return obj(object)->number;
  }

  static jint JNICALL CallIntMethod(JNIEnv*, jobject object, jmethodID id, ...) {
    ServiceScope scope;
    jvm().pendingOnEntry("CallIntMethod");
    return callInt(object, id);
  }
  // The C++ wrappers in jni.h turn a variadic call into this V form, while C code reaches the
  // plain entry, so both have to be filled in.
  static jint JNICALL CallIntMethodV(JNIEnv*, jobject object, jmethodID id, va_list) {
    ServiceScope scope;
    jvm().pendingOnEntry("CallIntMethodV");
    return callInt(object, id);
  }
  static jint JNICALL CallIntMethodA(JNIEnv*, jobject object, jmethodID id, const jvalue*) {
    ServiceScope scope;
    jvm().pendingOnEntry("CallIntMethodA");
    return callInt(object, id);
  }

  // RegistryValue's setters, each taking one object argument of its type.
  static void callVoid(jobject object, jmethodID id, jobject argument) {
    Method* method = methodOf("CallVoidMethod", object, id);
    if (method == nullptr) {
      return;
    }
    const std::string key = "CallVoidMethod " + method->owner->simpleName + "." + method->name;
    jvm().record(key);
    const std::string argumentType =
        argument == nullptr ? "" : "L" + obj(argument)->cls->name + ";";
    // Takes the text between the parentheses. In (Ljava/lang/String;)V the closing one is at index
    // 19, so 18 characters from index 1 give Ljava/lang/String;.
    const std::string wanted = method->signature.substr(1, method->signature.find(')') - 1);
    // A null argument fits any parameter. Otherwise the class must match exactly, except for a
    // java/lang/Object parameter, which is how setData can take values of different classes.
    if (method->signature.back() != 'V' ||
        (argument != nullptr && wanted != argumentType && wanted != "Ljava/lang/Object;")) {
      jvm().violation(key + " with an argument of type " + argumentType);
      return;
    }
    if (jvm().shouldFail(key) != nullptr) {
      jvm().throwNew("java/lang/IllegalStateException", "thrown by " + method->name);
      return;
    }
    // A setter changes no field; the name and argument are kept in call order for a test to look
    // at.
    obj(object)->setterCalls.emplace_back(method->name, obj(argument));
  }

  static void JNICALL CallVoidMethod(JNIEnv*, jobject object, jmethodID id, ...) {
    ServiceScope scope;
    jvm().pendingOnEntry("CallVoidMethod");
    va_list args;
    va_start(args, id);
    // The argument has to be fetched here, between va_start and va_end, because callVoid is shared
    // with forms that receive it differently. One object argument is assumed, as each setter takes
    // one.
    jobject argument = va_arg(args, jobject);
    va_end(args);
    callVoid(object, id, argument);
  }
  static void JNICALL CallVoidMethodV(JNIEnv*, jobject object, jmethodID id, va_list args) {
    ServiceScope scope;
    jvm().pendingOnEntry("CallVoidMethodV");
    callVoid(object, id, va_arg(args, jobject));
  }
  static void JNICALL CallVoidMethodA(JNIEnv*, jobject object, jmethodID id, const jvalue* args) {
    ServiceScope scope;
    jvm().pendingOnEntry("CallVoidMethodA");
    callVoid(object, id, args[0].l);
  }

  // Constructors: Integer(int) and RegistryValue().
  static jobject construct(jclass clazz, jmethodID id, jint argument) {
    Class* cls = classOf(clazz);
    auto* method = reinterpret_cast<Method*>(id);
    // Checked before the key is built, since both the key and the new object rely on a valid
    // class.
    if (cls == nullptr || method == nullptr || method->owner != cls || method->name != "<init>") {
      jvm().violation("NewObject with a constructor of another class");
      return nullptr;
    }
    const std::string key = "NewObject " + cls->simpleName;
    jvm().record(key);
    if (jvm().shouldFail(key) != nullptr) {
      jvm().throwNew("java/lang/OutOfMemoryError", "no room for " + cls->simpleName);
      return nullptr;
    }
    Object* object = jvm().newObject(cls);
    // Only Integer's constructor carries a value; RegistryValue's takes none and its argument
    // stays unused.
    if (method->signature == "(I)V") {
      object->number = argument;
    }
    return handle<jobject>(object);
  }

  static jobject JNICALL NewObject(JNIEnv*, jclass clazz, jmethodID id, ...) {
    ServiceScope scope;
    jvm().pendingOnEntry("NewObject");
    jint argument = 0;
    auto* method = reinterpret_cast<Method*>(id);
    // Reading an argument that was not passed is undefined, so the list is touched only for a
    // constructor that takes an int. A null id gets through to construct, which reports it.
    if (method != nullptr && method->signature == "(I)V") {
      va_list args;
      va_start(args, id);
      argument = va_arg(args, jint);
      va_end(args);
    }
    return construct(clazz, id, argument);
  }
  static jobject JNICALL NewObjectV(JNIEnv*, jclass clazz, jmethodID id, va_list args) {
    ServiceScope scope;
    jvm().pendingOnEntry("NewObjectV");
    auto* method = reinterpret_cast<Method*>(id);
    const jint argument =
        method != nullptr && method->signature == "(I)V" ? va_arg(args, jint) : 0;
    return construct(clazz, id, argument);
  }
  static jobject JNICALL NewObjectA(JNIEnv*, jclass clazz, jmethodID id, const jvalue* args) {
    ServiceScope scope;
    jvm().pendingOnEntry("NewObjectA");
    auto* method = reinterpret_cast<Method*>(id);
    const jint argument = method != nullptr && method->signature == "(I)V" ? args[0].i : 0;
    return construct(clazz, id, argument);
  }

  static const char* JNICALL GetStringUTFChars(JNIEnv*, jstring string, jboolean* isCopy) {
    ServiceScope scope;
    jvm().pendingOnEntry("GetStringUTFChars");
    Object* object = obj(string);
    if (object == nullptr || object->cls->name != "java/lang/String") {
      jvm().violation("GetStringUTFChars of something that is not a String");
      return nullptr;
    }
    // The text is part of the key, so a fault can pick one String among several:
    // "GetStringUTFChars Text" fails the value name and leaves the path alone.
    const std::string key = "GetStringUTFChars " + object->text;
    jvm().record(key);
    if (jvm().shouldFail(key) != nullptr) {
      jvm().throwNew("java/lang/OutOfMemoryError", "no room for the text");
      return nullptr;
    }
    // Each call makes its own copy, even for the same String, so every take has a distinct address
    // and needs its own release.
    auto copy = std::make_unique<char[]>(object->text.size() + 1);
    std::memcpy(copy.get(), object->text.c_str(), object->text.size() + 1);
    // Fetched before the move below empties copy. The buffer itself stays where it is, so the
    // address serves as the map key while the map entry owns the memory.
    const char* chars = copy.get();
    jvm().texts_[chars] = {std::move(copy), object};
    ++jvm().balance().textsTaken;
    if (isCopy != nullptr) {
      *isCopy = JNI_TRUE;
    }
    return chars;
  }

  static void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring string, const char* chars) {
    ServiceScope scope;
    // JNI allows this call while an exception is pending, so there is no pendingOnEntry here. A
    // second release of the same text finds no entry and counts as a violation, as does a release
    // with another String.
    const auto found = jvm().texts_.find(chars);
    if (found == jvm().texts_.end() || found->second.second != obj(string)) {
      jvm().violation("ReleaseStringUTFChars of a text not taken from that String");
      return;
    }
    // The log entry reads through found, so it has to come before the erase, which also frees the
    // copy.
    jvm().record("ReleaseStringUTFChars " + found->second.second->text);
    ++jvm().balance().textsReleased;
    jvm().texts_.erase(found);
  }

  static jint JNICALL ThrowNew(JNIEnv*, jclass clazz, const char* message) {
    ServiceScope scope;
    jvm().pendingOnEntry("ThrowNew");
    Class* cls = classOf(clazz);
    if (cls == nullptr) {
      jvm().violation("ThrowNew with something that is not a class");
      return -1;
    }
    // This entry is what givenBack() reports as "raise". A null message shows as (null) in the log
    // but becomes an empty text in the exception.
    jvm().record("ThrowNew " + cls->simpleName + " " + (message ? message : "(null)"));
    jvm().throwNew(cls->name, message ? message : "");
    return 0;
  }

  static jboolean JNICALL ExceptionCheck(JNIEnv*) {
    // Asking about a pending exception is legal at any time, so this neither checks for one nor
    // logs itself.
    return jvm().pending() != nullptr ? JNI_TRUE : JNI_FALSE;
  }

  static jthrowable JNICALL ExceptionOccurred(JNIEnv*) {
    return handle<jthrowable>(jvm().pending());
  }

  static jbyteArray JNICALL NewByteArray(JNIEnv*, jsize length) {
    ServiceScope scope;
    jvm().pendingOnEntry("NewByteArray");
    jvm().record("NewByteArray " + std::to_string(length));
    if (length < 0) {
      jvm().violation("NewByteArray of a negative length");
      return nullptr;
    }
    // The fault key leaves out the length that the log entry carries, so a fault hits whatever
    // size is asked for.
    if (jvm().shouldFail("NewByteArray") != nullptr) {
      jvm().throwNew("java/lang/OutOfMemoryError", "no room for the array");
      return nullptr;
    }
    Object* array = jvm().newObject(jvm().findClass("[B"));
    array->bytes.assign(static_cast<std::size_t>(length), 0);
    return handle<jbyteArray>(array);
  }

  static void JNICALL SetByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length,
                                         const jbyte* bytes) {
    ServiceScope scope;
    jvm().pendingOnEntry("SetByteArrayRegion");
    Object* object = obj(array);
    if (object == nullptr || object->cls->name != "[B") {
      jvm().violation("SetByteArrayRegion of something that is not a byte[]");
      return;
    }
    // Negative values are refused first, as they would turn into huge sizes. The sum is then taken
    // in size_t, where 2147483647 + 1 does not overflow as it would in jsize. A bad region is a
    // Java exception here, not a violation, and leaves the array as it was.
    if (start < 0 || length < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > object->bytes.size()) {
      jvm().throwNew("java/lang/ArrayIndexOutOfBoundsException", "region out of bounds");
      return;
    }
    // An empty vector's data pointer may be null, and memcpy must not be given one even for zero
    // bytes.
    if (length > 0) {
      std::memcpy(object->bytes.data() + start, bytes, static_cast<std::size_t>(length));
    }
  }

  static jstring JNICALL NewStringUTF(JNIEnv*, const char* bytes) {
    ServiceScope scope;
    jvm().pendingOnEntry("NewStringUTF");
    jvm().record("NewStringUTF");
    if (bytes == nullptr) {
      jvm().violation("NewStringUTF of null");
      return nullptr;
    }
    if (jvm().shouldFail("NewStringUTF") != nullptr) {
      jvm().throwNew("java/lang/OutOfMemoryError", "no room for the String");
      return nullptr;
    }
    // The String takes the bytes up to the first zero, so anything behind an embedded zero is not
    // part of it.
    return jvm().string(bytes);
  }
};

Jvm::Jvm() {
  // Filling overwrites the whole table, so it must come before the assignments below.
  fillWithStubs(functions_);
  functions_.FindClass = &Functions::FindClass;
  functions_.GetObjectClass = &Functions::GetObjectClass;
  functions_.GetFieldID = &Functions::GetFieldID;
  functions_.GetObjectField = &Functions::GetObjectField;
  functions_.GetStaticFieldID = &Functions::GetStaticFieldID;
  functions_.GetStaticObjectField = &Functions::GetStaticObjectField;
  functions_.GetMethodID = &Functions::GetMethodID;
  functions_.CallIntMethod = &Functions::CallIntMethod;
  functions_.CallIntMethodV = &Functions::CallIntMethodV;
  functions_.CallIntMethodA = &Functions::CallIntMethodA;
  functions_.CallVoidMethod = &Functions::CallVoidMethod;
  functions_.CallVoidMethodV = &Functions::CallVoidMethodV;
  functions_.CallVoidMethodA = &Functions::CallVoidMethodA;
  functions_.NewObject = &Functions::NewObject;
  functions_.NewObjectV = &Functions::NewObjectV;
  functions_.NewObjectA = &Functions::NewObjectA;
  functions_.GetStringUTFChars = &Functions::GetStringUTFChars;
  functions_.ReleaseStringUTFChars = &Functions::ReleaseStringUTFChars;
  functions_.ThrowNew = &Functions::ThrowNew;
  functions_.ExceptionCheck = &Functions::ExceptionCheck;
  functions_.ExceptionOccurred = &Functions::ExceptionOccurred;
  functions_.NewByteArray = &Functions::NewByteArray;
  functions_.SetByteArrayRegion = &Functions::SetByteArrayRegion;
  functions_.NewStringUTF = &Functions::NewStringUTF;
  env_.functions = &functions_;

  fillWithStubs(invoke_);
  invoke_.GetEnv = &Functions::GetEnv;
  vm_.functions = &invoke_;

  const std::string package = kPackage;
  // This class goes first, because each later defineClass looks it up to give the new class's
  // object a class of its own.
  defineClass("java/lang/Class");
  defineClass("java/lang/String");
  defineClass("[B");
  for (const char* name : kThrowables) {
    defineClass(name);
  }
  Class& rootKey = defineClass(package + "RootKey");
  addMethod(rootKey, "getValue", "()I");
  Class& registryKey = defineClass(package + "RegistryKey");
  // registryKey reaches root as fields[0] and path as fields[1], so these two must stay in this
  // order.
  addField(registryKey, "root", "L" + package + "RootKey;", false);
  addField(registryKey, "path", "Ljava/lang/String;", false);
  Class& valueType = defineClass(package + "ValueType");
  for (const char* name : kValueTypes) {
    Field& field = addField(valueType, name, "L" + package + "ValueType;", true);
    // Each constant is a separate object, as in a Java enum, so tests can compare by address; the
    // text only names it.
    field.staticValue = newObject(&valueType);
    field.staticValue->text = name;
  }
  Class& registryValue = defineClass(package + "RegistryValue");
  addMethod(registryValue, "<init>", "()V");
  addMethod(registryValue, "setName", "(Ljava/lang/String;)V");
  addMethod(registryValue, "setType", "(L" + package + "ValueType;)V");
  addMethod(registryValue, "setData", "(Ljava/lang/Object;)V");
  Class& integer = defineClass("java/lang/Integer");
  addMethod(integer, "<init>", "(I)V");

  g_current = this;
}

Jvm::~Jvm() { g_current = nullptr; }

Jvm* Jvm::current() { return g_current; }

Class& Jvm::defineClass(const std::string& name) {
  auto cls = std::make_unique<Class>();
  cls->name = name;
  cls->simpleName = simpleName(name);
  // The Class stays in place on the heap when its unique_ptr moves into the map, so this reference
  // outlives the move and later definitions.
  Class& result = *cls;
  classes_[name] = std::move(cls);
  // java/lang/Class is its own class, so its object points back to the class being defined.
  Class* classClass = name == "java/lang/Class" ? &result : findClass("java/lang/Class");
  result.object = newObject(classClass);
  result.object->mirror = &result;
  return result;
}

// The Jvm owns the objects, and nothing here removes one, so a handle stays valid as long as the
// Jvm lives. Each sits in its own allocation, so its address does not change as more are added.
Object* Jvm::newObject(Class* cls) {
  objects_.push_back(std::make_unique<Object>());
  objects_.back()->cls = cls;
  return objects_.back().get();
}

Field& Jvm::addField(Class& cls, const std::string& name, const std::string& signature,
                     bool isStatic) {
  // A jfieldID is the Field's address, so the Field gets its own allocation and does not move when
  // the vector grows. Methods are held the same way for jmethodID.
  cls.fields.push_back(std::make_unique<Field>(Field{&cls, name, signature, isStatic}));
  return *cls.fields.back();
}

void Jvm::addMethod(Class& cls, const std::string& name, const std::string& signature) {
  cls.methods.push_back(std::make_unique<Method>(Method{&cls, name, signature}));
}

Class* Jvm::findClass(const std::string& name) {
  const auto found = classes_.find(name);
  return found == classes_.end() ? nullptr : found->second.get();
}

// Logs nothing and consults no faults, so a test can build its arguments without disturbing the
// events or call counts it checks later.
jstring Jvm::string(const std::string& text) {
  Object* object = newObject(findClass("java/lang/String"));
  object->text = text;
  return reinterpret_cast<jstring>(object);
}

jobject Jvm::registryKey(std::optional<jint> root, const char* path) {
  const std::string package = kPackage;
  Class* cls = findClass(package + "RegistryKey");
  Object* key = newObject(cls);
  // Tests whether a root was given, not its value: a root of 0 still gets a RootKey, while nullopt
  // leaves the field unset, so GetObjectField returns null.
  if (root) {
    Object* rootObject = newObject(findClass(package + "RootKey"));
    rootObject->number = *root;
    key->fields[cls->fields[0].get()] = rootObject;
  }
  if (path != nullptr) {
    key->fields[cls->fields[1].get()] = object(string(path));
  }
  return reinterpret_cast<jobject>(key);
}

bool Jvm::isInstanceOf(jobject handle, const std::string& className) const {
  // Compares exact names: a null handle gives false, and a superclass does not match.
  return handle != nullptr && object(handle)->cls->name == className;
}

Object* Jvm::staticField(const std::string& className, const std::string& field) {
  // className must name a defined class, as the result is used unchecked; an unknown field name
  // gives null.
  Class* cls = findClass(className);
  for (auto& candidate : cls->fields) {
    if (candidate->name == field) {
      return candidate->staticValue;
    }
  }
  return nullptr;
}

std::string Jvm::pendingClass() const { return pending_ == nullptr ? "" : pending_->cls->name; }

// Counts the call under its key even when no fault is set. An occurrence is the number of the call
// with exactly this key, starting at 1, and 0 stands for every call. With an occurrence 2 fault
// listed ahead of an occurrence 0 one, call 1 skips to the second and call 2 gets the first.
const Fault* Jvm::shouldFail(const std::string& key) {
  const int call = ++callCounts_[key];
  for (const Fault& fault : faults_) {
    if (fault.key == key && (fault.occurrence == 0 || fault.occurrence == call)) {
      return &fault;
    }
  }
  return nullptr;
}

bool Jvm::called(const std::string& prefix) const {
  for (const std::string& event : events_) {
    // Matches by prefix, so "NewByteArray" finds the entry "NewByteArray 4" without knowing the
    // length.
    if (event.compare(0, prefix.size(), prefix) == 0) {
      return true;
    }
  }
  return false;
}

bool Jvm::keyClosed(const void* key) {
  for (auto it = openKeys_.begin(); it != openKeys_.end(); ++it) {
    if (*it == key) {
      // Removes one entry per close, so closing a key again returns false unless it was opened
      // twice. The erase invalidates the iterator, hence the return straight after it.
      openKeys_.erase(it);
      return true;
    }
  }
  return false;
}

// Unlike the JNI ThrowNew, this logs nothing, so exceptions of the model's own making do not show
// up as "raise": the "no path text" rows expect no steps although OutOfMemoryError is pending. An
// exception already pending is replaced.
void Jvm::throwNew(const std::string& className, const std::string& message) {
  Object* throwable = newObject(findClass(className));
  throwable->text = message;
  pending_ = throwable;
}

bool Jvm::pendingOnEntry(const char* fn) {
  if (pending_ == nullptr) {
    return false;
  }
  // The breach is noted and the call goes on; the table functions do not use the returned flag.
  violation(std::string(fn) + " called while " + pending_->cls->name + " (" + pending_->text +
            ") is pending");
  return true;
}

long answerQuery(const std::pair<std::uint32_t, std::string>& value, std::uint32_t* type,
                 std::uint8_t* data, std::uint32_t* size) {
  constexpr long kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
  constexpr long kMoreData = 234;         // ERROR_MORE_DATA
  const auto& [valueType, bytes] = value;
  const auto needed = static_cast<std::uint32_t>(bytes.size());
  if (type != nullptr) {
    *type = valueType;
  }
  // Without a size, only the type can be asked for; a buffer of unknown length is refused.
  if (size == nullptr) {
    return data == nullptr ? 0 : kInvalidParameter;
  }
  // A null buffer asks for the size and succeeds. For a value of 6 bytes, a buffer of 4 is left
  // untouched and gives 234, and one of 6 or more is filled and gives 0; each time the size comes
  // back as 6, so a caller can allocate and ask again.
  const bool fits = data == nullptr || *size >= needed;
  if (data != nullptr && fits) {
    std::memcpy(data, bytes.data(), needed);
  }
  *size = needed;
  return fits ? 0 : kMoreData;
}

}  // namespace vdztest
