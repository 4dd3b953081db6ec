// The registry calls each native makes, in its order, with no JVM around
// them: one function per native over a backend adapter R (the portable store
// on Linux, ADVAPI32 on Windows), plus a small timing loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace vdz::bench {

inline constexpr std::uint32_t kRead = 0x00020019;      // KEY_READ
inline constexpr std::uint32_t kSetValue = 0x00000002;  // KEY_SET_VALUE
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kCurrentUser = 0x80000001u;

// Keys Key0000.. under this path, each with the values the generator writes.
inline constexpr char kBase[] = "Software\\VdzBench";

inline std::string keyPath(int i) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s\\Key%04d", kBase, i);
  return buffer;
}

// Name of the j-th value of a key: V000..; "Text" and "Number" exist in every key.
inline std::string valueName(int j) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "V%03d", j);
  return buffer;
}

template <class R>
struct Sequences {
  using Key = typename R::Key;
  Key root = R::root(kCurrentUser);

  // Each returns 0 on the expected outcome so a failing store is noticed.
  int exists(const char* path) {
    Key key{};
    if (R::open(root, path, kRead, &key) != 0) return 1;
    R::close(key);
    return 0;
  }
  int count(const char* path, bool subkeys) {
    Key key{};
    if (R::open(root, path, kRead, &key) != 0) return 1;
    std::uint32_t n = 0;
    const int status = subkeys ? R::info(key, &n, nullptr) : R::info(key, nullptr, &n);
    R::close(key);
    return status != 0 || n == 0;
  }
  int hasValue(const char* path, const char* name) {
    Key key{};
    if (R::open(root, path, kRead, &key) != 0) return 1;
    const int status = R::query(key, name, nullptr, nullptr, nullptr);
    R::close(key);
    return status != 0;
  }
  // Size query, heap buffer, data query, close, then free: as getValue does.
  int getValue(const char* path, const char* name) {
    Key key{};
    if (R::open(root, path, kRead, &key) != 0) return 1;
    std::uint32_t type = 0, size = 0;
    if (R::query(key, name, &type, nullptr, &size) != 0) {
      R::close(key);
      return 1;
    }
    auto* data = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    const int status = R::query(key, name, &type, data, &size);
    R::close(key);
    std::free(data);
    return status != 0;
  }
  int writeSz(const char* path, const char* name, const char* text) {
    Key key{};
    if (R::open(root, path, kSetValue, &key) != 0) return 1;
    const int status = R::set(key, name, kSz, reinterpret_cast<const std::uint8_t*>(text),
                              static_cast<std::uint32_t>(std::strlen(text) + 1));
    R::close(key);
    return status != 0;
  }
  int writeDword(const char* path, const char* name, std::uint32_t value) {
    Key key{};
    if (R::open(root, path, kSetValue, &key) != 0) return 1;
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value),
                                   static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 24)};
    const int status = R::set(key, name, kDword, bytes, 4);
    R::close(key);
    return status != 0;
  }
};

// Timing: a warm-up, a batch size that makes a round last about roundMs, then
// the median of `rounds` rounds in ns per call. body(n) makes n calls and
// returns the number of failed ones.
struct Timing {
  double warmupMs = 300;
  double roundMs = 200;
  int rounds = 7;
};

// CPU time of the calling thread, where the platform tells it (0 elsewhere).
inline double threadCpuNs() {
#ifdef _WIN32
  return 0;
#else
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
#endif
}

inline double nowNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

template <class Body>
bool measure(const Timing& timing, Body body, double* median, std::vector<double>* all,
             std::vector<double>* cpu = nullptr) {
  // The first call may load the whole store: it says nothing of the next ones.
  if (body(1) != 0) return false;
  long batch = 1;
  double spent = 0;
  double perCall = 0;
  // Warm-up doubles the batch until one lasts a quarter round and warmupMs is spent; the
  // last batch gives the per-call guess.
  const double quarter = timing.roundMs * 1e6 / 4;
  const double start = nowNs();
  while ((nowNs() - start) < timing.warmupMs * 1e6 || spent < quarter) {
    const double t0 = nowNs();
    if (body(batch) != 0) return false;
    spent = nowNs() - t0;
    perCall = spent / static_cast<double>(batch);
    if (spent < quarter) batch *= 2;
  }
  const long n = std::max(1L, static_cast<long>(timing.roundMs * 1e6 / std::max(perCall, 1.0)));
  std::vector<double> results;
  for (int r = 0; r < timing.rounds; ++r) {
    const double c0 = threadCpuNs();
    const double t0 = nowNs();
    if (body(n) != 0) return false;
    results.push_back((nowNs() - t0) / static_cast<double>(n));
    if (cpu != nullptr) cpu->push_back((threadCpuNs() - c0) / static_cast<double>(n));
  }
  if (all != nullptr) *all = results;
  std::sort(results.begin(), results.end());
  *median = results[results.size() / 2];
  return true;
}

}  // namespace vdz::bench
