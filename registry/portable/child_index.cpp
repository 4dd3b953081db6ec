// One key's children by name hash (see child_index.h).
#include "registry/portable/child_index.h"

#include "registry/portable/probe_table.h"
#include "registry/portable/text.h"
#include "registry/portable/node.h"

namespace vdz::registry::portable {

// Sized as add() grows it, at most 3/4 full: at half full, a key of 300,000
// children took a million slots, 56 bytes a child.
ChildIndex::ChildIndex(std::size_t children) {
  std::size_t size = 16;
  // Doubling from 16 keeps the size a power of two, so size - 1 can serve as the probe mask. 12
  // children fit in 16 slots (48 < 48 fails); 13 need 32.
  while (size * 3 < children * 4) {
    size *= 2;
  }
  slots_.assign(size, Entry{nullptr, 0});
}

struct ChildIndex::Slots {
  using Slot = Entry;
  static Node* occupant(const Entry& e) { return e.node; }
  static bool held(const Entry& e) { return e.node != nullptr; }
  static std::uint32_t home(const Entry& e) { return e.hash; }
  static void vacate(Entry& e) { e = Entry{nullptr, 0}; }
};

Node* ChildIndex::find(std::string_view name, std::uint32_t hash) const {
  const ProbeTable<Slots> probes(const_cast<Entry*>(slots_.data()), slots_.size() - 1);
  // The stored hash is compared first, so a node's name is read only when the full hashes match.
  return probes.find(hash, [&](const Entry& e, Node* node) { return e.hash == hash && equalFolded(node->name, name); });
}

// Checks neither room nor duplicates: add() and grow() see to the room first.
void ChildIndex::place(Node* child, std::uint32_t hash) {
  slots_[ProbeTable<Slots>(slots_.data(), slots_.size() - 1).vacant(hash)] = Entry{child, hash};
  ++count_;
}

void ChildIndex::add(Node* child, std::uint32_t hash) {
  // Counts the child about to come: in 16 slots the 12th fits (48 > 48 fails), the 13th doubles
  // the table.
  if ((count_ + 1) * 4 > slots_.size() * 3) {
    grow();
  }
  place(child, hash);
}

void ChildIndex::grow() {
  // Allocated before the swap, so a failed allocation leaves the index as it was.
  std::vector<Entry> old(slots_.size() * 2, Entry{nullptr, 0});
  old.swap(slots_);
  // place() counts each entry again.
  count_ = 0;
  for (const Entry& e : old) {
    if (e.node != nullptr) {
      place(e.node, e.hash);
    }
  }
}

void ChildIndex::remove(const Node* child, std::uint32_t hash) {
  const ProbeTable<Slots> probes(slots_.data(), slots_.size() - 1);
  // Matched by pointer, not name; the hash must be the one given to add().
  if (probes.remove(hash, [child](const Entry& e) { return e.node == child; })) {
    --count_;
  }
}

}  // namespace vdz::registry::portable
