// What the natives pay: a read (open, size query, data query, close), a
// durable write, a whole load; and what a loaded store weighs.
#include <benchmark/benchmark.h>
#include <sys/shm.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "registry/portable/services.h"
#include "registry/registry.h"
#include "store_files.h"

namespace vdz::registry::bench {
namespace {

// rootKey() takes the root as a signed 32-bit number, the form in which a Java int arrives.
Key hkcu() { return rootKey(static_cast<std::int32_t>(kCurrentUser)); }

std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The second field of /proc/self/statm is the resident page count; multiplying by 4096 gives bytes
// on systems with 4 KiB pages. The result is 0 when the file cannot be opened or parsed.
std::int64_t residentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * 4096;
}

// Switches to a path no benchmark here writes, then on glibc returns free heap pages to the
// system: pages the allocator kept would still count in residentBytes().
void releaseStore() {
  portable::useStore(benchDir() + "/none.reg");
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Stores are made once and reused by the read benchmark's repetitions.
const std::string& readStore(std::size_t values) {
  // Keyed by value count, so both benchmarks that ask for 100 values share read100.reg. The map
  // has no lock, so calls must not overlap; the threaded benchmark calls from thread 0 only.
  static std::map<std::size_t, std::string> made;
  auto it = made.find(values);
  if (it == made.end()) {
    it = made.emplace(values, storeFile(values, "read" + std::to_string(values))).first;
  }
  // The reference stays valid after later insertions, because std::map never moves its elements.
  return it->second;
}

// The natives' read after the open: the size, then the data, then the close.
void queryAndClose(Key key, std::uint8_t (&buffer)[256]) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // With a null buffer this call only fills in size, which the next call passes along with the
  // buffer. The text of "target" has 34 characters, well within the 256 bytes.
  queryValue(key, "target", &type, nullptr, &size);
  queryValue(key, "target", &type, buffer, &size);
  closeKey(key);
  benchmark::DoNotOptimize(buffer);
}

void BM_OpenQueryClose(benchmark::State& state) {
  const auto values = static_cast<std::size_t>(state.range(0));
  portable::useStore(readStore(values));
  Key warm = nullptr;
  // This open comes before the timed loop, so that loading the store is not counted in the reads,
  // and a store that fails to load ends the run here.
  if (openKey(hkcu(), "Bench\\a0\\b0", kKeyRead, &warm) != kSuccess) {
    state.SkipWithError("store did not load");
    return;
  }
  closeKey(warm);
  std::uint8_t buffer[256];
  for (auto _ : state) {
    Key key = nullptr;
    openKey(hkcu(), "Bench\\a0\\b0", kKeyRead, &key);
    queryAndClose(key, buffer);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_OpenQueryClose)->Arg(100)->Arg(1000000)->Unit(benchmark::kNanosecond);

void BM_OpenQueryCloseThreads(benchmark::State& state) {
  // Only one thread selects the store. The others cannot read too early, since the library holds
  // all threads at the start of the loop until each has arrived.
  if (state.thread_index() == 0) {
    portable::useStore(readStore(100));
  }
  std::uint8_t buffer[256];
  for (auto _ : state) {
    Key key = nullptr;
    openKey(hkcu(), "Bench\\a0\\b0", kKeyRead, &key);
    // Passing the full buffer size up front saves the size query, so an iteration here makes one
    // query where BM_OpenQueryClose makes two.
    std::uint32_t size = sizeof buffer;
    queryValue(key, "target", nullptr, buffer, &size);
    closeKey(key);
  }
}
// Wall-clock time shows whether two threads get more reads done together than one.
BENCHMARK(BM_OpenQueryCloseThreads)->Threads(1)->Threads(2)->UseRealTime();

// The same read with a user's and a machine's store: arg 0 reads
// HKEY_CURRENT_USER from the user's, arg 1 HKEY_LOCAL_MACHINE from the machine's.
void BM_OpenQueryCloseTwoStores(benchmark::State& state) {
  // The library may enter this function several times; the static initializer writes both files on
  // the first entry only.
  static const bool made = [] {
    std::string text = storeText(100);
    std::ofstream(benchDir() + "/user.reg", std::ios::binary | std::ios::trunc) << text;
    // The 17 characters of the user root's name are replaced in place. The new name does not
    // contain the old one, so searching again from the same position moves on to the next key.
    for (std::size_t at = 0; (at = text.find("HKEY_CURRENT_USER", at)) != std::string::npos;) {
      text.replace(at, 17, "HKEY_LOCAL_MACHINE");
    }
    std::ofstream(benchDir() + "/machine.reg", std::ios::binary | std::ios::trunc) << text;
    return true;
  }();
  (void)made;
  setenv("VUREDEDOVUZUZIV_REGISTRY", (benchDir() + "/user.reg").c_str(), 1);
  setenv("VUREDEDOVUZUZIV_MACHINE_REGISTRY", (benchDir() + "/machine.reg").c_str(), 1);
  portable::useDefaultStore();
  const Key root = rootKey(static_cast<std::int32_t>(state.range(0) == 0 ? kCurrentUser : kLocalMachine));
  std::uint8_t buffer[256];
  for (auto _ : state) {
    Key key = nullptr;
    if (openKey(root, "Bench\\a0\\b0", kKeyRead, &key) != kSuccess) {
      // Leaves the loop without returning, so the cleanup below still runs.
      state.SkipWithError("store did not load");
      break;
    }
    queryAndClose(key, buffer);
  }
  unsetenv("VUREDEDOVUZUZIV_MACHINE_REGISTRY");
  portable::useDefaultStore();
  // A machine store's segment outlives its processes: this one is a scratch store's.
  const int segment = portable::testing::sharedSegmentKey(benchDir() + "/machine.reg.lock");
  if (segment >= 0) {
    shmctl(segment, IPC_RMID, nullptr);
  }
}
BENCHMARK(BM_OpenQueryCloseTwoStores)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// Open for write, set (fdatasync'ed), close: the write native's whole path.
void BM_DurableWrite(benchmark::State& state) {
  const auto values = static_cast<std::size_t>(state.range(0));
  // Writes the file anew on each entry instead of using readStore(), because this benchmark
  // changes its store.
  portable::useStore(storeFile(values, "write" + std::to_string(values)));
  const std::string data = "a value written durably by the benchmark";
  char name[32];
  std::size_t i = 0;
  for (auto _ : state) {
    // Names cycle from written000 to written099, and iteration 100 writes written000 again, so the
    // store gains at most 100 values however long the run.
    std::snprintf(name, sizeof name, "written%03zu", i++ % 100);
    Key key = nullptr;
    if (openKey(hkcu(), "Bench\\a0\\b0", kKeySetValue, &key) != kSuccess ||
        setValue(key, name, kRegSz, reinterpret_cast<const std::uint8_t*>(data.c_str()),
                 static_cast<std::uint32_t>(data.size() + 1)) != kSuccess) {
      state.SkipWithError("write failed");
      break;
    }
    closeKey(key);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_DurableWrite)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A whole load of the store of a million values (about 50 MB), and what the
// loaded tree weighs against the file.
void BM_LoadMillionValues(benchmark::State& state) {
  static const std::string path = storeFile(1000000, "load");
  const std::uint64_t bytes = fileSize(path);
  releaseStore();
  const std::int64_t before = residentBytes();
  std::int64_t after = before;
  std::size_t treeBytes = 0;
  for (auto _ : state) {
    // The open belongs to the timed part: selecting the store and opening a key in it together
    // make up the measured load.
    portable::useStore(path);
    Key key = nullptr;
    if (openKey(hkcu(), "Bench\\a0\\b0", kKeyRead, &key) != kSuccess) {
      state.SkipWithError("store did not load");
      break;
    }
    closeKey(key);
    state.PauseTiming();
    // Both sizes must be read before releaseStore() drops what they measure; the pause keeps this
    // work out of the load time.
    after = residentBytes();
    treeBytes = portable::testing::loadedTreeBytes();
    releaseStore();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  // Growth comes from the last iteration, as each one overwrites it: 100 MB more memory for a 50
  // MB file would give 2.0.
  state.counters["rss_growth_per_file_byte"] = static_cast<double>(after - before) / static_cast<double>(bytes);
  state.counters["tree_bytes_per_file_byte"] = static_cast<double>(treeBytes) / static_cast<double>(bytes);
}
BENCHMARK(BM_LoadMillionValues)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vdz::registry::bench

// The scratch directory goes after the last benchmark, and the exit code tells only whether that
// removal worked.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string command = "rm -rf '" + vdz::registry::bench::benchDir() + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
