// The shared library's own copy of a C++ runtime helper that GCC 11 and
// later call from inlined allocator code (std::vector growth), new in
// GLIBCXX_3.4.29. Defined here, hidden, so the library binds to it and still
// loads with the C++ runtime of GCC 7 (Debian 10, Ubuntu 18.04, RHEL 8).
// What it throws is as old as C++11.
#include <new>

#if defined(__GLIBCXX__)

namespace std {

__attribute__((visibility("hidden"), noreturn)) void __throw_bad_array_new_length() {
  throw bad_array_new_length();
}

}  // namespace std

#endif
