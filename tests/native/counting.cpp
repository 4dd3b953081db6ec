// The counting layer between the library and its services, linked in with
// --wrap so production code is unchanged: every registry service and every
// malloc/free the library makes passes through here while a native runs.
// Each logs itself into the current Jvm, counts what was taken and given back,
// and fails on demand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry/registry.h"
#include "tests/native/jvm.h"

using vdz::registry::Key;
using vdz::registry::Status;

extern "C" {
// The linker's --wrap works on symbol names, so these are the mangled C++ names, declared extern
// "C" to keep them from being mangled again. A changed parameter type in a service changes its
// symbol, and then the declaration, the wrapper and the link option must all follow.
Status __real__ZN3vdz8registry7openKeyEPNS0_6KeyTagEPKcjPS2_(Key, const char*, std::uint32_t,
                                                              Key*);
Status __real__ZN3vdz8registry8closeKeyEPNS0_6KeyTagE(Key);
Status __real__ZN3vdz8registry12queryInfoKeyEPNS0_6KeyTagEPjS3_(Key, std::uint32_t*,
                                                                std::uint32_t*);
Status __real__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(Key, const char*,
                                                                   std::uint32_t*, std::uint8_t*,
                                                                   std::uint32_t*);
Status __real__ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj(Key, const char*, std::uint32_t,
                                                              const std::uint8_t*, std::uint32_t);
std::uint32_t __real__ZN3vdz8registry24expandEnvironmentStringsEPKcPcj(const char*, char*,
                                                                       std::uint32_t);
void* __real_malloc(std::size_t);
void __real_free(void*);
}

namespace {

using vdztest::Jvm;
using vdztest::ServiceScope;

// The recorder watching a native call, or null outside one.
Jvm* watching() {
  // All three conditions matter: a recorder exists, a native call is being watched, and no wrapper
  // is already at work. The last keeps calls made by a real service or by the logging itself from
  // being recorded as the library's own.
  Jvm* jvm = Jvm::current();
  return jvm != nullptr && jvm->armed() && !ServiceScope::inService() ? jvm : nullptr;
}

std::string hex(std::uint32_t value) {
  // Large enough for the widest result: "0x", eight digits and the terminator take 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Building a std::string from a null pointer is undefined, so null gets a visible placeholder in
// the log.
std::string text(const char* chars) { return chars == nullptr ? "(null)" : chars; }

// The library's live heap blocks, each with its place in the order the call
// allocated them (1 for the first). Fixed tables: growing one here would
// allocate from inside malloc.
constexpr int kMaxBlocks = 64;
// A null entry marks a free slot; the ordinal at the same index means something just while the
// entry is set.
void* g_blocks[kMaxBlocks];
int g_ordinals[kMaxBlocks];
// Counts up on each successful allocation and is not lowered by free, so an ordinal is not reused
// until forgetHeapBlocks().
int g_allocated = 0;

}  // namespace

// Drops the records without freeing the blocks. A block forgotten here and freed later in a
// watched call is reported as not allocated by the library.
void vdztest::forgetHeapBlocks() {
  for (void*& slot : g_blocks) {
    slot = nullptr;
  }
  g_allocated = 0;
}

extern "C" {

// The other service wrappers follow this pattern: pass straight through when unwatched, otherwise
// enter a ServiceScope, ask for a fault, run the real service if there is none, and log the
// outcome.
Status __wrap__ZN3vdz8registry7openKeyEPNS0_6KeyTagEPKcjPS2_(Key parent, const char* subKey,
                                                              std::uint32_t access, Key* result) {
  Jvm* jvm = watching();
  if (jvm == nullptr) {
    return __real__ZN3vdz8registry7openKeyEPNS0_6KeyTagEPKcjPS2_(parent, subKey, access, result);
  }
  // Entered after watching(), which would return null inside a scope.
  ServiceScope scope;
  const vdztest::Fault* fault = jvm->shouldFail("openKey");
  // A fault replaces the real call altogether, so the store is not touched and result is not
  // written.
  const Status status =
      fault != nullptr
          ? static_cast<Status>(fault->result)
          : __real__ZN3vdz8registry7openKeyEPNS0_6KeyTagEPKcjPS2_(parent, subKey, access, result);
  jvm->record("openKey " + hex(access) + " " + text(subKey) + " -> " + std::to_string(status));
  // A failed open hands out no key, so it must not add to what has to be closed.
  if (status == vdz::registry::kSuccess) {
    ++jvm->balance().keysOpened;
    jvm->keyOpened(*result);
  }
  return status;
}

// Asks for no fault, so a watched close reaches the real service each time.
Status __wrap__ZN3vdz8registry8closeKeyEPNS0_6KeyTagE(Key key) {
  Jvm* jvm = watching();
  if (jvm == nullptr) {
    return __real__ZN3vdz8registry8closeKeyEPNS0_6KeyTagE(key);
  }
  ServiceScope scope;
  jvm->record("closeKey");
  // Checked before the real close, while the handle still identifies an open key. An unknown key
  // is reported, yet still counted and passed on.
  if (!jvm->keyClosed(key)) {
    jvm->violation("closeKey of a key not open");
  }
  ++jvm->balance().keysClosed;
  return __real__ZN3vdz8registry8closeKeyEPNS0_6KeyTagE(key);
}

Status __wrap__ZN3vdz8registry12queryInfoKeyEPNS0_6KeyTagEPjS3_(Key key, std::uint32_t* subKeys,
                                                                std::uint32_t* values) {
  Jvm* jvm = watching();
  if (jvm == nullptr) {
    return __real__ZN3vdz8registry12queryInfoKeyEPNS0_6KeyTagEPjS3_(key, subKeys, values);
  }
  ServiceScope scope;
  const vdztest::Fault* fault = jvm->shouldFail("queryInfoKey");
  const Status status =
      fault != nullptr ? static_cast<Status>(fault->result)
                       : __real__ZN3vdz8registry12queryInfoKeyEPNS0_6KeyTagEPjS3_(key, subKeys,
                                                                                  values);
  jvm->record("queryInfoKey -> " + std::to_string(status));
  return status;
}

Status __wrap__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(Key key, const char* name,
                                                                   std::uint32_t* type,
                                                                   std::uint8_t* data,
                                                                   std::uint32_t* size) {
  Jvm* jvm = watching();
  if (jvm == nullptr) {
    return __real__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(key, name, type, data,
                                                                       size);
  }
  ServiceScope scope;
  const vdztest::Fault* fault = jvm->shouldFail("queryValue");
  // Three outcomes: no fault runs the real query; a fault with an answer lets answerQuery act on
  // the caller's type, data and size; a fault without one returns its status and leaves those
  // outputs alone.
  const Status status =
      fault == nullptr
          ? __real__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(key, name, type, data,
                                                                        size)
      : fault->answer ? static_cast<Status>(vdztest::answerQuery(*fault->answer, type, data, size))
                      : static_cast<Status>(fault->result);
  jvm->record("queryValue " + text(name) + " -> " + std::to_string(status));
  return status;
}

Status __wrap__ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj(Key key, const char* name,
                                                              std::uint32_t type,
                                                              const std::uint8_t* data,
                                                              std::uint32_t size) {
  Jvm* jvm = watching();
  if (jvm == nullptr) {
    return __real__ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj(key, name, type, data, size);
  }
  ServiceScope scope;
  const vdztest::Fault* fault = jvm->shouldFail("setValue");
  const Status status =
      fault != nullptr
          ? static_cast<Status>(fault->result)
          : __real__ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj(key, name, type, data, size);
  // Logs type and size but not the data: four bytes of type 4 stored under "n" read "setValue n 4
  // 4 -> 0" when the status is 0.
  jvm->record("setValue " + text(name) + " " + std::to_string(type) + " " + std::to_string(size) +
              " -> " + std::to_string(status));
  return status;
}

std::uint32_t __wrap__ZN3vdz8registry24expandEnvironmentStringsEPKcPcj(const char* source,
                                                                       char* destination,
                                                                       std::uint32_t size) {
  Jvm* jvm = watching();
  if (jvm == nullptr) {
    return __real__ZN3vdz8registry24expandEnvironmentStringsEPKcPcj(source, destination, size);
  }
  ServiceScope scope;
  const vdztest::Fault* fault = jvm->shouldFail("expandEnvironmentStrings");
  // This service returns a number rather than a Status, so a fault's result becomes that number
  // and destination is left unwritten.
  const std::uint32_t result =
      fault != nullptr
          ? static_cast<std::uint32_t>(fault->result)
          : __real__ZN3vdz8registry24expandEnvironmentStringsEPKcPcj(source, destination, size);
  jvm->record("expandEnvironmentStrings " + std::to_string(size) + " -> " +
              std::to_string(result));
  return result;
}

void* __wrap_malloc(std::size_t size) {
  Jvm* jvm = watching();
  if (jvm == nullptr) {
    return __real_malloc(size);
  }
  ServiceScope scope;
  // Decided before allocating, so a forced failure leaves no block behind and does not change the
  // balance.
  if (jvm->shouldFail("malloc") != nullptr) {
    jvm->record("malloc " + std::to_string(size) + " -> null");
    return nullptr;
  }
  void* block = __real_malloc(size);
  jvm->record("malloc " + std::to_string(size));
  if (block == nullptr) {
    return nullptr;
  }
  // Counted before the slot search, so a block that finds the table full is still in the balance.
  ++jvm->balance().blocksAllocated;
  ++g_allocated;
  // Takes the first free slot, so position says nothing about age: after three allocations and a
  // free of the first, the next block gets slot 0 with ordinal 4.
  for (int i = 0; i < kMaxBlocks; ++i) {
    if (g_blocks[i] == nullptr) {
      g_blocks[i] = block;
      g_ordinals[i] = g_allocated;
      return block;
    }
  }
  // Reached when 64 blocks are already live. The caller still gets its memory, but a later free of
  // it finds no entry and is a second violation.
  jvm->violation("more live heap blocks than the recorder tracks");
  return block;
}

void __wrap_free(void* block) {
  Jvm* jvm = watching();
  // Freeing null does nothing in C, so it is neither logged nor counted.
  if (jvm == nullptr || block == nullptr) {
    __real_free(block);
    return;
  }
  ServiceScope scope;
  // Ordinals start at 1, so 0 is left to mean that the block was not found.
  int ordinal = 0;
  for (int i = 0; i < kMaxBlocks; ++i) {
    if (g_blocks[i] == block) {
      // Emptying the slot makes a second free of the same address count as unknown, unless malloc
      // has handed that address out again.
      g_blocks[i] = nullptr;
      ordinal = g_ordinals[i];
    }
  }
  // Logs the ordinal instead of the address, which may differ from run to run, so expected logs
  // can be compared as text.
  jvm->record(ordinal != 0 ? "free #" + std::to_string(ordinal) : "free");
  if (ordinal != 0) {
    ++jvm->balance().blocksFreed;
  } else {
    jvm->violation("free of a block the library did not allocate");
  }
  __real_free(block);
}

}  // extern "C"
