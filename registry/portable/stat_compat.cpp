// stat, fstat, lstat and fstatat of our own, over the system calls.
//
// glibc 2.33 made these real functions (stat@GLIBC_2.33, ...); a library
// linked against it then refuses to load on older systems, where they were
// inline wrappers over __xstat. Defined here with hidden visibility, every
// call in the library binds to these, and the shared object imports none of
// them. Only where glibc's struct stat is the kernel's own layout.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))

namespace {

int statAt(int folder, const char* path, struct stat* out, int flags) {
  return static_cast<int>(syscall(SYS_newfstatat, folder, path, out, flags));
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) int stat(const char* path, struct stat* out) {
  return statAt(AT_FDCWD, path, out, 0);
}

__attribute__((visibility("hidden"))) int lstat(const char* path, struct stat* out) {
  return statAt(AT_FDCWD, path, out, AT_SYMLINK_NOFOLLOW);
}

__attribute__((visibility("hidden"))) int fstatat(int folder, const char* path, struct stat* out,
                                                  int flags) {
  return statAt(folder, path, out, flags);
}

__attribute__((visibility("hidden"))) int fstat(int fd, struct stat* out) {
  return static_cast<int>(syscall(SYS_fstat, fd, out));
}

}  // extern "C"

#endif
