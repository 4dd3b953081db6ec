// A tiny case runner, the same on Linux and on Windows: named cases, checks
// that record a failure and go on, and a closing "N passed, N failed" line.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vdztest {

void addCase(std::string name, std::function<void()> body);
// Runs the cases whose name contains argv[1] (all without it); 0 when all pass.
int runCases(int argc, char** argv);
void fail(const char* file, int line, const std::string& message);

inline std::string describe(const std::string& text) { return "\"" + text + "\""; }
inline std::string describe(const char* text) {
  return text == nullptr ? "null" : describe(std::string(text));
}
inline std::string describe(bool value) { return value ? "true" : "false"; }
template <typename T>
std::string describe(const std::vector<T>& bytes) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i ? " " : "") << std::hex << (static_cast<unsigned>(bytes[i]) & 0xffu);
  }
  out << "]";
  return out.str();
}
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> || std::is_pointer_v<T>>>
std::string describe(T value) {
  std::ostringstream out;
  if constexpr (std::is_pointer_v<T>) {
    out << static_cast<const void*>(value);
  } else {
    out << +value;
  }
  return out.str();
}

template <typename A, typename B>
void checkEqual(const A& actual, const B& expected, const char* expression, const char* file,
                int line) {
  if (!(actual == expected)) {
    fail(file, line,
         std::string(expression) + ": got " + describe(actual) + ", want " + describe(expected));
  }
}

}  // namespace vdztest

#define CHECK(condition) \
  ((condition) ? (void)0 : ::vdztest::fail(__FILE__, __LINE__, "failed: " #condition))
#define CHECK_EQ(actual, expected) \
  ::vdztest::checkEqual((actual), (expected), #actual, __FILE__, __LINE__)
