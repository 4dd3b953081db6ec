// The read path in a plain loop, to count its system calls:
//   strace -c -f portable_registry_read_loop 1000000
//   strace -c -f portable_registry_read_loop 20000000
// The counts differ by about one stat() per second of looping.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/portable/services.h"
#include "registry/registry.h"
#include "store_files.h"

int main(int argc, char** argv) {
  using namespace vdz::registry;
  const long iterations = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::size_t values = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 100;
  portable::useStore(bench::storeFile(values, "loop"));
  const Key root = rootKey(static_cast<std::int32_t>(kCurrentUser));
  std::uint8_t buffer[256];
  long failures = 0;
  Key warm = nullptr;  // the load itself is not what is measured
  failures += openKey(root, "", kKeyRead, &warm) != kSuccess;
  closeKey(warm);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    Key key = nullptr;
    failures += openKey(root, "Bench\\a0\\b0", kKeyRead, &key) != kSuccess;
    std::uint32_t size = 0;
    failures += queryValue(key, "target", nullptr, nullptr, &size) != kSuccess;
    failures += queryValue(key, "target", nullptr, buffer, &size) != kSuccess;
    failures += closeKey(key) != kSuccess;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld iterations in %.2f s: %.0f ns each, %ld failures\n", iterations, seconds,
              seconds * 1e9 / static_cast<double>(iterations), failures);
  const std::string command = "rm -rf '" + bench::benchDir() + "'";
  return (failures == 0 && std::system(command.c_str()) == 0) ? 0 : 1;
}
