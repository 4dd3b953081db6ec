// A call made from a few lines of assembly, so that nothing of the compiler's
// stands between the caller and the callee: the callee-saved registers are
// loaded with known values before the call and read back after it, and the
// stack pointer is read just before the arguments are pushed (x86) or just
// before the call (x64) and again on return. A callee keeping the JNI
// convention (__stdcall on x86, the one Windows x64 convention) leaves them all
// as they were; one of another convention does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vdztest {

#if defined(__i386__)
// ebx, esi, edi, ebp, esp
inline constexpr int kProbeRegisters = 5;
inline constexpr int kProbeVectors = 0;
#elif defined(__x86_64__)
// rbx, rbp, rdi, rsi, r12-r15, rsp; and xmm6-xmm15, two halves each
inline constexpr int kProbeRegisters = 9;
inline constexpr int kProbeVectors = 20;
#endif

// The layout the assembly reads and writes; keep both in step.
struct ProbeCall {
  const void* target = nullptr;
  std::uintptr_t args[4] = {};
  std::uintptr_t count = 0;
  std::uintptr_t result = 0;
  std::uintptr_t before[kProbeRegisters] = {};  // the stack pointer's slot filled by the probe
  std::uintptr_t after[kProbeRegisters] = {};
#if defined(__x86_64__)
  std::uint64_t vectorsBefore[kProbeVectors] = {};
  std::uint64_t vectorsAfter[kProbeVectors] = {};
#endif
};

// Makes the call, pushing count words (x86, right to left) or passing four in
// registers (x64); fills result, before's stack pointer and after.
void probe(ProbeCall* call);

// What the callee changed that it had to keep: "" when nothing,
// else e.g. "esp moved by -8; ebx 0x5a5a0001 -> 0".
std::string conventionBreaches(const ProbeCall& call);

template <typename T>
std::uintptr_t asWord(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<std::uintptr_t>(value);
  } else {
    // jint and the like: the low bits of the word, as a 32-bit push would give.
    return static_cast<std::uintptr_t>(static_cast<std::make_unsigned_t<T>>(value));
  }
}

template <typename R>
R fromWord(std::uintptr_t word) {
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(word);
  } else {
    // Only the return register's low bits of the type's width are defined.
    return static_cast<R>(static_cast<std::make_unsigned_t<R>>(word));
  }
}

// Calls fn, of a JNI-declared function pointer type, through the probe; its
// return type and arguments are fn's. *breaches gets conventionBreaches().
template <typename F, typename... Args>
std::invoke_result_t<F, Args...> probed(std::string* breaches, F fn, Args... args) {
  static_assert(sizeof...(Args) <= 4, "the probe passes at most four arguments");
  using R = std::invoke_result_t<F, Args...>;
  ProbeCall call;
  call.target = reinterpret_cast<const void*>(fn);
  const std::uintptr_t words[] = {asWord(args)..., 0};
  for (std::size_t i = 0; i < sizeof...(Args); ++i) {
    call.args[i] = words[i];
  }
  call.count = sizeof...(Args);
  probe(&call);
  *breaches = conventionBreaches(call);
  if constexpr (!std::is_void_v<R>) {
    return fromWord<R>(call.result);
  }
}

}  // namespace vdztest
