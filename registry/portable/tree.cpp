// Keys and the tree (see tree.h).
#include "registry/portable/tree.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

// Keys with fewer children are binary searched: a few compares beat a hash.
constexpr std::size_t kIndexFrom = 8;

}  // namespace

bool isViewKey(const Node* node) {
  for (int index : {0, 4}) {
    const std::vector<std::string_view>& path = *viewPath(index);
    const Node* n = node;
    for (auto name = path.rbegin(); name != path.rend() && n != nullptr; ++name) {
      n = equalFolded(n->name, *name) ? n->parent : nullptr;
    }
    if (n != nullptr && n->parent == nullptr && n->root == kMachineRoot) {
      return true;
    }
  }
  return false;
}

std::atomic<std::uint64_t> brokenImages{0};

std::uint64_t brokenImageCount() { return brokenImages.load(std::memory_order_acquire); }

void KeySource::fail() const {
  if (!broken_.exchange(true, std::memory_order_acq_rel)) {
    brokenImages.fetch_add(1, std::memory_order_acq_rel);
  }
  throw BrokenImage();
}

const std::vector<std::unique_ptr<Node>>& Node::children() const {
  if (pending(kChildrenPending)) {
    std::lock_guard<RwLock> lock(source_->lock_);
    if (pending(kChildrenPending)) {
      loadChildren();
    }
  }
  return children_;
}

void KeySource::takeId() {
  static std::atomic<std::uint64_t> last{0};
  id_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// The values valuesPassing read last on this thread, and whose they are.
struct PassingValues {
  std::uint64_t source = 0;
  std::uint32_t key = 0;
  std::unique_ptr<ValueTable> table;
};
thread_local PassingValues tPassing;

}  // namespace

const ValueTable* Node::valuesPassing() const {
  if (!pending(kValuesPending)) {
    return values_.get();
  }
  if (tPassing.source == source_->id() && tPassing.key == imageKey_) {
    return tPassing.table.get();
  }
  std::lock_guard<RwLock> lock(source_->lock_);
  if (!pending(kValuesPending)) {
    return values_.get();  // loaded by another thread meanwhile
  }
  tPassing.source = 0;  // nothing kept if the read fails
  tPassing.table = source_->values(imageKey_, name, false);
  tPassing.source = source_->id();
  tPassing.key = imageKey_;
  return tPassing.table.get();
}

const ValueTable* Node::loadValues() const {
  std::lock_guard<RwLock> lock(source_->lock_);
  if (pending(kValuesPending)) {
    values_ = source_->values(imageKey_, name, true);
    pending_.fetch_and(static_cast<std::uint8_t>(~kValuesPending), std::memory_order_release);
  }
  return values_.get();
}

ValueTable* Node::editValues() {
  values();
  if (!values_) {
    values_ = std::make_unique<ValueTable>();
  }
  return values_.get();
}

Node* Node::findChild(std::string_view childName) const {
  if (pending(kChildrenPending)) {
    std::uint32_t key = 0;
    {
      std::shared_lock<RwLock> lock(source_->lock_);
      if (Node* loaded = findLoaded(childName)) {
        return loaded;
      }
      if (!searchImage(childName, &key)) {
        return nullptr;  // a pending list is the image's: not there
      }
    }
    std::lock_guard<RwLock> lock(source_->lock_);
    Node* loaded = findLoaded(childName);  // another thread may have been first
    return loaded != nullptr || !pending(kChildrenPending) ? loaded : loadChild(key);
  }
  return findLoaded(childName);
}

std::size_t Node::childCount() const {
  if (pending(kChildrenPending)) {
    std::shared_lock<RwLock> lock(source_->lock_);
    if (pending(kChildrenPending)) {
      return source_->record(imageKey_).childCount;  // pending: exactly the image's list
    }
  }
  return children_.size();
}

Node* Node::findLoaded(std::string_view childName) const {
  if (index_) {
    const std::uint32_t guess = index_->guess();
    if (guess < children_.size() && equalFolded(children_[guess]->name, childName)) {
      index_->guessNext(guess + 1);
      return children_[guess].get();
    }
    Node* found = index_->find(childName, nameHash(childName));
    if (found != nullptr && found == children_.front().get()) {
      index_->guessNext(1);  // a walk starting over
    }
    return found;
  }
  std::size_t lo = 0;
  std::size_t hi = children_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compareFolded(children_[mid]->name, childName);
    if (c == 0) {
      return children_[mid].get();
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

// A child made from its image record, its own children and values left there.
std::unique_ptr<Node> Node::imageChild(std::uint32_t key, const KeySource::Record& record,
                                       const KeySource::Record& self) const {
  if (record.parent != imageKey_ || record.depth != self.depth + 1) {
    source_->fail();
  }
  auto child = std::make_unique<Node>();
  child->name.assign(record.name);
  child->parent = const_cast<Node*>(this);
  child->source_ = source_;
  child->imageKey_ = key;
  child->pending_.store(static_cast<std::uint8_t>((record.childCount != 0 ? kChildrenPending : 0) |
                                                  (record.valueCount != 0 ? kValuesPending : 0)),
                        std::memory_order_relaxed);
  return child;
}

// A binary search of the sorted run of the image's children (source_'s
// lock held, shared will do): the record of that name.
bool Node::searchImage(std::string_view childName, std::uint32_t* key) const {
  const KeySource::Record self = source_->record(imageKey_);
  std::uint32_t lo = 0;
  std::uint32_t hi = self.childCount;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = compareFolded(source_->record(self.firstChild + mid).name, childName);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid;
    } else {
      *key = self.firstChild + mid;
      return true;
    }
  }
  return false;
}

// One child from the image, the others left there (source_'s lock held
// exclusive, the child not loaded yet).
Node* Node::loadChild(std::uint32_t key) const {
  const KeySource::Record self = source_->record(imageKey_);
  const KeySource::Record r = source_->record(key);
  std::unique_ptr<Node> child = imageChild(key, r, self);
  Node* made = child.get();
  const auto at = std::lower_bound(
      children_.begin(), children_.end(), r.name,
      [](const std::unique_ptr<Node>& n, std::string_view wanted) { return compareFolded(n->name, wanted) < 0; });
  const_cast<Node*>(this)->insertChild(static_cast<std::size_t>(at - children_.begin()), std::move(child));
  source_->tree_->indexKey(made);
  return made;
}

// The rest of the image's children (source_'s lock held). Every record is
// checked, and the new nodes made, before anything loaded moves, so that a
// damaged record leaves the children as they were.
void Node::loadChildren() const {
  const KeySource::Record self = source_->record(imageKey_);
  std::vector<std::unique_ptr<Node>> fresh;
  fresh.reserve(self.childCount - std::min<std::size_t>(self.childCount, children_.size()));
  std::size_t loaded = 0;
  std::string previous;
  source_->records(self.firstChild, self.childCount, [&](std::uint32_t key, KeySource::Record& r) {
    if (key != self.firstChild && compareFolded(previous, r.name) >= 0) {
      source_->fail();  // not sorted: the lookups could not be trusted
    }
    if (loaded < children_.size() && children_[loaded]->imageKey_ == key) {
      ++loaded;
    } else {
      fresh.push_back(imageChild(key, r, self));
    }
    previous.swap(r.name);
  });
  if (loaded != children_.size()) {
    source_->fail();
  }
  std::vector<std::unique_ptr<Node>> all;
  all.reserve(self.childCount);
  source_->tree_->reserveIndex(fresh.size());
  for (const auto& child : fresh) {
    source_->tree_->indexKey(child.get());  // cannot throw: nothing can fail from here on
  }
  std::size_t next = 0;
  loaded = 0;
  for (std::uint32_t i = 0; i < self.childCount; ++i) {
    if (loaded < children_.size() && children_[loaded]->imageKey_ == self.firstChild + i) {
      all.push_back(std::move(children_[loaded++]));
    } else {
      all.push_back(std::move(fresh[next++]));
    }
  }
  children_.swap(all);
  const_cast<Node*>(this)->indexChildren();
  pending_.fetch_and(static_cast<std::uint8_t>(~kChildrenPending), std::memory_order_release);
}

void Node::insertChild(std::size_t at, std::unique_ptr<Node> child) {
  Node* added = child.get();
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(at), std::move(child));
  if (!index_) {
    indexChildren();
    return;
  }
  try {
    index_->add(added, nameHash(added->name));
  } catch (...) {
    index_.reset();  // out of memory: binary search still finds everything
  }
}

std::unique_ptr<Node> Node::removeChild(std::size_t at) {
  std::unique_ptr<Node> child = std::move(children_[at]);
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(at));
  if (index_) {
    if (children_.size() < kIndexFrom / 2) {
      index_.reset();
    } else {
      index_->remove(child.get(), nameHash(child->name));
    }
  }
  return child;
}

void Node::indexChildren() {
  index_.reset();
  if (children_.size() < kIndexFrom) {
    return;
  }
  try {
    auto fresh = std::make_unique<ChildIndex>(children_.size());
    for (const auto& child : children_) {
      fresh->add(child.get(), nameHash(child->name));
    }
    index_ = std::move(fresh);
  } catch (...) {
    // Out of memory: binary search still finds everything.
  }
}

void Tree::makeRoots() {
  for (int i = 0; i < kRootCount; ++i) {
    roots_[i] = std::make_unique<Node>();
    roots_[i]->name = kRoots[i].longName;
    roots_[i]->root = static_cast<std::int8_t>(i);
    roots_[i]->top = roots_[i].get();
    roots_[i]->pathHash = paths_.seedOf(i);
    views_[i] = roots_[i].get();
  }
}

Tree::Tree() {
  makeRoots();
  ensureViews();
}

// The image's first records are the five top-level keys, in root order.
Tree::Tree(std::unique_ptr<KeySource> source) : source_(std::move(source)) {
  source_->tree_ = this;
  makeRoots();
  for (int i = 0; i < kRootCount; ++i) {
    Node* top = roots_[i].get();
    top->source_ = source_.get();
    top->imageKey_ = static_cast<std::uint32_t>(i);
    top->pending_.store(Node::kChildrenPending | Node::kValuesPending, std::memory_order_relaxed);
  }
  ensureViews();
}

Tree::~Tree() = default;

void Tree::loadAll() const {
  if (source_ == nullptr) {
    return;
  }
  walkKeys(tops(), [](const Node* n) -> const auto& {
    n->values();
    return n->children();
  });
}

std::vector<Node*> Tree::tops() const {
  std::vector<Node*> all;
  for (const auto& top : roots_) {
    all.push_back(top.get());
  }
  return all;
}

void Tree::markDeleted(Node* node) {
  walkKeys(std::vector<Node*>{node}, [](Node* n) -> const auto& {
    n->deleted = true;
    // What is still in the image stays there: a deleted key is never asked.
    n->pending_.fetch_and(static_cast<std::uint8_t>(~Node::kChildrenPending));
    return n->children_;
  });
}

// Drops node and its loaded subtree from an index; recursive (depth is
// bounded) so that it cannot fail for memory.
void Tree::unindex(PathIndex* paths, const Node* node) {
  paths->remove(node);
  for (const auto& child : node->children_) {
    unindex(paths, child.get());
  }
}

void Tree::ensureViews() {
  for (int index = 0; index < kRootCount; ++index) {
    if (const std::vector<std::string_view>* path = viewPath(index)) {
      views_[index] = ensureKey(roots_[kMachineRoot].get(), *path);
    }
  }
}

// Room in the path index for a run of keys about to be indexed: one growth
// to its size instead of a doubling after doubling, each kept for readers.
void Tree::reserveIndex(std::size_t keys) {
  if (pathsWhole_.load(std::memory_order_relaxed)) {
    paths_.reserveMore(keys, source_ != nullptr);
  }
}

void Tree::indexKey(Node* node) {
  const Node* parent = node->parent;
  // A key is indexed by its folded path; without memory for it (or a
  // parent without one) the index is no longer whole and keys are found
  // name by name.
  if (parent->top != nullptr && pathsWhole_.load(std::memory_order_relaxed)) {
    try {
      // A top-level key's path is empty.
      const std::size_t bytes = (parent == parent->top ? 0 : parent->pathBytes + 1) + node->name.size();
      if (bytes <= 0xFFFFFFFFu) {
        node->pathBytes = static_cast<std::uint32_t>(bytes);
        node->top = parent->top;
        node->pathHash = paths_.hashOfKey(node);
      }
    } catch (...) {
      node->top = nullptr;  // out of memory for a long path: not indexed
    }
  }
  // A tree loading keys from its image has readers looking without a lock.
  if (pathsWhole_.load(std::memory_order_relaxed) && (node->top == nullptr || !paths_.add(node, source_ != nullptr))) {
    pathsWhole_.store(false, std::memory_order_relaxed);  // out of memory: findPath walks instead
  }
}

Node* Tree::findPath(Node* from, std::string_view path) const {
  if (!pathsWhole_.load(std::memory_order_relaxed)) {
    return walkPath(from, path);
  }
  // One name below a key whose children are loaded (a walk opening each
  // child in turn): its own child index, no path to build and compare.
  if (from != from->top && !from->pending(Node::kChildrenPending) && !path.empty() && isOneName(path)) {
    return from->findLoaded(path);
  }
  Node* found = paths_.find(from, path);
  // The index holds the keys loaded so far; the others are looked for name
  // by name, loading the way down.
  return found != nullptr || source_ == nullptr ? found : walkPath(from, path);
}

Node* Tree::walkPath(Node* from, std::string_view path) const {
  Node* node = from;
  std::string_view name;
  for (std::string_view rest = path; node != nullptr && nextName(&rest, &name);) {
    node = node->findChild(name);
  }
  return node;
}

Node* Tree::findKey(Node* from, const std::vector<std::string_view>& names) const {
  Node* node = from;
  for (std::string_view name : names) {
    node = node->findChild(name);
    if (node == nullptr) {
      return nullptr;
    }
  }
  return node;
}

Node* Tree::ensureKey(Node* from, const std::vector<std::string_view>& names) {
  Node* node = from;
  for (std::string_view name : names) {
    Node* child = node->findChild(name);
    if (child == nullptr) {
      auto fresh = std::make_unique<Node>();
      fresh->name.assign(name);
      fresh->parent = node;
      child = fresh.get();
      const auto& siblings = node->children();  // the rest loaded: the list changes
      const auto at = std::lower_bound(
          siblings.begin(), siblings.end(), name,
          [](const std::unique_ptr<Node>& c, std::string_view n) { return compareFolded(c->name, n) < 0; });
      node->insertChild(static_cast<std::size_t>(at - siblings.begin()), std::move(fresh));
      indexKey(child);
    }
    node = child;
  }
  return node;
}

void Tree::deleteKey(Node* node) {
  Node* parent = node->parent;
  if (parent == nullptr) {
    return;
  }
  const auto& siblings = parent->children();  // the rest loaded: the list changes
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].get() == node) {
      if (graveyard_.size() == graveyard_.capacity()) {
        graveyard_.reserve(std::max<std::size_t>(16, graveyard_.size() * 2));  // no throw once unlinked
      }
      unindex(&paths_, node);
      graveyard_.push_back(parent->removeChild(i));
      break;
    }
  }
  markDeleted(node);
  ensureViews();
}

std::string Tree::pathOf(const Node* node) {
  std::vector<const Node*> chain;
  for (const Node* n = node; n != nullptr; n = n->parent) {
    chain.push_back(n);
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    appendName(&path, (*it)->name);
  }
  return path;
}

std::vector<std::string> Tree::namesOf(const Node* node) {
  std::vector<std::string> names;
  for (const Node* n = node; n != nullptr && n->parent != nullptr; n = n->parent) {
    names.push_back(n->name);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

std::size_t Tree::memoryBytes() const {
  std::size_t total = sizeof *this + paths_.memoryBytes();
  walkKeys(tops(), [&total](const Node* n) -> const auto& {
    total += n->ownBytes() + n->children_.capacity() * sizeof(void*);
    if (n->values_) {
      total += n->values_->memoryBytes();
    }
    if (n->index_) {
      total += n->index_->memoryBytes();
    }
    return n->children_;
  });
  return total;
}

namespace {

// Whether a key of HKEY_LOCAL_MACHINE lies on the way to a view's key.
bool leadsToView(const Node* node) {
  const std::vector<std::string> names = Tree::namesOf(node);
  for (int view : {kClassesRootIndex, kConfigRoot}) {
    const std::vector<std::string_view>& path = *viewPath(view);
    if (names.size() < path.size() &&
        std::equal(names.begin(), names.end(), path.begin(),
                   [](const std::string& a, std::string_view b) { return equalFolded(a, b); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Whether node's subtree holds anything a store of its own wrote, beyond the
// keys every tree has for the views.
bool holdsData(const Node* node) {
  if (node->valueCount() != 0) {
    return true;
  }
  for (const auto& child : node->children()) {
    if (!isViewKey(child.get()) && !leadsToView(child.get())) {
      return true;
    }
    if (isViewKey(child.get()) ? !child->children().empty() || child->valueCount() != 0 : holdsData(child.get())) {
      return true;
    }
  }
  return false;
}

}  // namespace vdz::registry::portable
