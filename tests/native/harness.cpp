/*
 * Keeps the registered cases in one list and runs them in the order they were added. A failed
 * check only prints and counts, so a body goes on after it; runCases resets the count before each
 * body and reads it afterwards.
 */
#include "tests/native/harness.h"

#include <cstdio>
#include <exception>

namespace vdztest {
namespace {

struct Case {
  std::string name;
  std::function<void()> body;
};

// The list is built on first use, so addCase also works from static initializers in other source
// files.
std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

int g_failures = 0;
const Case* g_running = nullptr;

}  // namespace

void addCase(std::string name, std::function<void()> body) {
  cases().push_back({std::move(name), std::move(body)});
}

void fail(const char* file, int line, const std::string& message) {
  if (g_failures++ == 0 && g_running != nullptr) {
    std::printf("FAILED %s\n", g_running->name.c_str());
  }
  std::printf("  %s:%d: %s\n", file, line, message.c_str());
}

int runCases(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  int passed = 0;
  int failed = 0;
  for (const Case& test : cases()) {
    if (test.name.find(filter) == std::string::npos) {
      continue;
    }
    g_running = &test;
    g_failures = 0;
    try {
      test.body();
    } catch (const std::exception& error) {
      fail(__FILE__, __LINE__, std::string("exception: ") + error.what());
    }
    if (g_failures == 0) {
      ++passed;
    } else {
      ++failed;
    }
    std::fflush(stdout);
  }
  g_running = nullptr;
  std::printf("%d passed, %d failed\n", passed, failed);
  // A filter that matches no case also gives 1.
  return failed == 0 && passed > 0 ? 0 : 1;
}

}  // namespace vdztest
