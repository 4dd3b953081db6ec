// A store's frame: made for its default file, pointed at another, the lock
// file and folder of one file operation, and its tree replaced (handles
// re-pointed). Keeping up with the file, loading, write rights, writing and
// compaction are each a unit of their own (store_*.cpp).
#include "registry/portable/store_file.h"

#include <sys/stat.h>

#include <string>

#include "registry/portable/image.h"

namespace vdz::registry::portable {
namespace {

// Held while a store replaces its tree (see installTree).
std::mutex& treeSwapMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

Store::Store(DefaultPath defaultPath, bool shared)
    : defaultPath_(defaultPath), shared_(shared), tree_(std::make_unique<Tree>()) {
  std::string variable;
  const std::string path = defaultPath_(&variable);
  resetLocked(path, std::move(variable));
}

void Store::resetLocked(const std::string& path, std::string variable) {
  lock_.detach();
  path_ = path;
  variable_ = std::move(variable);
  target_ = linkTarget(path);
  lockPath_ = target_ + ".lock";
  // A path seen before is watched through its first copy, so that a process
  // switching between a few stores (tests, tools) keeps a few strings.
  const std::unique_ptr<const std::string>* known = nullptr;
  for (const auto& watched : watchedPaths_) {
    if (*watched == path) {
      known = &watched;
    }
  }
  if (known == nullptr) {
    watchedPaths_.push_back(std::make_unique<const std::string>(path));
    known = &watchedPaths_.back();
  }
  watchedPath_.store(known->get(), std::memory_order_release);
  imagePath_ = image::pathFor(target_);
  dir_ = dirOf(target_);
  fileName_ = baseOf(target_);
  imageName_ = baseOf(imagePath_);
  file_ = FileState{};
  forgetFile();
  loadedLineage_ = 0;
  refusedEpoch_ = 0;
  errorStatus_ = 0;
  error_.reset();
  loaded_.store(false);
  seenGeneration_.store(~0ull);
  nextStatNs_.store(0);
  statEachCall_.store(true);
}

void Store::useStore(const std::string& path) {
  std::lock_guard<std::mutex> io(ioMutex_);
  std::lock_guard<std::mutex> swap(treeSwapMutex());
  std::unique_ptr<Tree> old;
  {
    std::unique_lock<RwLock> lock(treeLock);
    rebind(nullptr);
    old = std::move(tree_);
    tree_ = std::make_unique<Tree>();
    std::string variable;
    const std::string chosen = path.empty() ? defaultPath_(&variable) : path;
    resetLocked(chosen, std::move(variable));
  }
}

std::string Store::path() {
  std::lock_guard<std::mutex> io(ioMutex_);
  return path_;
}

void Store::rebind(const std::function<Node*(Node*)>* map) {
  const RebindHandles rebindHandles = rebindHandles_.load();
  if (rebindHandles != nullptr) {
    rebindHandles(*this, map);
  }
}

bool Store::attachLockFile(bool forWriting) {
  if (forked_.exchange(false)) {
    lock_.detach();  // the parent's open file: its flock would be shared with ours
  }
  if (lock_.attached(forWriting)) {
    return true;
  }
  if (path_.empty() || !lock_.attach(folder_, lockPath_, target_, forWriting, shared_)) {
    return false;
  }
  seenGeneration_.store(~0ull);  // look at the file once through the new page
  statEachCall_.store(!lock_.sharesPage());
  return true;
}

// Opens the store's folder for one file operation; false when it is refused
// (folderProblem_ says why). A store path that is a link is followed only
// when the link and the folder it leads to are who's or root's.
bool Store::openFolder(uid_t who) {
  folderProblem_.clear();
  struct stat st {};
  if (path_ != target_ && ::lstat(path_.c_str(), &st) == 0 && st.st_uid != who && st.st_uid != 0) {
    folderProblem_ = path_ + ": a link of uid " + std::to_string(st.st_uid) + ", not followed";
    return false;
  }
  if (!folder_.open(dir_)) {
    folderProblem_ = folder_.problem();
    return folderProblem_.empty();  // a folder not there or not ours to open: the opens in it say so
  }
  if (path_ != target_ && ::fstat(folder_.fd(), &st) == 0 && st.st_uid != who && st.st_uid != 0) {
    folderProblem_ = path_ + ": a link into " + dir_ + ", a folder of uid " + std::to_string(st.st_uid) +
                     ", not followed";
    folder_.close();
    return false;
  }
  return true;
}

void Store::forgetFile() {
  imageEpoch_ = 0;
  committedEnd_ = compactedSize_ = 0;
  appendable_ = false;
  form_ = FileForm{};
  trivia_.reset();
}

void Store::setError(Status status, ParseError error) {
  std::unique_lock<RwLock> lock(treeLock);
  errorStatus_ = status;
  error_ = std::move(error);
}

void Store::installTree(std::unique_ptr<Tree> fresh) {
  // The handle table holds both stores' keys: walking another store's node
  // is safe only while that store cannot free its tree.
  std::lock_guard<std::mutex> swap(treeSwapMutex());
  std::unique_ptr<Tree> old;
  {
    std::unique_lock<RwLock> lock(treeLock);
    {
      Tree* next = fresh.get();
      const Tree* current = tree_.get();
      const std::function<Node*(Node*)> map = [next, current](Node* node) -> Node* {
        if (node == nullptr || node->deleted) {
          return nullptr;
        }
        const Node* root = node;
        while (root->parent != nullptr) {
          root = root->parent;
        }
        if (root != current->top(root->root)) {
          return node;  // another store's key
        }
        const std::vector<std::string> names = Tree::namesOf(node);
        const std::vector<std::string_view> views(names.begin(), names.end());
        try {
          return next->findKey(next->root(root->root), views);
        } catch (const BrokenImage&) {
          return nullptr;  // the new tree's image is damaged on the way: the handle is lost
        }
      };
      rebind(&map);
    }
    old = std::move(tree_);
    tree_ = std::move(fresh);
    errorStatus_ = 0;
    error_.reset();
  }
  // The old tree is freed here, outside the lock.
}

}  // namespace vdz::registry::portable
