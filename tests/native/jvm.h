// A recording JNI environment for calling the natives without a JVM.
//
// It models just the classes, members and objects the library touches, answers
// the JNI functions the library calls, and records what happens: every call in
// order, every text taken and released, every registry key opened and closed
// (through the counting layer), every heap block, and every breach of the JNI
// rules (a call while an exception is pending, a release of something never
// taken). Any JNI function it does not implement throws UnimplementedJni, so a
// new call in the library fails the test loudly.
//
// Any single lookup, allocation or call can be made to fail on demand with a
// Fault, named by the key the recorder logs for it.
#pragma once

#include <jni.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vdztest {

inline constexpr char kPackage[] = "corvane/velto/hux/base/windows/registry/";

// Makes the next matching call fail. The key is the one the recorder logs:
// "FindClass <class>", "GetFieldID <Class>.<field>", "GetMethodID <Class>.<method>",
// "GetStaticFieldID <Class>.<field>", "CallIntMethod <Class>.<method>",
// "CallVoidMethod <Class>.<method>", "NewObject <Class>", "NewByteArray",
// "NewStringUTF", "GetStringUTFChars <text>", "GetEnv", "malloc", and the registry
// services "openKey", "queryInfoKey", "queryValue", "setValue",
// "expandEnvironmentStrings". Class names are the simple ones (RegistryKey).
struct Fault {
  Fault(std::string faultKey, int nth = 1, long failResult = 0)
      : key(std::move(faultKey)), occurrence(nth), result(failResult) {}
  // Every queryValue answered as a registry holding this type and these bytes
  // would, in place of the registry (to reach data no backend stores).
  static Fault answering(std::uint32_t type, std::string bytes) {
    Fault fault("queryValue", 0);
    fault.answer.emplace(type, std::move(bytes));
    return fault;
  }

  std::string key;
  int occurrence;  // the nth matching call, 0 for every one
  long result;     // what a failing registry service returns instead
  std::optional<std::pair<std::uint32_t, std::string>> answer;
};

// RegQueryValueExA's answer for a value of that type and those bytes: what it
// writes to type, data and size, and its result (0, 87 or 234).
long answerQuery(const std::pair<std::uint32_t, std::string>& value, std::uint32_t* type,
                 std::uint8_t* data, std::uint32_t* size);

struct Class;
struct Field;
struct Method;

// A Java object of the model: an instance, a String, a byte[], a Class or a
// Throwable, told apart by its class.
struct Object {
  Class* cls = nullptr;
  std::string text;                 // String contents, Throwable message
  std::vector<jbyte> bytes;         // byte[] contents
  jint number = 0;                  // RootKey's value, Integer's value
  std::map<const Field*, Object*> fields;
  Class* mirror = nullptr;          // for a Class object: the class it stands for
  std::vector<std::pair<std::string, Object*>> setterCalls;  // RegistryValue's setters, in order
};

struct Field {
  Class* owner;
  std::string name;
  std::string signature;
  bool isStatic;
  Object* staticValue = nullptr;
};

struct Method {
  Class* owner;
  std::string name;
  std::string signature;
};

struct Class {
  std::string name;  // JNI form, java/lang/String
  std::string simpleName;
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<std::unique_ptr<Method>> methods;
  Object* object = nullptr;  // the jclass handed out
};

// Thrown by every JNI function the recorder does not implement.
class UnimplementedJni : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One modelled JVM for one test case. Only one exists at a time; the counting
// layer reaches it through current().
class Jvm {
 public:
  Jvm();
  ~Jvm();
  Jvm(const Jvm&) = delete;
  Jvm& operator=(const Jvm&) = delete;

  static Jvm* current();

  JNIEnv* env() { return &env_; }
  JavaVM* vm() { return &vm_; }

  // Objects the tests pass in.
  jstring string(const std::string& text);
  // A RegistryKey; nullopt root or null path leave that field null.
  jobject registryKey(std::optional<jint> root, const char* path);

  // What the natives produced.
  Object* object(jobject handle) const { return reinterpret_cast<Object*>(handle); }
  bool isInstanceOf(jobject handle, const std::string& className) const;
  Object* staticField(const std::string& className, const std::string& field);
  Object* pending() const { return pending_; }
  std::string pendingClass() const;
  void clearPending() { pending_ = nullptr; }

  // Faults; calls are counted per key from construction.
  void inject(Fault fault) { faults_.push_back(std::move(fault)); }
  // Consumes the fault matching this call of key, if any.
  const Fault* shouldFail(const std::string& key);

  // The record. Events are short texts: "FindClass java/lang/Integer",
  // "GetStringUTFChars Software\\X", "ReleaseStringUTFChars Software\\X",
  // "openKey 0x20019 Software\\X -> 0", "closeKey", "setValue Name 1 6 -> 0", ...
  void record(std::string event) { events_.push_back(std::move(event)); }
  void violation(std::string what) { violations_.push_back(std::move(what)); }
  const std::vector<std::string>& events() const { return events_; }
  const std::vector<std::string>& violations() const { return violations_; }
  bool called(const std::string& prefix) const;

  // Resources taken during a native call, and whether all came back.
  struct Balance {
    int textsTaken = 0;
    int textsReleased = 0;
    int keysOpened = 0;
    int keysClosed = 0;
    int blocksAllocated = 0;
    int blocksFreed = 0;
  };
  Balance& balance() { return balance_; }
  const std::vector<const void*>& openKeys() const { return openKeys_; }
  void keyOpened(const void* key) { openKeys_.push_back(key); }
  bool keyClosed(const void* key);

  // Heap accounting is armed only while a native runs, and counts only the
  // library's own blocks: not those of this recorder or of the registry.
  void arm(bool on) { armed_ = on; }
  bool armed() const { return armed_; }

  // Raises a Throwable of the named class (it must be modelled).
  void throwNew(const std::string& className, const std::string& message);
  // True, recording a violation, when an exception is pending on entry to fn.
  bool pendingOnEntry(const char* fn);

  Class* findClass(const std::string& name);

 private:
  friend struct Functions;

  Class& defineClass(const std::string& name);
  Object* newObject(Class* cls);
  Field& addField(Class& cls, const std::string& name, const std::string& signature,
                  bool isStatic);
  void addMethod(Class& cls, const std::string& name, const std::string& signature);

  JNINativeInterface_ functions_{};
  JNIInvokeInterface_ invoke_{};
  JNIEnv env_{};
  JavaVM vm_{};
  std::map<std::string, std::unique_ptr<Class>> classes_;
  std::deque<std::unique_ptr<Object>> objects_;
  Object* pending_ = nullptr;
  std::vector<Fault> faults_;
  std::map<std::string, int> callCounts_;
  std::vector<std::string> events_;
  std::vector<std::string> violations_;
  Balance balance_;
  std::vector<const void*> openKeys_;
  // Texts handed out by GetStringUTFChars, by address, with their String.
  std::map<const char*, std::pair<std::unique_ptr<char[]>, Object*>> texts_;
  bool armed_ = false;
};

// Forgets the heap blocks of earlier calls (called before each native runs).
void forgetHeapBlocks();

// Pauses heap accounting while it lives: the recorder's and the registry's own
// allocations are not the library's.
class ServiceScope {
 public:
  ServiceScope();
  ~ServiceScope();
  ServiceScope(const ServiceScope&) = delete;
  ServiceScope& operator=(const ServiceScope&) = delete;
  static bool inService();
};

}  // namespace vdztest
