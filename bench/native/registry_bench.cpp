// The registry floor: each native's open/query/close sequence called straight
// from C++, without the JVM. Built twice: on Linux over the portable store
// (vdz_registry), and for 64-bit Windows over ADVAPI32 to run under Wine.
//
//   registry_bench generate FILE KEYS VALUES   writes a .reg store (Linux)
//   registry_bench setup KEYS VALUES           creates the same keys (Windows)
//   registry_bench run KEYS [--quick] [--group G] [--label L] [--only a,b]
//                                              prints RESULT lines
//   ... run KEYS --calls N [--only a,b]        N untimed calls of each, for a profiler
//   registry_bench threads KEYS [--quick]      getValue throughput, 1 and 2 threads (Linux)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sequences.h"

#ifdef _WIN32
// The few ADVAPI32 calls used, declared here rather than taken from windows.h.
extern "C" {
// Left incomplete on purpose: handles are passed through and never dereferenced.
struct HKEY__;
using HKEY = HKEY__*;
// On Windows long and unsigned long are 32 bits even in 64-bit programs, so they match the API's
// LONG and DWORD.
__declspec(dllimport) long __stdcall RegOpenKeyExA(HKEY, const char*, unsigned long,
                                                   unsigned long, HKEY*);
__declspec(dllimport) long __stdcall RegCloseKey(HKEY);
__declspec(dllimport) long __stdcall RegQueryInfoKeyA(HKEY, char*, unsigned long*,
                                                      unsigned long*, unsigned long*,
                                                      unsigned long*, unsigned long*,
                                                      unsigned long*, unsigned long*,
                                                      unsigned long*, unsigned long*, void*);
__declspec(dllimport) long __stdcall RegQueryValueExA(HKEY, const char*, unsigned long*,
                                                      unsigned long*, unsigned char*,
                                                      unsigned long*);
__declspec(dllimport) long __stdcall RegSetValueExA(HKEY, const char*, unsigned long,
                                                    unsigned long, const unsigned char*,
                                                    unsigned long);
__declspec(dllimport) long __stdcall RegCreateKeyExA(HKEY, const char*, unsigned long, char*,
                                                     unsigned long, unsigned long, void*, HKEY*,
                                                     unsigned long*);
}

// Adapter that gives ADVAPI32 the same static members as the portable Backend below, so that
// Sequences<Backend> and run compile over either. A member changed in one has to change in the
// other. Statuses come back as int, with 0 for success.
struct Backend {
  using Key = HKEY;
  static constexpr const char* kName = "wine";
  // Predefined roots are sign-extended 32-bit values in 64-bit Windows. For example 0x80000001
  // becomes a negative int32 and then the handle 0xFFFFFFFF80000001; a zero-extended value would
  // be a different handle.
  static Key root(std::uint32_t value) {
    return reinterpret_cast<Key>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
  }
  static int open(Key parent, const char* path, std::uint32_t access, Key* key) {
    return static_cast<int>(RegOpenKeyExA(parent, path, 0, access, key));
  }
  static void close(Key key) { RegCloseKey(key); }
  static int info(Key key, std::uint32_t* subkeys, std::uint32_t* values) {
    // Locals are needed because the API writes unsigned long, a different type from uint32_t. A
    // count the caller did not ask for is passed as null, and on failure the requested ones
    // normally read 0.
    unsigned long s = 0, v = 0;
    const long status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, subkeys ? &s : nullptr,
                                         nullptr, nullptr, values ? &v : nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    if (subkeys) *subkeys = static_cast<std::uint32_t>(s);
    if (values) *values = static_cast<std::uint32_t>(v);
    return static_cast<int>(status);
  }
  static int query(Key key, const char* name, std::uint32_t* type, std::uint8_t* data,
                   std::uint32_t* size) {
    // size works both ways: it goes in as the buffer's capacity and comes back as the value's
    // size. It is copied back even on a non-zero status, so a caller whose buffer was too small
    // learns the size needed.
    unsigned long t = 0, n = size ? *size : 0;
    const long status = RegQueryValueExA(key, name, nullptr, type ? &t : nullptr, data,
                                         size ? &n : nullptr);
    if (type) *type = static_cast<std::uint32_t>(t);
    if (size) *size = static_cast<std::uint32_t>(n);
    return static_cast<int>(status);
  }
  static int set(Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                 std::uint32_t size) {
    return static_cast<int>(RegSetValueExA(key, name, 0, type, data, size));
  }
};
#else
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <thread>

#include "registry/registry.h"

// Forwards each call to the portable registry under the member names that Sequences<Backend> and
// run expect.
struct Backend {
  using Key = vdz::registry::Key;
  static constexpr const char* kName = "portable";
  static Key root(std::uint32_t value) {
    return vdz::registry::rootKey(static_cast<std::int32_t>(value));
  }
  static int open(Key parent, const char* path, std::uint32_t access, Key* key) {
    return vdz::registry::openKey(parent, path, access, key);
  }
  static void close(Key key) { vdz::registry::closeKey(key); }
  static int info(Key key, std::uint32_t* subkeys, std::uint32_t* values) {
    return vdz::registry::queryInfoKey(key, subkeys, values);
  }
  static int query(Key key, const char* name, std::uint32_t* type, std::uint8_t* data,
                   std::uint32_t* size) {
    return vdz::registry::queryValue(key, name, type, data, size);
  }
  static int set(Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                 std::uint32_t size) {
    return vdz::registry::setValue(key, name, type, data, size);
  }
};
#endif

namespace {

using vdz::bench::keyPath;
using vdz::bench::valueName;

// For key 500 this is "text of key 500"; the overload below gives, for value 3, "value 3 of key
// 500". generate and setup both use them, so the two platforms read the same data.
std::string textOf(int key) { return "text of key " + std::to_string(key); }
std::string textOf(int key, int value) {
  return "value " + std::to_string(value) + " of key " + std::to_string(key);
}

#ifndef _WIN32
// The store as regedit writes it: a parent key, then KEYS keys of VALUES values each.
int generate(const char* file, int keys, int values) {
  // Binary mode, so the line ends go out exactly as written below.
  std::FILE* out = std::fopen(file, "wb");
  if (out == nullptr) {
    std::perror(file);
    return 1;
  }
  std::fprintf(out, "REGEDIT4\n\n[HKEY_CURRENT_USER\\%s]\n\"Kind\"=\"bench\"\n",
               vdz::bench::kBase);
  for (int k = 0; k < keys; ++k) {
    std::string path = keyPath(k);
    std::fprintf(out, "\n[HKEY_CURRENT_USER\\");
    // Section headers in a .reg file take the path with single backslashes, so it is written
    // without escaping.
    for (char c : path) std::fputc(c, out);
    // Number holds the key's index as eight hex digits: key 500 gets dword:000001f4.
    std::fprintf(out, "]\n\"Text\"=\"%s\"\n\"Number\"=dword:%08x\n", textOf(k).c_str(),
                 static_cast<unsigned>(k));
    // Text and Number count towards VALUES, so 10 adds eight more, v = 0 to 7. With 2 or less none
    // are added, but Text and Number are still written.
    for (int v = 0; v + 2 < values; ++v) {
      std::fprintf(out, "\"%s\"=\"%s\"\n", valueName(v).c_str(), textOf(k, v).c_str());
    }
  }
  // Buffered output may reach the disk only here, so a full disk can first show as a failing
  // fclose.
  return std::fclose(out) == 0 ? 0 : 1;
}
#else
int generate(const char*, int, int) {
  std::fprintf(stderr, "generate: Linux only\n");
  return 2;
}
#endif

#ifdef _WIN32
// Makes the keys and values that generate writes as text, through the live registry.
// RegCreateKeyExA opens a key that already exists, so a second run overwrites the values in place.
int setup(int keys, int values) {
  const HKEY root = Backend::root(vdz::bench::kCurrentUser);
  auto create = [&](const std::string& path, HKEY* key) {
    return RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, 0xF003F, nullptr, key, nullptr);
  };
  auto setSz = [](HKEY key, const std::string& name, const std::string& text) {
    // The size passed includes the terminating zero, as REG_SZ data requires.
    return RegSetValueExA(key, name.c_str(), 0, vdz::bench::kSz,
                          reinterpret_cast<const unsigned char*>(text.c_str()),
                          static_cast<unsigned long>(text.size() + 1));
  };
  HKEY base = nullptr;
  if (create(vdz::bench::kBase, &base) != 0 || setSz(base, "Kind", "bench") != 0) return 1;
  RegCloseKey(base);
  for (int k = 0; k < keys; ++k) {
    HKEY key = nullptr;
    if (create(keyPath(k), &key) != 0) return 1;
    // A REG_DWORD is stored as little-endian bytes: key 500 gives F4 01 00 00.
    const unsigned char number[4] = {static_cast<unsigned char>(k),
                                     static_cast<unsigned char>(k >> 8), 0, 0};
    if (setSz(key, "Text", textOf(k)) != 0 ||
        RegSetValueExA(key, "Number", 0, vdz::bench::kDword, number, 4) != 0) {
      return 1;
    }
    // Same count as in generate: two of the values are already set above.
    for (int v = 0; v + 2 < values; ++v) {
      if (setSz(key, valueName(v), textOf(k, v)) != 0) return 1;
    }
    RegCloseKey(key);
  }
  return 0;
}
#else
int setup(int, int) {
  std::fprintf(stderr, "setup: Windows only\n");
  return 2;
}
#endif

// Prints one tab-separated line: the median, then the single rounds joined by commas in the order
// given. Rounds of 12, 12.5 and 13 end as "12.5", a tab and "12.0,12.5,13.0".
void report(const char* group, const char* name, double median, const std::vector<double>& all) {
  std::printf("RESULT\t%s\t%s\t%.1f\t", group, name, median);
  for (std::size_t i = 0; i < all.size(); ++i) std::printf(i ? ",%.1f" : "%.1f", all[i]);
  std::printf("\n");
  // Flushed per line, so results show up in a pipe while later cases are still running.
  std::fflush(stdout);
}

struct RunOptions {
  bool quick = false;
  std::string group = Backend::kName;
  std::string label;  // appended to each name as name@label
  std::string only;   // comma-separated names; empty runs all
  long calls = 0;     // when set: make this many calls of each case, untimed (for profilers)
};

// Runs the selected cases one after another over one shared Sequences object. Returns 1 if a timed
// case failed, but still goes on to the remaining cases.
int run(int keys, const RunOptions& options) {
  const bool quick = options.quick;
  vdz::bench::Timing timing;
  if (quick) {
    timing.warmupMs = 50;
    timing.roundMs = 30;
    timing.rounds = 3;
  }
  std::vector<std::string> paths;
  // Paths are built beforehand, so the timed calls do not pay for making strings.
  for (int k = 0; k < keys; ++k) paths.push_back(keyPath(k));
  vdz::bench::Sequences<Backend> s;
  std::size_t next = 0;
  // Hands out the paths in turn and wraps at the end. The position is shared by all cases, so each
  // one carries on where the last stopped. It reads paths[next] before wrapping, so KEYS must be
  // at least 1.
  auto path = [&]() -> const char* {
    const char* p = paths[next].c_str();
    if (++next == paths.size()) next = 0;
    return p;
  };
  // Raised before each int write, so consecutive writes carry different numbers.
  std::uint32_t counter = 0;
#ifndef _WIN32
  // The disk's own floor for a durable write: a small append and fdatasync, in a
  // file beside the store.
  const char* store = std::getenv("VUREDEDOVUZUZIV_REGISTRY");
  // Sharing the store's directory puts the probe on the same file system, which makes its sync
  // cost comparable.
  const std::string probe = std::string(store != nullptr ? store : "registry.reg") + ".sync-probe";
  const int probeFd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  // True means failure, including a probe file that could not be opened. The line has the name and
  // text that writeValue(String) writes, and sizeof line - 1 leaves out the terminator.
  auto durableAppend = [probeFd]() {
    static const char line[] = "\"Written\"=\"written text\"\n";
    return probeFd < 0 || ::write(probeFd, line, sizeof line - 1) < 0 || ::fdatasync(probeFd) != 0;
  };
#endif
  // call returns 0 on success and non-zero on failure, so the loops below can add the results up
  // as a failure count.
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  // hasSubkeys asks the parent key, while the other registry cases walk the bench keys through
  // path(). The lambdas capture locals by reference and must not outlive run.
  const Case cases[] = {
      {"exists", [&] { return s.exists(path()); }},
      {"hasSubkeys", [&] { return s.count(vdz::bench::kBase, true); }},
      {"hasValues", [&] { return s.count(path(), false); }},
      {"hasValue", [&] { return s.hasValue(path(), "Text"); }},
      {"getValue", [&] { return s.getValue(path(), "Text"); }},
      {"getValue(dword)", [&] { return s.getValue(path(), "Number"); }},
      {"writeValue(String)", [&] { return s.writeSz(path(), "Written", "written text"); }},
      {"writeValue(int)", [&] { return s.writeDword(path(), "WrittenNumber", ++counter); }},
#ifndef _WIN32
      {"append+fdatasync", [&] { return durableAppend() ? 1 : 0; }},
#endif
  };
  int failures = 0;
  for (const Case& c : cases) {
    // Commas around both the list and the name force whole-name matches: --only getValue does not
    // select getValue(dword).
    if (!options.only.empty() &&
        ("," + options.only + ",").find("," + std::string(c.name) + ",") == std::string::npos) {
      continue;
    }
    const std::string name = options.label.empty() ? c.name : c.name + ("@" + options.label);
    // Profiler mode skips warm-up, timing and RESULT lines. Failed calls are counted in the
    // printed line and do not change the exit status.
    if (options.calls > 0) {
      int failed = 0;
      for (long i = 0; i < options.calls; ++i) failed += c.call();
      std::printf("CALLS\t%s\t%s\t%ld\t%d failed\n", options.group.c_str(), name.c_str(),
                  options.calls, failed);
      continue;
    }
    double median = 0;
    std::vector<double> all, cpu;
    // measure receives a batch function: it is given a number of calls to make and returns how
    // many of them failed.
    const bool ok = vdz::bench::measure(
        timing,
        [&](long n) {
          int failed = 0;
          for (long i = 0; i < n; ++i) failed += c.call();
          return failed;
        },
        &median, &all, &cpu);
    if (ok) {
      report(options.group.c_str(), name.c_str(), median, all);
#ifndef _WIN32
      // Sorts a copy, so the CPU figures are still printed in round order. The middle element is
      // the median; of three values that is index 1.
      std::vector<double> sorted = cpu;
      std::sort(sorted.begin(), sorted.end());
      report((options.group + "-cpu").c_str(), name.c_str(), sorted[sorted.size() / 2], cpu);
#endif
    } else {
      std::printf("FAILED\t%s\t%s\tthe %s registry did not answer\n", options.group.c_str(),
                  name.c_str(), Backend::kName);
      ++failures;
    }
  }
#ifndef _WIN32
  // The probe is scratch data and is removed after the last case.
  if (probeFd >= 0) {
    ::close(probeFd);
    ::unlink(probe.c_str());
  }
#endif
  return failures == 0 ? 0 : 1;
}

#ifndef _WIN32
// getValue sequences per second with 1 and with 2 threads, in alternating
// rounds: how the store alone scales, without the JVM. Also the CPU time per
// call of each thread: on a busy machine the threads may not run at once, but
// any sharing between them (a contended lock or cache line) still shows there.
using vdz::bench::threadCpuNs;

// Compares one thread with two by running both kinds of round back to back. Like run, it needs at
// least one key.
int threads(int keys, bool quick) {
  std::vector<std::string> paths;
  for (int k = 0; k < keys; ++k) paths.push_back(keyPath(k));
  const double roundMs = quick ? 30 : 300;
  const int rounds = quick ? 3 : 9;
  struct Round {
    double callsPerSecond;
    double cpuNsPerCall;
  };
  // Runs count threads for about roundMs and returns their combined rate and the mean CPU time per
  // call.
  auto round = [&](int count) {
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::atomic<long> cpuNs{0};
    std::vector<std::thread> crew;
    const double t0 = vdz::bench::nowNs();
    for (int t = 0; t < count; ++t) {
      // t is copied because the loop changes it while threads start. The other captures are
      // references, which stay valid because the threads are joined before round returns.
      crew.emplace_back([&, t] {
        vdz::bench::Sequences<Backend> s;
        // Spreads two threads half the key list apart: with 1000 keys, thread 0 starts at key 0
        // and thread 1 at key 500.
        std::size_t next = static_cast<std::size_t>(t) * paths.size() / 2;
        long calls = 0;
        const double c0 = threadCpuNs();
        while (!stop.load(std::memory_order_relaxed)) {
          // The stop flag is checked once per 64 calls, which keeps its cost out of the figure; a
          // thread finishes its batch before it stops.
          for (int i = 0; i < 64; ++i) {
            // A failed read would make the rate meaningless, so the whole process ends.
            if (s.getValue(paths[next].c_str(), "Text") != 0) std::abort();
            if (++next == paths.size()) next = 0;
          }
          calls += 64;
        }
        // Each thread counts in locals and touches the shared atomics once, after its loop.
        // Updating them per call would create the very cache line sharing this test looks for.
        cpuNs += static_cast<long>(threadCpuNs() - c0);
        total += calls;
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(roundMs * 1000)));
    stop = true;
    // Both totals are complete only after the joins, so they are read afterwards.
    for (auto& worker : crew) worker.join();
    const double calls = static_cast<double>(total.load());
    // The elapsed time runs from before the threads start until after they are joined. 300000
    // calls in 0.3 s give 3e5 * 1e9 / 3e8 = 1000000 calls per second.
    return Round{calls * 1e9 / (vdz::bench::nowNs() - t0), static_cast<double>(cpuNs.load()) / calls};
  };
  // These two rounds are thrown away; they warm up the store and caches for both thread counts.
  round(1);
  round(2);
  std::vector<double> one, two, ratio, cpuOne, cpuTwo, cpuRatio;
  for (int r = 0; r < rounds; ++r) {
    // Each ratio pairs two neighbouring rounds, so a slow drift in machine speed affects both
    // sides about equally.
    const Round a = round(1);
    const Round b = round(2);
    one.push_back(a.callsPerSecond);
    two.push_back(b.callsPerSecond);
    ratio.push_back(b.callsPerSecond / a.callsPerSecond);
    cpuOne.push_back(a.cpuNsPerCall);
    cpuTwo.push_back(b.cpuNsPerCall);
    // The speedup two threads would reach if each had a core to itself. With 1000 ns per call
    // alone and 1000 ns with two threads it is 2.0; if sharing raises the latter to 1250 ns it
    // falls to 1.6.
    cpuRatio.push_back(2 * a.cpuNsPerCall / b.cpuNsPerCall);
  }
  // Takes its vector by value, so sorting leaves the caller's rounds in order for report. The
  // round counts are odd, so the middle is exact: index 4 of 9, or 1 of 3.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  report("threads-portable", "getValue 1 thread (calls/s)", median(one), one);
  report("threads-portable", "getValue 2 threads (calls/s)", median(two), two);
  report("threads-portable", "2 threads / 1 thread", median(ratio), ratio);
  report("threads-portable", "CPU ns per call, 1 thread", median(cpuOne), cpuOne);
  report("threads-portable", "CPU ns per call, 2 threads", median(cpuTwo), cpuTwo);
  report("threads-portable", "2 threads / 1 thread on free cores", median(cpuRatio), cpuRatio);
  return 0;
}
#else
int threads(int, bool) { return 2; }
#endif

}  // namespace

int main(int argc, char** argv) {
  // With no arguments the command is empty, matches nothing below and ends at the usage text with
  // status 2.
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc == 5) {
    return generate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (command == "threads" && argc >= 3) {
    return threads(std::atoi(argv[2]), argc > 3 && std::strcmp(argv[3], "--quick") == 0);
  }
  if (command == "setup" && argc == 4) {
    return setup(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (command == "run" && argc >= 3) {
    RunOptions options;
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--quick") {
        // Options that take a value are matched only when another argument follows, and ++i
        // consumes it. A trailing --label therefore ends in the unknown option branch.
        options.quick = true;
      } else if (i + 1 < argc && arg == "--group") {
        options.group = argv[++i];
      } else if (i + 1 < argc && arg == "--label") {
        options.label = argv[++i];
      } else if (i + 1 < argc && arg == "--calls") {
        // atol yields 0 for text that is not a number, and 0 selects the normal timed run.
        options.calls = std::atol(argv[++i]);
      } else if (i + 1 < argc && arg == "--only") {
        options.only = argv[++i];
      } else {
        std::fprintf(stderr, "unknown option %s\n", argv[i]);
        return 2;
      }
    }
    return run(std::atoi(argv[2]), options);
  }
  std::fprintf(stderr,
               "usage: %s generate FILE KEYS VALUES | setup KEYS VALUES | run KEYS [--quick] "
               "[--group G] [--label L] [--only a,b] [--calls N]\n",
               argv[0]);
  return 2;
}
