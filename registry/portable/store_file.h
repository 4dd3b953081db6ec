// The store: the tree loaded from the .reg file, kept current with it, and
// the durable writes to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "registry/portable/reg_format.h"
#include "registry/portable/store.h"
#include "registry/portable/tree.h"

namespace vdz::registry::portable {

// A reader/writer lock whose readers write only a counter of their own
// thread's (a line each, threads spread over them), so reads on
// several cores do not bounce a shared line. A writer raises a flag, which
// keeps new readers out (writers are never starved), and waits for every
// counter to drain. Not recursive: a thread holding it shared must not take
// it again.
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  static constexpr std::size_t kSlots = 32;
  // 128: the adjacent-line prefetcher pairs 64-byte lines.
  struct alignas(128) Slot {
    std::atomic<std::uint32_t> readers{0};
  };
  static std::size_t mySlot();

  Slot slots_[kSlots];
  alignas(128) std::atomic<bool> writing_{false};
  std::mutex writers_;  // held by the writer; readers kept out queue on it
};

// The page every process of the store shares: a System V shared memory
// segment the sidecar lock file names (removed once no process uses it), or
// a page of this process's own where none can be shared.
struct SharedPage {
  std::atomic<std::uint64_t> generation;  // bumped after every write
  std::atomic<std::uint64_t> lineage;     // bumped when the file's content was replaced
  // The file as the last writer left it; read and written under the file lock.
  std::uint64_t dev;
  std::uint64_t ino;
  std::uint64_t size;
  std::uint64_t mtimeNs;
  // The token the lock file records for this segment.
  std::atomic<std::uint64_t> owner;
};

struct FileState {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtimeNs = 0;
  bool operator==(const FileState& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
  }
  bool operator!=(const FileState& o) const { return !(*this == o); }
};

class Store {
 public:
  Store();

  // Everything below that touches the tree holds treeLock: shared to read,
  // exclusive (with ioMutex) to change it.
  RwLock treeLock;
  Tree* tree() const { return tree_.get(); }
  Status errorStatus() const { return errorStatus_; }  // 0 when loaded fine
  std::optional<ParseError> error() const { return error_; }

  // Cheap check (a memory read and a vDSO clock read) for outside changes;
  // reloads what changed.
  void refreshIfStale();

  // Whether this process may write the store file (or create it).
  bool writable();

  // Durable writes. setValue's node is resolved again by the caller's
  // function after the store has caught up with the file.
  Status setValue(const std::function<Status(Node**)>& target, std::string_view name,
                  std::uint32_t type, const std::uint8_t* data, std::uint32_t size);
  Status importBlock(const std::string& block, std::size_t merges);
  // Creations and deletions: compose runs on the tree caught up with the file
  // (treeLock held shared) and appends the .reg lines that make its change
  // (none: nothing to write); they are written as one block and applied.
  // done runs after, treeLock held shared, to open what was made.
  Status edit(const std::function<Status(std::string* lines)>& compose,
              const std::function<Status()>& done);

  void useStore(const std::string& path);
  std::string path();

  // Re-points open handles when the tree is replaced (null: closes them all).
  std::function<void(const std::function<Node*(Node*)>*)> rebindHandles;

  // Test seam (see store.h).
  std::uint32_t grownBy(const Node* node, std::string_view name);
  void grow(const Node* node, std::string_view name);
  void setGrowName(std::optional<std::string> name);
  bool growActive() const { return growActive_.load(std::memory_order_relaxed); }
  void setCompactionThreshold(std::uint64_t bytes) { compactionThreshold_ = bytes; }
  void setLoadChunkBytes(std::size_t bytes) { loadChunkBytes_ = bytes; }

  void markForked() { forked_.store(true, std::memory_order_relaxed); }

 private:
  bool stale() const;
  void refresh();
  void refreshLocked(bool writer);
  void loadWhole();
  bool loadTail(const FileState& st);
  void installTree(std::unique_ptr<Tree> fresh);
  void setError(Status status, ParseError error);
  bool attachLockFile(bool forWriting);
  void detachLockFile();
  Status beginWrite();
  Status appendBlock(const std::string& block);
  Status compactLocked();
  void maybeCompact();
  void recordWrite(bool replaced);
  void resetLocked(const std::string& path);
  Status unusable();  // errorStatus_, its reason told as the write's failure
  void forgetFile();  // no file: the next write makes one in the default form
  std::string inVersion5(const std::string& block);

  std::unique_ptr<Tree> tree_;
  Status errorStatus_ = 0;
  std::optional<ParseError> error_;

  std::mutex ioMutex_;  // one file operation at a time in this process
  std::string path_;
  std::string target_;  // path_ through its symbolic links: what writes replace
  std::string lockPath_;
  std::string dir_;
  FileState file_;
  std::uint64_t committedEnd_ = 0;
  std::uint64_t compactedSize_ = 0;
  bool appendable_ = false;  // blocks may be appended in form_
  FileForm form_;
  std::unique_ptr<Trivia> trivia_;  // what a person wrote, for compaction
  std::uint64_t loadedLineage_ = 0;
  std::uint64_t compactionThreshold_ = 64 * 1024;
  std::size_t loadChunkBytes_ = 4u << 20;
  int lockFd_ = -1;
  std::int64_t segmentId_ = -1;  // the shared segment attached, -1 for a page of our own
  std::uint64_t segmentToken_ = 0;
  bool lockWritable_ = false;
  std::atomic<SharedPage*> shared_{nullptr};
  std::atomic<bool> loaded_{false};
  std::atomic<bool> forked_{false};
  std::atomic<std::uint64_t> seenGeneration_{~0ull};
  std::atomic<std::int64_t> nextStatNs_{0};

  std::mutex seamMutex_;
  std::atomic<bool> growActive_{false};
  std::string growName_;
  std::map<std::pair<const Node*, std::string>, std::uint32_t> grown_;
};

Store& store();

// Writes that fail before reaching the store (on their arguments or the
// handle) clear this thread's lastWriteFailure with this.
void clearWriteFailure();

// The .reg file's bytes; false with *error set when it cannot be read.
bool readWholeFile(const std::string& path, std::string* bytes, int* error);

}  // namespace vdz::registry::portable
