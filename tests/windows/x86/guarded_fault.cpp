// Wine's guarded calls catch the fault they provoke: lstrlenA of a null
// pointer faults inside KERNEL32 and must return 0. Under qemu this holds only
// with the preload library's fix of the trap number (without it the program
// dies of an "illegal instruction"), so the x86 group runs this first.
#include <cstdio>

extern "C" __declspec(dllimport) int __stdcall lstrlenA(const char* text);

int main() {
  const char* volatile nothing = nullptr;
  const int length = lstrlenA(nothing);
  std::printf("lstrlenA(NULL) = %d\n", length);
  return length == 0 ? 0 : 1;
}
