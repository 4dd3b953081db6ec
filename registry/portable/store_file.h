// The store: one .reg file on disk and the tree loaded from it, kept caught
// up with every process's writes, and the durable writes to it. Knows
// nothing of handles or of the registry calls.
//
// The file is regedit's .reg text in the form it was found in (header,
// UTF-8 with or without BOM or UTF-16LE, CRLF or LF); a new file is UTF-8
// under "REGEDIT4" (every hex(n) value is then its exact bytes). A write
// appends one block in that form (journal.h) and fdatasyncs it before
// returning; the next writer cuts a torn block off (under the lock), or, in
// a shared store whose readers do not lock, appends after it. An import is
// one block however big, written as it is parsed (importStream); into a
// store with no file it is the file, written whole, and one that outgrows
// the store is written with it into the file anew. Once the
// appended part outgrows the compacted part the file is rewritten whole, in
// its form, with the comments a person wrote, mode, owner and group: temp
// file beside the symlinked path's target, fsync, rename, fsync of the
// folder. A blank file, or one read as Windows-1252, is rewritten that way
// (as UTF-8) before the first append.
//
// Processes share a sidecar "<store>.lock" (lock_file.h): writers hold
// flock(LOCK_EX) from catching up with the file to the end of their write;
// readers that reload hold LOCK_SH. A page shared by all carries a
// generation counter writers bump after each write, so readers notice
// changes with a memory read. Hand edits are caught by a stat() at most once
// a second, timed with the vDSO's coarse clock. A grown file as the last
// writer recorded it is read only from where this process stopped; anything
// else is reloaded whole.
//
// A file that does not parse is never written: reads answer from the lines
// that do, writes are refused with the first error (Store::salvage).
//
// The class is one; its work is cut by concern: store_file.cpp (the frame:
// which file, the tree replaced), store_freshness.cpp, store_loading.cpp,
// store_rights.cpp, store_writing.cpp, store_compaction.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/lock_file.h"
#include "registry/portable/posix.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/rw_lock.h"
#include "registry/portable/tree.h"

struct stat;

namespace vdz::registry::portable {

// Why a load of a file of that size ran out of memory, and what a user can
// do about it (the process's limit, when it has one, named).
std::string memoryRefusal(std::uint64_t fileBytes);

class BuildingSink;  // store_writing.cpp: an import's tree built anew
namespace image {
class Draft;  // image.h: an image begun while an import is read
}

class Store {
 public:
  // defaultPath names the file when useStore is given none, and the
  // environment variable that chose it, if one did; a shared store (the
  // machine's) makes its file and folders readable by all.
  using DefaultPath = std::string (*)(std::string* variable);
  Store(DefaultPath defaultPath, bool shared);

  // Everything below that touches the tree holds treeLock: shared to read,
  // exclusive (with ioMutex) to change it.
  RwLock treeLock;
  Tree* tree() const { return tree_.get(); }
  // 0 when the tree answers reads: loaded fine, or from the lines that
  // parse of a damaged file (then error() says why writes are refused).
  Status errorStatus() const { return errorStatus_; }
  std::optional<ParseError> error() const { return error_; }

  // Catches up with every write acknowledged so far, by any process. When
  // nothing changed this costs a few memory reads and a vDSO clock read.
  void refreshIfStale();

  // Whether this process may write the store file (or create it).
  bool writable();

  // The lines a write composes, in the file's form, from the tree caught up
  // with the file (treeLock held shared); none: nothing to write.
  using Compose = std::function<Status(std::string* lines)>;

  // Durable writes. setValue's node is resolved again by target after the
  // store has caught up with the file.
  Status setValue(const std::function<Status(Node**)>& target, std::string_view name,
                  std::uint32_t type, const std::uint8_t* data, std::uint32_t size);
  // An import: feed parses its text into the sink it is given, whose
  // merges are written in the file's form as they come, as one block
  // committed once the parse is through (nothing is written when it fails
  // or merges nothing). *outcome is feed's; *fed is false when the store
  // refused the write before feed ran. bytes: the size of what feed reads,
  // if known (else 0).
  using Feed = std::function<ParseOutcome(ParseSink* sink)>;
  Status importStream(const Feed& feed, std::uint64_t bytes, ParseOutcome* outcome, std::size_t* merges,
                      bool* fed);
  // Creations and deletions: compose's lines are written as one block and
  // applied; done runs after, treeLock held shared, to open what was made.
  Status edit(const Compose& compose, const std::function<Status()>& done);

  void useStore(const std::string& path);
  std::string path();

  // Re-points the open handles on this store's keys when the tree is
  // replaced (a null map closes them all). Set once, when the store is made,
  // by whoever hands out handles to the tree's nodes.
  using RebindHandles = void (*)(const Store& store, const std::function<Node*(Node*)>* map);
  void setRebindHandles(RebindHandles hook) { rebindHandles_.store(hook); }

  void setCompactionThreshold(std::uint64_t bytes) { compactionThreshold_ = bytes; }
  void setLoadChunkBytes(std::size_t bytes) { loadChunkBytes_ = bytes; }
  void setImageThreshold(std::uint64_t bytes) { imageThreshold_ = bytes; }
  bool loadedFromImage() const { return fromImage_; }  // test seam: how the last whole load went

  void markForked() { forked_.store(true, std::memory_order_relaxed); }

 private:
  // After a write's block is in the file: brings the tree in step with the
  // lines composed (treeLock not held).
  using Apply = std::function<Status(const std::string& lines)>;

  bool stale() const;
  std::uint64_t fileStamp() const;
  void refresh();
  void refreshLocked(bool writer);
  void loadWhole();
  void parseWhole(int fd, const FileState& state, const struct stat& st);
  void outOfMemory(const FileState& state);
  void salvage(int fd, const FileState& state, const ParseError& error, bool lineByLine);
  void cannotUse(Status status, const ParseError& error);
  void tell(const std::string& text);
  bool loadTail(const FileState& st);
  bool loadImage(int fd, const struct stat& st);
  void writeImageAfterParse(int fd, const struct stat& before);
  void writeImage(int fd, const struct stat& st);
  void installTree(std::unique_ptr<Tree> fresh);
  void rebind(const std::function<Node*(Node*)>* map);
  void setError(Status status, ParseError error);
  bool attachLockFile(bool forWriting);
  bool openFolder(uid_t who);
  Status locked(const std::function<Status()>& body);
  Status write(const Compose& compose, const Apply& apply, const std::function<Status()>& done);
  std::unique_ptr<image::Draft> draftFor(std::uint64_t bytes);
  void chooseBuilding(bool fresh, std::uint64_t bytes, std::optional<BuildingSink>* building);
  Status madeWhole(int fd, BuildingSink* building);
  Status madeWithImage(int fd, BuildingSink* building);
  int openForImage();
  bool placed(int fd, struct stat* st) const;
  Status rewrittenWith(BuildingSink* building);
  Status appendedImport(int fd, BuildingSink* building, bool treeStale);
  Status beginWrite();
  Status trustedByRoot();
  std::string rootProblem();
  std::string refusal() const;
  bool refusedBeforeUse();
  Identity identity() const { return storeIdentity(path_, target_); }
  Status appendBlock(const std::string& lines);
  Status openForAppend(int* fd, std::uint64_t* at, std::string* lead);
  Status appendFailed(int fd, int error);
  Status appended(int fd);
  Status compactLocked();
  Status openRewrite(int* fd);
  Status finishRewrite(int fd, bool ok);
  Status placeRewrite(int fd, bool ok);
  void maybeCompact();
  bool applyLive(const std::string& lines);
  void recordWrite(bool replaced);
  void resetLocked(const std::string& path, std::string variable);
  Status unusable();  // errorStatus_, its reason told as the write's failure
  void forgetFile();  // no file: the next write makes one in the default form

  DefaultPath defaultPath_;
  bool shared_;
  std::string variable_;  // the environment variable that named path_, if one did
  std::unique_ptr<Tree> tree_;
  Status errorStatus_ = 0;
  std::optional<ParseError> error_;
  std::string told_;  // what this process last said of the file on standard error

  std::mutex ioMutex_;  // one file operation at a time in this process
  std::string path_;
  std::string target_;  // path_ through its symbolic links: what writes replace
  std::string lockPath_;
  std::string imagePath_;                   // the compiled image beside the file (image.h)
  std::uint64_t imageEpoch_ = 0;
  bool fromImage_ = false;            // the image our view continues, 0: none
  std::uint64_t imageThreshold_ = 64 * 1024;  // smaller files parse about as fast
  std::string dir_;
  std::string fileName_;   // target_'s last name: the file in dir_
  std::string imageName_;  // imagePath_'s
  // dir_ for the length of one file operation (refresh, write): every
  // store file is opened, made and renamed relative to it.
  Folder folder_;
  std::string folderProblem_;  // why the folder was refused, or empty
  FileState file_;  // the file as this process last read it (the page: as the last writer left it)
  std::uint64_t committedEnd_ = 0;
  std::uint64_t compactedSize_ = 0;
  bool appendable_ = false;  // blocks may be appended in form_
  FileForm form_;
  std::unique_ptr<Trivia> trivia_;  // what a person wrote, for compaction
  std::uint64_t loadedLineage_ = 0;
  std::uint64_t compactionThreshold_ = 64 * 1024;
  std::size_t loadChunkBytes_ = 4u << 20;
  LockFile lock_;
  std::atomic<RebindHandles> rebindHandles_{nullptr};
  std::atomic<bool> loaded_{false};
  std::atomic<bool> forked_{false};
  std::atomic<std::uint64_t> seenGeneration_{~0ull};
  std::atomic<std::int64_t> nextStatNs_{0};
  // Without a page shared with the writers every call stats the file: the
  // stamp of what the last look saw, and the path to look at (read without
  // ioMutex; each one kept while the store lives).
  std::atomic<bool> statEachCall_{true};
  std::atomic<std::uint64_t> seenStamp_{0};
  std::atomic<const std::string*> watchedPath_{nullptr};
  std::vector<std::unique_ptr<const std::string>> watchedPaths_;
  std::atomic<std::uint64_t> seenBrokenImages_{0};  // brokenImageCount() as last looked at
  std::uint64_t refusedEpoch_ = 0;                  // an image found damaged: parse instead
};

}  // namespace vdz::registry::portable
