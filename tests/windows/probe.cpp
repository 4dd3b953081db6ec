/*
 * Calls a function through hand-written assembly and reports which callee-saved state it failed to
 * keep. probe() fills the ProbeCall with known register values and hands it to vdz_probe_call,
 * which loads them, makes the call and stores what it finds afterwards. conventionBreaches() then
 * compares the two sets and words the differences. The assembly addresses ProbeCall by fixed byte
 * offsets, so the structure, the asserts, the assembly and the register name tables must change
 * together.
 */
#include "tests/windows/probe.h"

#include <cstdio>

// The assembly behind probe(). It keeps its own state in three words of data
// (the call, the caller's stack pointer, the result), so the callee may leave
// every register and the stack pointer wrong and the probe still finds its
// way back. One call at a time: the suites are single-threaded.
extern "C" void vdz_probe_call(vdztest::ProbeCall* call);

#if defined(__i386__)
// With 4-byte words: target at 0, args at 4 to 16, count at 20, result at 24, then five registers
// from 28 and five more from 48, ending at 68.
static_assert(offsetof(vdztest::ProbeCall, before) == 28 &&
                  offsetof(vdztest::ProbeCall, after) == 48 && sizeof(vdztest::ProbeCall) == 68,
              "the layout the x86 probe uses");
// After four pushes the argument lies at 20(%esp): 16 bytes of saved registers and 4 of return
// address. The loop counts ecx down from count to 1, so the last argument is pushed first. The
// stack pointer is recorded before that loop, so a callee that pops its own arguments returns to
// the recorded value, while one that leaves two words behind shows -8.
asm(R"(
  .text
  .globl _vdz_probe_call
_vdz_probe_call:
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 20(%esp), %eax
  movl %eax, vdz_probe_current
  movl %esp, vdz_probe_saved
  movl %esp, 44(%eax)
  movl 20(%eax), %ecx
1:
  testl %ecx, %ecx
  jz 2f
  pushl (%eax,%ecx,4)
  decl %ecx
  jmp 1b
2:
  movl 28(%eax), %ebx
  movl 32(%eax), %esi
  movl 36(%eax), %edi
  movl 40(%eax), %ebp
  call *(%eax)
  movl %eax, vdz_probe_result
  movl vdz_probe_current, %eax
  movl %ebx, 48(%eax)
  movl %esi, 52(%eax)
  movl %edi, 56(%eax)
  movl %ebp, 60(%eax)
  movl %esp, 64(%eax)
  movl vdz_probe_result, %ecx
  movl %ecx, 24(%eax)
  movl vdz_probe_saved, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret

  .data
  .balign 4
vdz_probe_current: .long 0
vdz_probe_saved: .long 0
vdz_probe_result: .long 0
  .text
)");

namespace {
// Same order as the before and after slots the assembly fills, with the stack pointer last.
const char* const kRegisterNames[] = {"ebx", "esi", "edi", "ebp", "esp"};
}  // namespace

#elif defined(__x86_64__)
// With 8-byte words: nine registers take 72 bytes, from 56 to 128 and on to 200; ten 16-byte
// vectors take 160, from 200 to 360 and on to 520.
static_assert(offsetof(vdztest::ProbeCall, before) == 56 &&
                  offsetof(vdztest::ProbeCall, after) == 128 &&
                  offsetof(vdztest::ProbeCall, vectorsBefore) == 200 &&
                  offsetof(vdztest::ProbeCall, vectorsAfter) == 360 &&
                  sizeof(vdztest::ProbeCall) == 520,
              "the layout the x64 probe uses");
// Stack at the call: 16-byte aligned, with the 32 bytes of home space.
asm(R"(
  .text
  .globl vdz_probe_call
vdz_probe_call:
  pushq %rbx
  pushq %rbp
  pushq %rdi
  pushq %rsi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $168, %rsp
  movdqu %xmm6, 0(%rsp)
  movdqu %xmm7, 16(%rsp)
  movdqu %xmm8, 32(%rsp)
  movdqu %xmm9, 48(%rsp)
  movdqu %xmm10, 64(%rsp)
  movdqu %xmm11, 80(%rsp)
  movdqu %xmm12, 96(%rsp)
  movdqu %xmm13, 112(%rsp)
  movdqu %xmm14, 128(%rsp)
  movdqu %xmm15, 144(%rsp)
  movq %rcx, vdz_probe_current(%rip)
  movq %rsp, vdz_probe_saved(%rip)
  subq $32, %rsp
  movq %rcx, %rax
  movq %rsp, 120(%rax)
  movq 56(%rax), %rbx
  movq 64(%rax), %rbp
  movq 72(%rax), %rdi
  movq 80(%rax), %rsi
  movq 88(%rax), %r12
  movq 96(%rax), %r13
  movq 104(%rax), %r14
  movq 112(%rax), %r15
  movdqu 200(%rax), %xmm6
  movdqu 216(%rax), %xmm7
  movdqu 232(%rax), %xmm8
  movdqu 248(%rax), %xmm9
  movdqu 264(%rax), %xmm10
  movdqu 280(%rax), %xmm11
  movdqu 296(%rax), %xmm12
  movdqu 312(%rax), %xmm13
  movdqu 328(%rax), %xmm14
  movdqu 344(%rax), %xmm15
  movq 8(%rax), %rcx
  movq 16(%rax), %rdx
  movq 24(%rax), %r8
  movq 32(%rax), %r9
  callq *(%rax)
  movq %rax, vdz_probe_result(%rip)
  movq vdz_probe_current(%rip), %rax
  movq %rbx, 128(%rax)
  movq %rbp, 136(%rax)
  movq %rdi, 144(%rax)
  movq %rsi, 152(%rax)
  movq %r12, 160(%rax)
  movq %r13, 168(%rax)
  movq %r14, 176(%rax)
  movq %r15, 184(%rax)
  movq %rsp, 192(%rax)
  movdqu %xmm6, 360(%rax)
  movdqu %xmm7, 376(%rax)
  movdqu %xmm8, 392(%rax)
  movdqu %xmm9, 408(%rax)
  movdqu %xmm10, 424(%rax)
  movdqu %xmm11, 440(%rax)
  movdqu %xmm12, 456(%rax)
  movdqu %xmm13, 472(%rax)
  movdqu %xmm14, 488(%rax)
  movdqu %xmm15, 504(%rax)
  movq vdz_probe_result(%rip), %rcx
  movq %rcx, 48(%rax)
  movq vdz_probe_saved(%rip), %rsp
  movdqu 0(%rsp), %xmm6
  movdqu 16(%rsp), %xmm7
  movdqu 32(%rsp), %xmm8
  movdqu 48(%rsp), %xmm9
  movdqu 64(%rsp), %xmm10
  movdqu 80(%rsp), %xmm11
  movdqu 96(%rsp), %xmm12
  movdqu 112(%rsp), %xmm13
  movdqu 128(%rsp), %xmm14
  movdqu 144(%rsp), %xmm15
  addq $168, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rsi
  popq %rdi
  popq %rbp
  popq %rbx
  ret

  .data
  .balign 8
vdz_probe_current: .quad 0
vdz_probe_saved: .quad 0
vdz_probe_result: .quad 0
  .text
)");

namespace {
// Indexed like before and after; the order follows the offsets in the assembly, not the order of
// the pushes.
const char* const kRegisterNames[] = {"rbx", "rbp", "rdi", "rsi", "r12",
                                      "r13", "r14", "r15", "rsp"};
}  // namespace

#endif

namespace vdztest {

// The loop stops one short of kProbeRegisters because the last slot is the stack pointer's, which
// the assembly writes itself.
void probe(ProbeCall* call) {
  // Values no callee would leave by chance.
  for (int i = 0; i + 1 < kProbeRegisters; ++i) {
    // Each register gets its own value (index 1 gives 0x5a5b0102), so two registers swapped by the
    // callee show up as well.
    call->before[i] =
        static_cast<std::uintptr_t>(0x5a5a0001u + 0x00010101u * static_cast<unsigned>(i));
  }
#if defined(__x86_64__)
  for (int i = 0; i < kProbeVectors; ++i) {
    // The two halves of a vector differ too, ending in 1 and 2 for xmm6.
    call->vectorsBefore[i] = 0xa5a5a5a500000001ull + static_cast<std::uint64_t>(i);
  }
#endif
  vdz_probe_call(call);
}

// Breaches come in a fixed order: general registers, stack pointer, then vectors on x64.
std::string conventionBreaches(const ProbeCall& call) {
  std::string breaches;
  auto add = [&breaches](const std::string& breach) {
    breaches += (breaches.empty() ? "" : "; ") + breach;
  };
  char text[96];
  const int stack = kProbeRegisters - 1;
  for (int i = 0; i < stack; ++i) {
    if (call.after[i] != call.before[i]) {
      // %#llx prints a zero without the 0x prefix, so a cleared register reads "-> 0".
      std::snprintf(text, sizeof text, "%s %#llx -> %#llx", kRegisterNames[i],
                    static_cast<unsigned long long>(call.before[i]),
                    static_cast<unsigned long long>(call.after[i]));
      add(text);
    }
  }
  if (call.after[stack] != call.before[stack]) {
    // The unsigned difference wraps when the stack pointer ends lower; the cast to a signed type
    // of the same width, made before widening, turns 0xfffffff8 into -8 on x86.
    std::snprintf(
        text, sizeof text, "%s moved by %lld", kRegisterNames[stack],
        static_cast<long long>(static_cast<std::intptr_t>(call.after[stack] - call.before[stack])));
    add(text);
  }
#if defined(__x86_64__)
  // Two 64-bit halves make one register, so the step is 2 and i = 4 names xmm8; a register is
  // reported once even if both halves changed.
  for (int i = 0; i < kProbeVectors; i += 2) {
    if (call.vectorsAfter[i] != call.vectorsBefore[i] ||
        call.vectorsAfter[i + 1] != call.vectorsBefore[i + 1]) {
      std::snprintf(text, sizeof text, "xmm%d changed", 6 + i / 2);
      add(text);
    }
  }
#endif
  return breaches;
}

}  // namespace vdztest
