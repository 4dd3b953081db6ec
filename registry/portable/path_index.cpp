// Every key by its folded path (see path_index.h).
#include "registry/portable/path_index.h"

#include <algorithm>

#include "registry/portable/key_path.h"
#include "registry/portable/probe_table.h"
#include "registry/portable/text.h"
#include "registry/portable/node.h"

namespace vdz::registry::portable {
namespace {

// All ones but in tests that make every path collide.
std::atomic<std::uint64_t> pathHashMask{~0ull};

// A path built on the stack while it fits (no allocation on a read), else on
// the heap.
class PathBuffer {
 public:
  void append(std::string_view text, bool fold) {
    if (heap_.empty() && size_ + text.size() <= sizeof stack_) {
      char* out = stack_ + size_;
      for (char c : text) {
        *out++ = fold ? static_cast<char>(foldByte(static_cast<unsigned char>(c))) : c;
      }
      size_ += text.size();
      return;
    }
    if (heap_.empty()) {
      heap_.assign(stack_, size_);
    }
    if (fold) {
      appendFolded(&heap_, text);
    } else {
      heap_.append(text);
    }
    size_ = heap_.size();
  }
  std::string_view view() const { return heap_.empty() ? std::string_view(stack_, size_) : heap_; }
  // A key's path below its top, written from its name back up its parents.
  void appendPathOf(const Node* node) {
    char* out = extend(node->pathBytes);
    std::size_t at = node->pathBytes;
    for (const Node* n = node; n != n->top; n = n->parent) {
      at -= n->name.size();
      std::memcpy(out + at, n->name.data(), n->name.size());
      if (n->parent != n->top) {
        out[--at] = '\\';
      }
    }
  }

 private:
  // n more bytes at the end, to be written.
  char* extend(std::size_t n) {
    if (heap_.empty() && size_ + n <= sizeof stack_) {
      size_ += n;
      return stack_ + size_ - n;
    }
    if (heap_.empty()) {
      heap_.assign(stack_, size_);
    }
    heap_.resize(heap_.size() + n);
    size_ = heap_.size();
    return heap_.data() + size_ - n;
  }

  char stack_[512];
  std::size_t size_ = 0;
  std::string heap_;
};

}  // namespace

PathIndex::PathIndex() : hashMask_(pathHashMask.load(std::memory_order_relaxed)) {}

std::uint64_t PathIndex::hashOf(const Node* top, std::string_view path) const {
  return hashFolded(path, top->pathHash) & hashMask_;
}

std::uint64_t PathIndex::hashOfKey(const Node* node) const {
  PathBuffer path;
  path.appendPathOf(node);
  return hashOf(node->top, path.view());
}

std::uint64_t PathIndex::seedOf(int root) const {
  return (0x5851F42D4C957F2Dull * static_cast<std::uint64_t>(root + 1)) & hashMask_;
}

// Read without a lock: the node first, with acquire (a writer stores it last,
// with release), then the rest of the entry. Writers (holding the tree's or
// the image's lock exclusive) look with relaxed loads.
struct PathIndex::Slots {
  using Slot = Entry;
  static Node* occupant(const Entry& e) { return e.node.load(std::memory_order_acquire); }
  static bool held(const Entry& e) { return e.node.load(std::memory_order_relaxed) != nullptr; }
  static std::uint64_t home(const Entry& e) { return e.hash.load(std::memory_order_relaxed); }
  static void vacate(Entry& e) { e = Entry{}; }
};

namespace {

// Whether path (names of any case, one backslash between them) is node's
// below top: compared from its last name up its parents.
bool isPathOf(const Node* node, const Node* top, std::string_view path) {
  if (node->top != top || path.size() != node->pathBytes) {
    return false;
  }
  std::size_t end = path.size();
  for (const Node* n = node; n != top; n = n->parent) {
    const std::size_t length = n->name.size();
    if (end < length || !equalFolded(path.substr(end - length, length), n->name)) {
      return false;
    }
    end -= length;
    if (n->parent != top) {
      if (end == 0 || path[end - 1] != '\\') {
        return false;
      }
      --end;
    }
  }
  return end == 0;
}

}  // namespace

Node* PathIndex::probe(const Table* table, const Node* top, std::string_view path, std::uint64_t hash) const {
  const ProbeTable<Slots> probes(table->slots.get(), table->mask);
  return probes.find(hash, [&](const Entry& e, Node* node) {
    return e.hash.load(std::memory_order_relaxed) == hash && isPathOf(node, top, path);
  });
}

Node* PathIndex::find(const Node* from, std::string_view path) const {
  const Table* table = table_.load(std::memory_order_acquire);
  const Node* top = from->top;
  if (from == top) {
    // The common case: the path as given is the key's folded path, but for case.
    if (table != nullptr) {
      if (Node* hit = probe(table, top, path, hashOf(top, path))) {
        return hit;
      }
    }
    if (isPlainPath(path)) {
      return nullptr;
    }
  }
  // Spelled as the index has it: from's own path, then path's names.
  PathBuffer full;
  full.appendPathOf(from);
  bool named = false;
  std::string_view name;
  for (std::string_view rest = path; nextName(&rest, &name);) {
    if (full.view().size() != 0) {
      full.append("\\", false);
    }
    full.append(name, true);
    named = true;
  }
  if (!named) {
    return const_cast<Node*>(from);
  }
  return table != nullptr ? probe(table, top, full.view(), hashOf(top, full.view())) : nullptr;
}

bool PathIndex::add(Node* node, bool keepOutgrown) {
  try {
    const Table* table = table_.load(std::memory_order_relaxed);
    if ((table == nullptr || (count_ + 1) * 4 > (table->mask + 1) * 3) &&
        !grow(keepOutgrown, table == nullptr ? 64 : (table->mask + 1) * 2)) {
      return false;
    }
  } catch (...) {
    return false;  // out of memory
  }
  Entry entry;
  entry.hash.store(node->pathHash, std::memory_order_relaxed);
  entry.node.store(node, std::memory_order_relaxed);
  table_.load(std::memory_order_relaxed)->place(entry);
  ++count_;
  return true;
}

void PathIndex::Table::place(const Entry& entry) const {
  Entry& slot = slots[ProbeTable<Slots>(slots.get(), mask).vacant(entry.hash.load(std::memory_order_relaxed))];
  slot.hash.store(entry.hash.load(std::memory_order_relaxed), std::memory_order_relaxed);
  slot.node.store(entry.node.load(std::memory_order_relaxed), std::memory_order_release);  // last
}

bool PathIndex::reserve(std::size_t keys, bool keepOutgrown) {
  std::size_t size = 64;
  while (size * 3 < keys * 4) {
    size *= 2;
  }
  const Table* table = table_.load(std::memory_order_relaxed);
  if (table != nullptr && table->mask + 1 >= size) {
    return true;
  }
  try {
    return grow(keepOutgrown, size);
  } catch (...) {
    return false;  // out of memory
  }
}

bool PathIndex::grow(bool keepOutgrown, std::size_t size) {
  const Table* old = table_.load(std::memory_order_relaxed);
  auto table = std::make_unique<Table>(size);
  if (old != nullptr) {
    for (std::size_t j = 0; j <= old->mask; ++j) {
      if (old->slots[j].node.load(std::memory_order_relaxed) != nullptr) {
        table->place(old->slots[j]);
      }
    }
  }
  tables_.reserve(tables_.size() + 1);
  table_.store(table.get(), std::memory_order_release);  // whole before it is seen
  if (!keepOutgrown) {
    tables_.clear();
  }
  tables_.push_back(std::move(table));
  return true;
}

void PathIndex::remove(const Node* node) {
  const Table* table = table_.load(std::memory_order_relaxed);
  if (table == nullptr) {
    return;
  }
  const ProbeTable<Slots> probes(table->slots.get(), table->mask);
  if (probes.remove(node->pathHash,
                    [node](const Entry& e) { return e.node.load(std::memory_order_relaxed) == node; })) {
    --count_;
  }
}

void PathIndex::clear() {
  table_.store(nullptr, std::memory_order_relaxed);
  tables_.clear();
  count_ = 0;
}

std::size_t PathIndex::memoryBytes() const {
  std::size_t total = 0;
  for (const auto& table : tables_) {
    total += (table->mask + 1) * sizeof(Entry);
  }
  return total;
}

void setPathHashMaskForTesting(std::uint64_t mask) { pathHashMask.store(mask); }

}  // namespace vdz::registry::portable
