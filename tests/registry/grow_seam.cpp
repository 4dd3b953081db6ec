// A value that grows between a caller's size and data queries, as another
// process's write could make it: linked only into test programs and the
// library the Java tests build, over the registry's queryValue and setValue
// (--wrap, see VDZ_GROW_SEAM_WRAPS), so the shipped library holds no trace
// of it.
#include "tests/registry/grow_seam.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "registry/registry.h"

namespace {

using vdz::registry::Key;
using vdz::registry::Status;

// Only ASCII letters change case, and a null name folds to the empty string, so null and "" share
// one entry. Both the configured name and every queried or written name pass through here, which
// lets the seam compare with a plain ==.
std::string folded(const char* name) {
  std::string out(name != nullptr ? name : "");
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Counts extra bytes per pair of handle and folded name, so one handle can see a value grown while
// another still sees its real size. Each public method takes the mutex for its own step only.
class GrowSeam {
 public:
  void setName(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name ? std::optional<std::string>(folded(name->c_str())) : std::nullopt;
    // Counts gathered under the previous name would otherwise keep growing values that are no
    // longer chosen.
    grown_.clear();
  }
  std::uint32_t grownBy(Key key, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = grown_.find({key, name});
    return it == grown_.end() ? 0 : it->second;
  }
  void sizeQueried(Key key, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name_ && *name_ == name) {
      ++grown_[{key, name}];
    }
  }
  void written(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = grown_.begin(); it != grown_.end();) {
      // The write drops the growth for every handle, not just the one written through. erase
      // returns the next iterator, since the erased one can't be advanced.
      it = it->first.second == name ? grown_.erase(it) : std::next(it);
    }
  }

 private:
  std::mutex mutex_;
  // Read once, when the seam is first used; a later setName replaces it.
  std::optional<std::string> name_ = fromEnvironment();
  std::map<std::pair<Key, std::string>, std::uint32_t> grown_;

  // For tests that can only set the environment of the process (a JVM's).
  static std::optional<std::string> fromEnvironment() {
    const char* name = std::getenv("VUREDEDOVUZUZIV_TEST_GROW_AFTER_SIZE_QUERY");
    return name != nullptr ? std::optional<std::string>(folded(name)) : std::nullopt;
  }
};

GrowSeam& seam() {
  // Never deleted, so calls made while the process exits still find a live mutex and map.
  static GrowSeam* instance = new GrowSeam;
  return *instance;
}

}  // namespace

namespace vdz::registry::portable::testing {

void setGrowAfterSizeQuery(std::optional<std::string> valueName) { seam().setName(std::move(valueName)); }

}  // namespace vdz::registry::portable::testing

extern "C" {

// With --wrap the linker binds __real_ plus a symbol to the wrapped function itself, so these must
// spell the exact mangled names.
Status __real__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(Key, const char*, std::uint32_t*,
                                                                   std::uint8_t*, std::uint32_t*);
Status __real__ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj(Key, const char*, std::uint32_t,
                                                              const std::uint8_t*, std::uint32_t);

// The value as queryValue hands it out, with the grown 'X's after its data.
Status __wrap__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(Key key, const char* name,
                                                                   std::uint32_t* type, std::uint8_t* data,
                                                                   std::uint32_t* size) {
  const std::string folding = folded(name);
  const std::uint32_t extra = seam().grownBy(key, folding);
  Status status = vdz::registry::kSuccess;
  if (extra == 0) {
    status = __real__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(key, name, type, data, size);
  } else {
    // Asks for the real size with null data, leaving the caller's buffer and size untouched if the
    // query fails.
    std::uint32_t own = 0;
    status = __real__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(key, name, type, nullptr, &own);
    if (status != vdz::registry::kSuccess || size == nullptr) {
      return status;
    }
    // With 4 real bytes and 1 extra, a 4-byte buffer gets kMoreData and size 5; a retry with 5
    // gets the 4 bytes and one 'X'.
    if (data == nullptr || *size < own + extra) {
      const bool tooSmall = data != nullptr;
      *size = own + extra;
      status = tooSmall ? vdz::registry::kMoreData : vdz::registry::kSuccess;
    } else {
      status = __real__ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_(key, name, type, data, &own);
      if (status == vdz::registry::kSuccess) {
        std::memset(data + own, 'X', extra);
        *size = own + extra;
      }
    }
  }
  // Counted after the answer is set: a first size query of a 4-byte value says 4, a second says 5.
  // Data queries add nothing, so a retry with the reported size can succeed.
  if (status == vdz::registry::kSuccess && data == nullptr && size != nullptr) {
    seam().sizeQueried(key, folding);
  }
  return status;
}

Status __wrap__ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj(Key key, const char* name, std::uint32_t type,
                                                              const std::uint8_t* data, std::uint32_t size) {
  const Status status = __real__ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj(key, name, type, data, size);
  // A failed write keeps the growth.
  if (status == vdz::registry::kSuccess) {
    seam().written(folded(name));
  }
  return status;
}

}  // extern "C"
