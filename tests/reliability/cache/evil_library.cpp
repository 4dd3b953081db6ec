// A shared object that leaves a mark when anything loads it: planted where the
// bundled library's cache keeps its file, it shows whether the loader ran it.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void markLoaded() {
  const char* marker = std::getenv("VDZ_EVIL_MARKER");
  if (marker != nullptr) {
    if (FILE* file = std::fopen(marker, "w")) {
      std::fputs("loaded\n", file);
      std::fclose(file);
    }
  }
}
