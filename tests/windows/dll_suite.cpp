// The built VureDedovuzuZiv.dll as a JVM meets it: loaded with LoadLibrary,
// its nine exports found by the names a JVM looks up (the decorated
// _name@N on x86), each called through a pointer of its JNI-declared type on
// the recording JNI environment. Every call is made through the probe, which
// checks that the callee kept the calling convention (stack pointer and
// callee-saved registers as they were); the probe's own cases show it reports
// a callee that does not. The DLL's registry keys and heap blocks are counted,
// and its registry and heap calls made to fail on demand, by pointing its
// ADVAPI32, KERNEL32 and msvcrt imports at functions of this program. A JNI
// function the recorder does not model throws, and the exception cannot cross
// the DLL: the program ends, and its test fails.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "corvane_velto_hux_base_windows_registry_RegistryKey.h"
#include "tests/native/fixture.h"
#include "tests/native/giving_back.h"
#include "tests/native/harness.h"
#include "tests/native/jvm.h"
#include "tests/windows/dll_suite_reg.h"
#include "tests/windows/imports.h"
#include "tests/windows/probe.h"

using Module = void*;
using Proc = void (*)();
using Hkey = void*;
extern "C" {
__declspec(dllimport) Module __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) Proc __stdcall GetProcAddress(Module module, const char* name);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(Module module, char* name,
                                                                 unsigned long size);
}

namespace vdztest {
namespace {

constexpr jint kCurrentUser = static_cast<jint>(0x80000001u);
constexpr char kTree[] = "Software\\VureDedovuzuZivTests\\Dll";
const std::string kBase = std::string(kTree) + "\\";
const std::string kKeyClass = std::string(kPackage) + "RegistryKey";

#define VDZ_NATIVE(name) Java_corvane_velto_hux_base_windows_registry_RegistryKey_##name

// The exports, each of the type its JNI declaration gives.
struct Exports {
  decltype(&JNI_OnLoad) onLoad = nullptr;
  decltype(&JNI_OnUnload) onUnload = nullptr;
  decltype(&VDZ_NATIVE(exists)) exists = nullptr;
  decltype(&VDZ_NATIVE(hasSubkeys)) hasSubkeys = nullptr;
  decltype(&VDZ_NATIVE(hasValues)) hasValues = nullptr;
  decltype(&VDZ_NATIVE(hasValue)) hasValue = nullptr;
  decltype(&VDZ_NATIVE(getValue)) getValue = nullptr;
  decltype(&VDZ_NATIVE(writeValue__Ljava_lang_String_2Ljava_lang_String_2)) writeString = nullptr;
  decltype(&VDZ_NATIVE(writeValue__Ljava_lang_String_2I)) writeDword = nullptr;
};

Module g_dll = nullptr;
Exports g_exports;
std::string g_missing;  // exports not found, by name

// The name a JVM looks up: on x86 the stdcall decoration, N the bytes of arguments.
std::string exportName(const std::string& name, int argumentBytes) {
#if defined(__i386__)
  return "_" + name + "@" + std::to_string(argumentBytes);
#else
  (void)argumentBytes;
  return name;
#endif
}

template <typename F>
void resolve(F* slot, const std::string& name, int argumentBytes) {
  const std::string lookedUp = exportName(name, argumentBytes);
  *slot = reinterpret_cast<F>(GetProcAddress(g_dll, lookedUp.c_str()));
  if (*slot == nullptr) {
    g_missing += (g_missing.empty() ? "" : ", ") + lookedUp;
  }
}

// ---------------------------------------------------------------------------
// The DLL's keys and heap blocks, counted into the current recorder through
// its imports, and its registry, environment and heap calls failed there on
// demand (the Fault keys of tests/native/jvm.h); the originals are kept here.

using Dword = unsigned long;

void* g_open = nullptr;
void* g_close = nullptr;
void* g_queryInfo = nullptr;
void* g_queryValue = nullptr;
void* g_setValue = nullptr;
void* g_expand = nullptr;
void* g_malloc = nullptr;
void* g_calloc = nullptr;
void* g_realloc = nullptr;
void* g_free = nullptr;

using RegOpenKeyExA = long(__stdcall*)(Hkey, const char*, Dword, Dword, Hkey*);
using RegCloseKey = long(__stdcall*)(Hkey);
using RegQueryInfoKeyA = long(__stdcall*)(Hkey, char*, Dword*, Dword*, Dword*, Dword*, Dword*,
                                          Dword*, Dword*, Dword*, Dword*, void*);
using RegQueryValueExA = long(__stdcall*)(Hkey, const char*, Dword*, Dword*, unsigned char*,
                                          Dword*);
using RegSetValueExA = long(__stdcall*)(Hkey, const char*, Dword, Dword, const unsigned char*,
                                        Dword);
using ExpandEnvironmentStringsA = Dword(__stdcall*)(const char*, char*, Dword);

// The recorder of the native call running, or null between calls.
Jvm* inCall() {
  Jvm* jvm = Jvm::current();
  return jvm != nullptr && jvm->armed() ? jvm : nullptr;
}

// The fault for this call of a service, when one is due.
const Fault* dueFault(const char* service) {
  Jvm* jvm = inCall();
  return jvm != nullptr ? jvm->shouldFail(service) : nullptr;
}

long __stdcall countedOpen(Hkey parent, const char* path, Dword options, Dword access,
                           Hkey* result) {
  const Fault* fault = dueFault("openKey");
  const long status =
      fault != nullptr ? fault->result
                       : reinterpret_cast<RegOpenKeyExA>(g_open)(parent, path, options, access,
                                                                 result);
  if (Jvm* jvm = Jvm::current()) {
    jvm->record("RegOpenKeyExA " + std::string(path == nullptr ? "(null)" : path) + " -> " +
                std::to_string(status));
    if (status == 0) {
      ++jvm->balance().keysOpened;
      jvm->keyOpened(*result);
    }
  }
  return status;
}

long __stdcall countedClose(Hkey key) {
  if (Jvm* jvm = Jvm::current()) {
    jvm->record("RegCloseKey");
    if (!jvm->keyClosed(key)) {
      jvm->violation("RegCloseKey of a key not open");
    }
    ++jvm->balance().keysClosed;
  }
  return reinterpret_cast<RegCloseKey>(g_close)(key);
}

long __stdcall failingQueryInfo(Hkey key, char* className, Dword* classLength, Dword* reserved,
                                Dword* subKeys, Dword* maxSubKeyLength, Dword* maxClassLength,
                                Dword* values, Dword* maxValueNameLength, Dword* maxValueLength,
                                Dword* securityLength, void* lastWrite) {
  if (const Fault* fault = dueFault("queryInfoKey")) {
    return fault->result;
  }
  return reinterpret_cast<RegQueryInfoKeyA>(g_queryInfo)(
      key, className, classLength, reserved, subKeys, maxSubKeyLength, maxClassLength, values,
      maxValueNameLength, maxValueLength, securityLength, lastWrite);
}

// A fault with an answer stands for the registry: the value it describes.
long __stdcall failingQueryValue(Hkey key, const char* name, Dword* reserved, Dword* type,
                                 unsigned char* data, Dword* size) {
  const Fault* fault = dueFault("queryValue");
  if (fault == nullptr) {
    return reinterpret_cast<RegQueryValueExA>(g_queryValue)(key, name, reserved, type, data,
                                                            size);
  }
  if (!fault->answer) {
    return fault->result;
  }
  std::uint32_t answeredType = 0;
  std::uint32_t answeredSize = size != nullptr ? static_cast<std::uint32_t>(*size) : 0;
  const long status = answerQuery(*fault->answer, &answeredType, data,
                                  size != nullptr ? &answeredSize : nullptr);
  if (type != nullptr) {
    *type = answeredType;
  }
  if (size != nullptr) {
    *size = answeredSize;
  }
  return status;
}

long __stdcall failingSetValue(Hkey key, const char* name, Dword reserved, Dword type,
                               const unsigned char* data, Dword size) {
  if (const Fault* fault = dueFault("setValue")) {
    return fault->result;
  }
  return reinterpret_cast<RegSetValueExA>(g_setValue)(key, name, reserved, type, data, size);
}

Dword __stdcall failingExpand(const char* source, char* destination, Dword size) {
  if (const Fault* fault = dueFault("expandEnvironmentStrings")) {
    return static_cast<Dword>(fault->result);
  }
  return reinterpret_cast<ExpandEnvironmentStringsA>(g_expand)(source, destination, size);
}

// The blocks the DLL allocated during the current call, each with its place
// in the order they were allocated (a free of an older block is not counted:
// the DLL's runtime keeps some from its loading).
std::map<void*, int> g_blocks;
int g_allocated = 0;

void startCall() {
  g_blocks.clear();
  g_allocated = 0;
}

void* allocated(void* block) {
  if (Jvm* jvm = inCall(); jvm != nullptr && block != nullptr) {
    ++jvm->balance().blocksAllocated;
    g_blocks[block] = ++g_allocated;
  }
  return block;
}

void* countedMalloc(std::size_t size) {
  if (dueFault("malloc") != nullptr) {
    return nullptr;
  }
  return allocated(reinterpret_cast<void* (*)(std::size_t)>(g_malloc)(size));
}

void* countedCalloc(std::size_t count, std::size_t size) {
  return allocated(reinterpret_cast<void* (*)(std::size_t, std::size_t)>(g_calloc)(count, size));
}

void* countedRealloc(void* block, std::size_t size) {
  void* moved = reinterpret_cast<void* (*)(void*, std::size_t)>(g_realloc)(block, size);
  if (block == nullptr) {
    return allocated(moved);
  }
  if (const auto found = g_blocks.find(block); moved != nullptr && found != g_blocks.end()) {
    const int ordinal = found->second;
    g_blocks.erase(found);
    g_blocks[moved] = ordinal;
  }
  return moved;
}

void countedFree(void* block) {
  if (Jvm* jvm = inCall()) {
    if (const auto found = g_blocks.find(block); found != g_blocks.end()) {
      jvm->record("free #" + std::to_string(found->second));
      ++jvm->balance().blocksFreed;
      g_blocks.erase(found);
    }
  }
  reinterpret_cast<void (*)(void*)>(g_free)(block);
}

// Loads the DLL from lib\ of the build tree this program belongs to
// (tests\windows\dll_tests.exe), resolves the exports, counts keys and blocks.
bool loadDll(std::string* error) {
  char path[1024];
  const unsigned long size = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dll(path, size);
  for (int up = 0; up < 3 && dll.rfind('\\') != std::string::npos; ++up) {
    dll.erase(dll.rfind('\\'));
  }
  dll += "\\lib\\VureDedovuzuZiv.dll";
  g_dll = LoadLibraryA(dll.c_str());
  if (g_dll == nullptr) {
    *error = "LoadLibraryA " + dll + " failed";
    return false;
  }
  resolve(&g_exports.onLoad, "JNI_OnLoad", 8);
  resolve(&g_exports.onUnload, "JNI_OnUnload", 8);
  const std::string prefix = "Java_corvane_velto_hux_base_windows_registry_RegistryKey_";
  resolve(&g_exports.exists, prefix + "exists", 8);
  resolve(&g_exports.hasSubkeys, prefix + "hasSubkeys", 8);
  resolve(&g_exports.hasValues, prefix + "hasValues", 8);
  resolve(&g_exports.hasValue, prefix + "hasValue", 12);
  resolve(&g_exports.getValue, prefix + "getValue", 12);
  resolve(&g_exports.writeString, prefix + "writeValue__Ljava_lang_String_2Ljava_lang_String_2",
          16);
  resolve(&g_exports.writeDword, prefix + "writeValue__Ljava_lang_String_2I", 16);
  struct Import {
    const char* dll;
    const char* function;
    void* replacement;
    void** original;
  };
  const Import imports[] = {
      {"ADVAPI32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&countedOpen), &g_open},
      {"ADVAPI32.dll", "RegCloseKey", reinterpret_cast<void*>(&countedClose), &g_close},
      {"ADVAPI32.dll", "RegQueryInfoKeyA", reinterpret_cast<void*>(&failingQueryInfo),
       &g_queryInfo},
      {"ADVAPI32.dll", "RegQueryValueExA", reinterpret_cast<void*>(&failingQueryValue),
       &g_queryValue},
      {"ADVAPI32.dll", "RegSetValueExA", reinterpret_cast<void*>(&failingSetValue), &g_setValue},
      {"KERNEL32.dll", "ExpandEnvironmentStringsA", reinterpret_cast<void*>(&failingExpand),
       &g_expand},
      {"msvcrt.dll", "malloc", reinterpret_cast<void*>(&countedMalloc), &g_malloc},
      {"msvcrt.dll", "calloc", reinterpret_cast<void*>(&countedCalloc), &g_calloc},
      {"msvcrt.dll", "realloc", reinterpret_cast<void*>(&countedRealloc), &g_realloc},
      {"msvcrt.dll", "free", reinterpret_cast<void*>(&countedFree), &g_free},
  };
  for (const Import& import : imports) {
    if (!replaceImport(g_dll, import.dll, import.function, import.replacement, import.original)) {
      *error = std::string("the DLL imports no ") + import.function + " from " + import.dll;
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Calling an export.

// Everything the DLL took during the calls came back, within the rules.
void checkGivenBack(Jvm& jvm, const std::string& what) {
  for (const std::string& violation : jvm.violations()) {
    fail(__FILE__, __LINE__, what + ": " + violation);
  }
  const Jvm::Balance& balance = jvm.balance();
  if (balance.textsTaken != balance.textsReleased || balance.keysOpened != balance.keysClosed ||
      balance.blocksAllocated != balance.blocksFreed || !jvm.openKeys().empty()) {
    fail(__FILE__, __LINE__,
         what + ": texts " + std::to_string(balance.textsTaken) + " taken/" +
             std::to_string(balance.textsReleased) + " released, keys " +
             std::to_string(balance.keysOpened) + " opened/" + std::to_string(balance.keysClosed) +
             " closed, heap blocks " + std::to_string(balance.blocksAllocated) + " allocated/" +
             std::to_string(balance.blocksFreed) + " freed");
  }
}

void checkCall(Jvm& jvm, const std::string& what, const std::string& breaches) {
  if (!breaches.empty()) {
    fail(__FILE__, __LINE__, what + " broke the calling convention: " + breaches);
  }
  checkGivenBack(jvm, what);
}

// Calls fn through the probe; fails the case where the convention was broken
// or something was not given back.
template <typename F, typename... Args>
std::invoke_result_t<F, Args...> call(Jvm& jvm, const std::string& what, F fn, Args... args) {
  using R = std::invoke_result_t<F, Args...>;
  if (fn == nullptr) {
    fail(__FILE__, __LINE__, what + ": not exported");
    return R();
  }
  std::string breaches;
  startCall();
  jvm.arm(true);
  if constexpr (std::is_void_v<R>) {
    probed(&breaches, fn, args...);
    jvm.arm(false);
    checkCall(jvm, what, breaches);
  } else {
    const R result = probed(&breaches, fn, args...);
    jvm.arm(false);
    checkCall(jvm, what, breaches);
    return result;
  }
}

jobject keyAt(Jvm& jvm, const std::string& path) {
  return jvm.registryKey(kCurrentUser, path.c_str());
}

// ---------------------------------------------------------------------------
// The probe itself: it passes a callee of the right convention and reports
// one of another.

using ExistsFn = decltype(&VDZ_NATIVE(exists));

jboolean JNICALL rightConvention(JNIEnv*, jobject) { return JNI_TRUE; }

#if defined(__i386__)
jboolean __cdecl wrongConvention(JNIEnv*, jobject) { return JNI_TRUE; }
constexpr char kWrongConvention[] = "a __cdecl function (the caller pops)";
constexpr char kWrongBreaches[] = "esp moved by -8";
constexpr char kLostRegisterBreaches[] = "ebx 0x5a5a0001 -> 0";
asm(R"(
  .text
_vdz_loses_ebx:
  xorl %ebx, %ebx
  movl $1, %eax
  ret $8
)");
extern "C" jboolean JNICALL vdz_loses_ebx(JNIEnv*, jobject) asm("_vdz_loses_ebx");
#else
// The System V convention, in which rdi, rsi and xmm6 need not be kept.
__attribute__((sysv_abi)) jboolean wrongConvention(JNIEnv*, jobject) {
  asm volatile("xorl %%esi, %%esi\n\txorl %%edi, %%edi\n\tpxor %%xmm6, %%xmm6" ::
                   : "rsi", "rdi", "xmm6");
  return JNI_TRUE;
}
constexpr char kWrongConvention[] = "a System V function (rdi, rsi, xmm6 not kept)";
constexpr char kWrongBreaches[] = "rdi 0x5a5c0203 -> 0; rsi 0x5a5d0304 -> 0; xmm6 changed";
constexpr char kLostRegisterBreaches[] = "rbx 0x5a5a0001 -> 0";
asm(R"(
  .text
vdz_loses_rbx:
  xorl %ebx, %ebx
  movl $1, %eax
  ret
)");
extern "C" jboolean JNICALL vdz_loses_ebx(JNIEnv*, jobject) asm("vdz_loses_rbx");
#endif

void probeCases() {
  struct Row {
    const char* name;
    ExistsFn fn;
    const char* breaches;
  };
  const Row rows[] = {
      {"a JNICALL function", &rightConvention, ""},
      {kWrongConvention, reinterpret_cast<ExistsFn>(reinterpret_cast<Proc>(&wrongConvention)),
       kWrongBreaches},
      {"a function that loses a callee-saved register", &vdz_loses_ebx, kLostRegisterBreaches},
  };
  for (const Row& row : rows) {
    addCase(std::string("probe: ") + row.name, [row] {
      Jvm jvm;
      std::string breaches;
      CHECK_EQ(probed(&breaches, row.fn, jvm.env(), static_cast<jobject>(nullptr)), JNI_TRUE);
      CHECK_EQ(breaches, std::string(row.breaches));
    });
  }
}

// ---------------------------------------------------------------------------
// The exports.

void checkPending(Jvm& jvm, const std::string& className, const std::string& message) {
  CHECK_EQ(jvm.pendingClass(), className);
  if (!className.empty() && jvm.pending() != nullptr) {
    CHECK_EQ(jvm.pending()->text, message);
  }
}

// getValue's RegistryValue: name, type and data set in that order; its data.
const Object* dataOf(Jvm& jvm, jobject value, jstring name, const char* typeName) {
  if (!jvm.isInstanceOf(value, std::string(kPackage) + "RegistryValue")) {
    fail(__FILE__, __LINE__, "getValue did not return a RegistryValue");
    return nullptr;
  }
  const auto& setters = jvm.object(value)->setterCalls;
  if (setters.size() != 3) {
    fail(__FILE__, __LINE__, "setters called " + std::to_string(setters.size()) + " times");
    return nullptr;
  }
  CHECK(setters[0].first == "setName" && setters[0].second == jvm.object(name));
  CHECK(setters[1].first == "setType" &&
        setters[1].second == jvm.staticField(std::string(kPackage) + "ValueType", typeName));
  CHECK_EQ(setters[2].first, std::string("setData"));
  return setters[2].second;
}

void exportCases() {
  addCase("exports: the nine names a JVM looks up", [] { CHECK_EQ(g_missing, std::string()); });
  addCase("JNI_OnLoad accepts the VM, JNI_OnUnload keeps nothing", [] {
    Jvm jvm;
    CHECK_EQ(call(jvm, "JNI_OnLoad", g_exports.onLoad, jvm.vm(), static_cast<void*>(nullptr)),
             JNI_VERSION_1_2);
    CHECK(jvm.called("GetEnv " + std::to_string(JNI_VERSION_1_2)));
    CHECK(jvm.called("FindClass " + kKeyClass));
    call(jvm, "JNI_OnUnload", g_exports.onUnload, jvm.vm(), static_cast<void*>(nullptr));
    checkPending(jvm, "", "");
  });
  addCase("JNI_OnLoad refuses a VM without JNI 1.2", [] {
    Jvm jvm;
    jvm.inject({"GetEnv"});
    CHECK_EQ(call(jvm, "JNI_OnLoad", g_exports.onLoad, jvm.vm(), static_cast<void*>(nullptr)),
             JNI_ERR);
  });

  using Presence = decltype(&VDZ_NATIVE(exists));
  struct Row {
    const char* native;
    Presence Exports::*fn;
    const char* path;
    jboolean expected;
  };
  const Row rows[] = {
      {"exists", &Exports::exists, "", JNI_TRUE},
      {"exists", &Exports::exists, "Missing", JNI_FALSE},
      {"hasSubkeys", &Exports::hasSubkeys, "Parent", JNI_TRUE},
      {"hasSubkeys", &Exports::hasSubkeys, "Parent\\Child", JNI_FALSE},
      {"hasValues", &Exports::hasValues, "Parent", JNI_FALSE},
  };
  for (const Row& row : rows) {
    addCase(std::string(row.native) + ": " + (*row.path ? row.path : "the tree"), [row] {
      Jvm jvm;
      const std::string path = *row.path ? kBase + row.path : kTree;
      CHECK_EQ(call(jvm, row.native, g_exports.*row.fn, jvm.env(), keyAt(jvm, path)), row.expected);
      checkPending(jvm, "", "");
      CHECK(jvm.called("RegOpenKeyExA"));
    });
  }
  addCase("hasSubkeys: a missing key raises RegistryException", [] {
    Jvm jvm;
    CHECK_EQ(
        call(jvm, "hasSubkeys", g_exports.hasSubkeys, jvm.env(), keyAt(jvm, kBase + "Missing")),
        JNI_FALSE);
    checkPending(jvm, std::string(kPackage) + "RegistryException", "Error opening registry key");
  });

  addCase("hasValue: a missing value raises RegistryException", [] {
    Jvm jvm;
    CHECK_EQ(call(jvm, "hasValue", g_exports.hasValue, jvm.env(), keyAt(jvm, kBase + "Values"),
                  jvm.string("Missing")),
             JNI_FALSE);
    checkPending(jvm, std::string(kPackage) + "RegistryException",
                 "Error retreiving registry key information");
  });

  addCase("writeValue(String,String), then hasValue, hasValues and getValue", [] {
    Jvm jvm;
    jobject key = keyAt(jvm, kBase + "Values");
    CHECK_EQ(call(jvm, "writeValue(String,String)", g_exports.writeString, jvm.env(), key,
                  jvm.string("Text"), jvm.string("hello")),
             JNI_TRUE);
    CHECK_EQ(call(jvm, "hasValue", g_exports.hasValue, jvm.env(), key, jvm.string("Text")),
             JNI_TRUE);
    CHECK_EQ(call(jvm, "hasValues", g_exports.hasValues, jvm.env(), key), JNI_TRUE);
    jstring name = jvm.string("Text");
    const Object* data = dataOf(
        jvm, call(jvm, "getValue", g_exports.getValue, jvm.env(), key, name), name, "REG_SZ");
    if (data != nullptr) {
      CHECK_EQ(data->text, std::string("hello"));
    }
    // The counting reaches the DLL's heap: these calls take a block (the
    // value's buffer), given back by the time they return.
    CHECK(jvm.balance().blocksAllocated > 0);
    checkPending(jvm, "", "");
  });
  addCase("writeValue(String,int), then getValue", [] {
    Jvm jvm;
    jobject key = keyAt(jvm, kBase + "Values");
    CHECK_EQ(call(jvm, "writeValue(String,int)", g_exports.writeDword, jvm.env(), key,
                  jvm.string("Number"), jint{-2}),
             JNI_TRUE);
    jstring name = jvm.string("Number");
    const Object* data = dataOf(
        jvm, call(jvm, "getValue", g_exports.getValue, jvm.env(), key, name), name, "REG_DWORD");
    if (data != nullptr) {
      CHECK_EQ(data->cls->name, std::string("java/lang/Integer"));
      CHECK_EQ(data->number, jint{-2});
    }
    checkPending(jvm, "", "");
  });
}

// ---------------------------------------------------------------------------
// The order of giving back, native by native and way by way: the table the
// JVM-free suite runs too.

// Calls the native's export; what it answers is not looked at here.
void callNative(Jvm& jvm, Native native, jobject key, jstring name, jstring data) {
  JNIEnv* env = jvm.env();
  const char* what = nameOf(native);
  switch (native) {
    case Native::kExists: call(jvm, what, g_exports.exists, env, key); break;
    case Native::kHasSubkeys: call(jvm, what, g_exports.hasSubkeys, env, key); break;
    case Native::kHasValues: call(jvm, what, g_exports.hasValues, env, key); break;
    case Native::kHasValue: call(jvm, what, g_exports.hasValue, env, key, name); break;
    case Native::kGetValue: call(jvm, what, g_exports.getValue, env, key, name); break;
    case Native::kWriteString: call(jvm, what, g_exports.writeString, env, key, name, data); break;
    case Native::kWriteDword: call(jvm, what, g_exports.writeDword, env, key, name, jint{7}); break;
  }
}

void givingBackCases() {
  for (const GivingBack& row : givingBackTable()) {
    addCase(std::string("giving back: ") + nameOf(row.native) + ": " + row.way, [&row] {
      Jvm jvm;
      const std::string path = kBase + (row.place == Place::kMissingKey ? "Missing" : "Values");
      for (const Fault& fault : faultsOf(row, path)) {
        jvm.inject(fault);
      }
      const jobject key = keyAt(jvm, path);
      const jstring name = row.name == nullptr ? nullptr : jvm.string(row.name);
      const jstring data = row.data == nullptr ? nullptr : jvm.string(row.data);
      const std::size_t from = jvm.events().size();
      callNative(jvm, row.native, key, name, data);
      CHECK_EQ(givenBack(jvm.events(), from, path, row.name, row.data), joined(row.expected));
    });
  }
}

}  // namespace
}  // namespace vdztest

int main(int argc, char** argv) {
  using namespace vdztest;
  std::string error;
  if (!prepareRegistry(kDllSuiteReg, kTree, "dll_tests.reg", &error) || !loadDll(&error)) {
    std::printf("cannot prepare: %s\n0 passed, 1 failed\n", error.c_str());
    return 1;
  }
  probeCases();
  exportCases();
  givingBackCases();
  return runCases(argc, argv);
}
