// The sidecar "<store>.lock" that processes of one store flock, and the page
// they all share through it, whose generation counter tells readers with a
// memory read that someone wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "registry/portable/posix.h"

namespace vdz::registry::portable {

// The page every process of the store shares: a System V shared memory
// segment the lock file names (removed once no process uses it), or a page
// of this process's own where none can be shared.
struct SharedPage {
  std::atomic<std::uint64_t> generation;  // bumped after every write
  std::atomic<std::uint64_t> lineage;     // bumped when the file's content was replaced
  // The file as the last writer left it (a FileState's fields); read and
  // written under the file lock, through leftByWriter and recordWriter.
  std::uint64_t dev;
  std::uint64_t ino;
  std::uint64_t size;
  std::uint64_t mtimeNs;
  // The token the lock file records for this segment.
  std::atomic<std::uint64_t> owner;
  // A shared store's page outlives its processes: these say whose it is, so
  // that one whose lock file is gone (or names another) is found and removed.
  std::uint64_t magic;
  char lockPath[3584];
};

// Whether the file stands as the last writer left it; and a writer's record
// of how it left the file.
inline bool leftByWriter(const SharedPage& page, const FileState& st) {
  return st.exists && page.dev == st.dev && page.ino == st.ino && page.size == st.size && page.mtimeNs == st.mtimeNs;
}
inline void recordWriter(SharedPage* page, const FileState& st) {
  page->dev = st.dev;
  page->ino = st.ino;
  page->size = st.size;
  page->mtimeNs = st.mtimeNs;
}

class LockFile {
 public:
  // Opens the lock file in the store's folder (making it when missing) and
  // attaches the page it names, or makes one.
  // A writer's failure is told as this thread's write failure.
  // A shared store's lock file and page are readable by all (writable by
  // its writers alone), so every reader sees the change counter at once.
  bool attach(const Folder& folder, const std::string& lockPath, const std::string& target, bool forWriting,
              bool shared = false);
  void detach();
  // Whether it is open, and open for writing when asked.
  bool attached(bool forWriting) const { return (fd_ >= 0 || ownPageOnly_) && (writable_ || !forWriting); }
  int fd() const { return fd_; }
  // Null until attached. A reader may read it without any lock.
  SharedPage* page() const { return page_.load(std::memory_order_acquire); }
  // Under the writer's flock: names our segment again in a lock file someone emptied.
  void reclaimRecord(const Folder& folder);
  // Whether the page is the writers' shared segment, not one of our own.
  bool sharesPage() const { return segmentId_ >= 0; }
  // With a page of our own: looks again for the segment the file names (a
  // writer may have made one since); true once it is shared.
  bool shareAgain();

 private:
  int fd_ = -1;
  std::int64_t segmentId_ = -1;  // the shared segment attached, -1 for a page of our own
  std::uint64_t segmentToken_ = 0;
  std::string pageName_;  // a shared store's, in its folder: where readers learn the segment
  bool writable_ = false;
  bool ownPageOnly_ = false;  // a reader with no lock file it may use
  std::atomic<SharedPage*> page_{nullptr};
};

// The System V id of the shared segment a lock file names, or -1.
int segmentIdOf(const std::string& lockPath);

}  // namespace vdz::registry::portable
