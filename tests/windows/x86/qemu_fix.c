/* Preloaded into the 32-bit Wine processes that run under qemu-i386 (user
 * mode), to work around two faults of qemu 7.2 that break Wine:
 *  - MAP_FIXED_NOREPLACE is taken as a mere hint, so Wine's reservations land
 *    elsewhere: mmap here maps exactly where asked or fails with EEXIST;
 *  - every fault reaches the signal handler with trap number -1, which Wine
 *    takes for an illegal instruction: a wrapped handler fills the number (and
 *    the page fault's error code) in from the signal before Wine's runs.
 * Built with -m32 -nostdlib (no 32-bit C library or headers needed): it
 * declares what it uses and takes the real functions from the process's C
 * library at run time. Built for x86-64 it is empty: LD_PRELOAD names it
 * through $LIB, so the 64-bit wineserver loads that stub. */
#ifdef __i386__

typedef unsigned int u32;
typedef unsigned int size_t;

extern void* dlsym(void* handle, const char* name);
extern int* __errno_location(void);
#define RTLD_NEXT ((void*)-1)

#define MAP_FAILED ((void*)-1)
#define MAP_FIXED_NOREPLACE 0x100000
#define EEXIST 17

typedef void* (*Mmap)(void*, size_t, int, int, int, long);
typedef void* (*Mmap64)(void*, size_t, int, int, int, long long);
typedef int (*Munmap)(void*, size_t);

static void* real(void** slot, const char* name) {
  if (*slot == 0) {
    *slot = dlsym(RTLD_NEXT, name);
  }
  return *slot;
}

/* Where qemu placed the mapping elsewhere, the range asked for was taken. */
static void* exactly(void* wanted, void* got, size_t length) {
  static void* munmapFn;
  if (got == MAP_FAILED || got == wanted) {
    return got;
  }
  ((Munmap)real(&munmapFn, "munmap"))(got, length);
  *__errno_location() = EEXIST;
  return MAP_FAILED;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, long offset) {
  static void* fn;
  Mmap next = (Mmap)real(&fn, "mmap");
  if (address == 0 || !(flags & MAP_FIXED_NOREPLACE)) {
    return next(address, length, protection, flags, fd, offset);
  }
  return exactly(address, next(address, length, protection, flags & ~MAP_FIXED_NOREPLACE, fd,
                               offset), length);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, long long offset) {
  static void* fn;
  Mmap64 next = (Mmap64)real(&fn, "mmap64");
  if (address == 0 || !(flags & MAP_FIXED_NOREPLACE)) {
    return next(address, length, protection, flags, fd, offset);
  }
  return exactly(address, next(address, length, protection, flags & ~MAP_FIXED_NOREPLACE, fd,
                               offset), length);
}

/* glibc's i386 struct sigaction: handler, 1024-bit mask, flags, restorer. */
typedef void (*Handler)(int, void*, void*);
struct Action {
  Handler handler;
  u32 mask[32];
  int flags;
  void (*restorer)(void);
};
typedef int (*Sigaction)(int, const struct Action*, struct Action*);

#define SA_SIGINFO 4
#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGSEGV 11
#define SIGNALS 65

/* In the i386 ucontext, after uc_flags, uc_link and uc_stack (20 bytes), the
 * general registers; the trap number and error code are the 13th and 14th. */
#define GREGS_OFFSET 20
#define TRAPNO 12
#define ERR 13

static Handler g_handlers[SIGNALS];

static int trapOf(int signal, int code, u32* error) {
  switch (signal) {
    case SIGSEGV:
      if (code == 1 || code == 2) { /* SEGV_MAPERR, SEGV_ACCERR: a page fault in user mode */
        *error = code == 2 ? 5 : 4;
        return 14;
      }
      return 13;
    case SIGBUS: return 17;
    case SIGILL: return 6;
    case SIGFPE: return code == 1 || code == 2 ? 0 : 16; /* FPE_INTDIV, FPE_INTOVF */
    case SIGTRAP: return code == 2 ? 1 : 3;              /* TRAP_TRACE */
    default: return -1;
  }
}

static void fixTrap(int signal, void* info, void* context) {
  u32* gregs = (u32*)((char*)context + GREGS_OFFSET);
  if (gregs[TRAPNO] == (u32)-1) {
    u32 error = 0;
    gregs[TRAPNO] = (u32)trapOf(signal, ((int*)info)[2], &error);
    gregs[ERR] = error;
  }
  g_handlers[signal](signal, info, context);
}

static int faultSignal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
         signal == SIGTRAP;
}

int sigaction(int signal, const struct Action* action, struct Action* old) {
  static void* fn;
  Sigaction next = (Sigaction)real(&fn, "sigaction");
  if (!faultSignal(signal)) {
    return next(signal, action, old);
  }
  const Handler previous = g_handlers[signal];
  int result;
  if (action != 0 && (action->flags & SA_SIGINFO) && (unsigned long)action->handler > 1) {
    struct Action wrapped = *action;
    wrapped.handler = fixTrap;
    g_handlers[signal] = action->handler;
    result = next(signal, &wrapped, old);
  } else {
    result = next(signal, action, old);
    if (action != 0) {
      g_handlers[signal] = 0;
    }
  }
  if (result == 0 && old != 0 && old->handler == fixTrap) {
    old->handler = previous;
  }
  return result;
}

#endif
