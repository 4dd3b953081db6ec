// A test seam: a value that grows by one 'X' after each size query of it, in
// memory only, so a test sees what a caller whose value grew between its size
// and data queries sees. Off unless a test names the value.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vdz::registry::portable {

struct Node;

class GrowSeam {
 public:
  void setName(std::optional<std::string> name);
  // The name the variable VUREDEDOVUZUZIV_TEST_GROW_AFTER_SIZE_QUERY gives,
  // for tests that can only set the environment of the process (a JVM's);
  // read only by the test build's own copy of the library, never by the
  // shipped one.
  void setNameFromEnvironment();
  bool active() const { return active_.load(std::memory_order_relaxed); }
  std::uint32_t grownBy(const Node* node, std::string_view name);
  void grow(const Node* node, std::string_view name);
  // A write gave the value its real data again.
  void forget(const Node* node, std::string_view name);
  // The tree was replaced: the nodes named are gone.
  void clear();

 private:
  std::mutex mutex_;
  std::atomic<bool> active_{false};
  std::string name_;
  std::map<std::pair<const Node*, std::string>, std::uint32_t> grown_;
};

}  // namespace vdz::registry::portable
