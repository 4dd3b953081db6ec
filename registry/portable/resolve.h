// The one path every registry call takes from the handle (and subkey path)
// it was given to the key it acts on: catch up with the file, hold the tree
// lock shared, find the key through the roots and the handle table.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "registry/portable/handles.h"
#include "registry/portable/key_path.h"
#include "registry/portable/store_file.h"
#include "registry/registry.h"

namespace vdz::registry::portable {

// A key a call acts on, and what its handle may do; the tree lock held
// (shared) keeps node valid while this lives.
struct KeyRef {
  Store* store = nullptr;
  std::shared_lock<RwLock> lock;
  Node* node = nullptr;
  std::uint8_t rights = 0;
  View view = View::kOwn;  // how the key was reached (context.h)
};

// Every call's first step. Catches up with the file first, so the call sees
// every write acknowledged before it began, by this process or another,
// whenever its handle was opened; then the key key and subKey (null or
// empty: key itself) name. kBadDatabase (or the like) while the store does
// not load.
Status resolve(Key key, const char* subKey, KeyRef* out);
// resolve of key itself for a call that needs the handle's right `need`
// (kMayQuery, kMayEnumerate, kMaySet): kAccessDenied when it lacks it.
Status resolveFor(Key key, std::uint8_t need, KeyRef* out);
// resolve in the store s the context chose already.
Status resolveIn(Store& s, Key key, const char* subKey, KeyRef* out);

// resolve's lookup alone, for writes that look again under the file lock:
// the caller holds the tree lock (shared), caught up.
Status findKey(Store& s, Key from, const char* subKey, Node** node, std::uint8_t* rights,
               View* view = nullptr);

// A subkey path as given, less what Windows ignores: the trailing backslash,
// and below HKEY_CLASSES_ROOT the leading ones too (elsewhere a leading one
// is kBadPathname).
Status trimPath(Key from, const char* subKey, std::string_view* out);

// The names of a trimmed subkey path: splitPath (key_path.h).
// Follows names as far as they exist: *out the last key found, the count of
// names found as the result.
std::size_t walkNames(Node* from, const std::vector<std::string_view>& names, Node** out);

// Runs a call, answering kOutOfMemory for what it throws (allocation): no
// exception crosses the registry's interface. A key of the store's image
// found damaged at its first use is thrown before anything is written; the
// call runs once more, on the file parsed, and answers kBadDatabase only if
// that meets a damaged image too.
template <class F>
Status guarded(F&& f) noexcept {
  for (int attempt = 0;; ++attempt) {
    try {
      return f();
    } catch (const BrokenImage&) {
      if (attempt != 0) {
        return kBadDatabase;
      }
    } catch (...) {
      return kOutOfMemory;
    }
  }
}

}  // namespace vdz::registry::portable
