// The store's compiled image: the tree, its comments and the file's form as
// of a point in the .reg file, in a binary file "<store>.image" beside it, so
// that a process loads it instead of parsing the text, then parses only what
// was appended after that point. The .reg file stays the one source of
// truth: an image that does not match it is ignored (and rewritten by those
// who can), and deleting it loses nothing. Knows nothing of locks or
// handles; docs/image.md tells the format and what validation catches.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "registry/portable/posix.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/tree.h"
#include "registry/portable/tree_builder.h"

namespace vdz::registry::portable::image {

// What the image says of the store file: who it is and how it stood when the
// image was made or a store writer last appended to it. stat() alone tells
// whether it still stands so: a change by anyone else moves the ctime.
struct Stamp {
  std::uint64_t epoch = 0;  // the image this stamp vouches for
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtimeNs = 0;
  std::uint64_t ctimeNs = 0;
};
Stamp stampOf(const struct stat& st, std::uint64_t epoch);

struct Loaded {
  std::unique_ptr<Tree> tree;
  std::unique_ptr<Trivia> trivia;
  FileForm form;
  std::uint64_t covered = 0;        // the file's bytes the image holds
  std::uint64_t compactedSize = 0;  // the file's size when last rewritten whole
  std::uint64_t epoch = 0;
};

std::string pathFor(const std::string& storeTarget);

// The image is named imageName in the store's folder (pathFor's last name),
// opened, made and renamed there alone.
//
// Takes the image when its header is sound and it vouches for the store file
// as it stands (storeFd open on it, storeSt its fstat); false: parse the
// file. The tree's keys are checked as they are used (BrokenImage). An
// image of epoch refusedEpoch (one found damaged) is not taken again.
bool load(const Folder& folder, const std::string& imageName, int storeFd, const struct stat& storeSt, Loaded* out,
          std::uint64_t refusedEpoch = 0);

// Takes an image's bytes (copied) without looking at the store file: the
// header, its checksums and the comments; the keys are checked as they are
// used. The fuzzer's entry; load's second half.
bool decode(const std::uint8_t* bytes, std::size_t size, Loaded* out, Stamp* stamp,
            std::uint64_t* headHash, std::uint64_t* tailHash);

// An image of the given sections with a sound header and a zero stamp: body
// starts with four 32-bit sizes (comments' bytes, key records, names' bytes,
// values' bytes) and the sections follow. For tests and the fuzzer, which
// check that what no writer makes is refused; version 0 is this one's, any
// other what an older writer would have put there.
std::string frame(const std::uint8_t* body, std::size_t size, std::uint32_t version = 0);
// The image with key record `index`'s checksums (its own, its values')
// made right again after a test's edit, so that its other checks are what
// refuse it.
std::string sealRecord(const std::string& image, std::uint32_t index);

struct Source;

// An image begun before its tree is built (an import into a store with no
// file): its values section comes first, each key's block put as the
// builder moves on from the key, in the temporary file write() finishes.
// The temporary file goes with the draft unless write() placed it.
class Draft : public ValueSpill {
 public:
  Draft(const Folder& folder, const std::string& imageName);
  ~Draft() override;
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;
  bool ok() const { return fd_.get() >= 0; }
  bool put(const std::string& records, std::uint32_t count, Block* at) override;
  std::unique_ptr<ValueTable> take(const Block& at) override;
  // Everything put forgotten (the import read again from its start).
  bool restart();
  // errno of the first put or read that failed; 0 for none.
  int error() const { return error_; }

 private:
  friend std::uint64_t write(const Folder&, const std::string&, int, const struct stat&, const Source&,
                             const Ownership&);
  bool flush();

  const Folder& folder_;
  std::string imageName_;
  std::string temp_;
  Fd fd_;
  std::string pending_;          // the values' last bytes, not written yet
  std::uint64_t written_ = 0;    // the values' bytes in the file
  bool placed_ = false;
  int error_ = 0;
};

// Writes an image of tree (the store file's first `covered` bytes, as storeSt
// says it stands) whole under a temporary name, owned as the store is, and
// renames it into place. Its epoch, or 0 when it could not be written.
// With a draft, the tree is one its builder spilled into the draft
// (built->spilled() tells each key's block) and the draft's file is the
// one written.
struct Source {
  const Tree* tree;
  const Trivia* trivia;
  FileForm form;
  std::uint64_t covered;
  std::uint64_t compactedSize;
  Draft* draft = nullptr;
  const TreeBuilder* built = nullptr;
};
std::uint64_t write(const Folder& folder, const std::string& imageName, int storeFd, const struct stat& storeSt,
                    const Source& source, const Ownership& owner);

// After a store writer's append: the image of this epoch vouches for the
// file as it now stands. Nothing when the image is another epoch's or gone.
void restamp(const Folder& folder, const std::string& imageName, std::uint64_t epoch, const struct stat& storeSt);

}  // namespace vdz::registry::portable::image
