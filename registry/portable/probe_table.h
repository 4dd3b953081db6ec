// The one open-addressing scheme of the tree's hash tables: linear probing
// over a power-of-two array of slots, removal by backward shift.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vdz::registry::portable {

// A view over slots that each table keeps in a layout of its own (four bytes
// for a value's offset, a cache line for a path entry): the table owns the
// slots and their sizing, this owns the probing, so the loop and the shift
// are written once. No tombstones: a removal pulls the rest of its run back,
// so a run never outlives its entries and a miss stops at the first hole.
//
// Policy says what a slot holds:
//   Slot                       the slot's type, copied by assignment when a
//                              removal shifts it
//   occupant(const Slot&)      what a reader loads first: false-like when the
//                              slot is empty, else what find hands back
//   held(const Slot&)          whether a slot is taken, as its table's writer
//                              sees it (the writer alone stores into slots)
//   home(const Slot&)          the hash the entry in a taken slot was placed by
//   vacate(Slot&)              empties a slot
// A table whose slots are read without a lock (the path index) publishes a
// slot's occupant last and loads it first (occupant) with acquire; find
// reads nothing of a slot before its occupant, and never writes.
template <class Policy>
class ProbeTable {
 public:
  using Slot = typename Policy::Slot;
  static constexpr std::size_t kNone = ~std::size_t{0};

  ProbeTable(Slot* slots, std::size_t mask, const Policy& policy = Policy())
      : slots_(slots), mask_(mask), policy_(policy) {}

  // The occupant of the first slot of hash's run that match(slot, occupant)
  // accepts; the empty slot's (false-like) at the run's end.
  template <class Match>
  auto find(std::uint64_t hash, Match&& match) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      const auto who = policy_.occupant(s);
      if (!who || match(s, who)) {
        return who;
      }
    }
  }

  // Where is(slot) holds in hash's run, or kNone.
  template <class Is>
  std::size_t slotWhere(std::uint64_t hash, Is&& is) const {
    for (std::size_t i = hash & mask_; policy_.held(slots_[i]); i = (i + 1) & mask_) {
      if (is(slots_[i])) {
        return i;
      }
    }
    return kNone;
  }

  // Empties the slot of hash's run where is(slot) holds; false when none does.
  template <class Is>
  bool remove(std::uint64_t hash, Is&& is) const {
    const std::size_t slot = slotWhere(hash, is);
    if (slot == kNone) {
      return false;
    }
    erase(slot);
    return true;
  }

  // The first empty slot of hash's run: where an entry of that hash goes.
  // The table keeps a slot empty (its load below one).
  std::size_t vacant(std::uint64_t hash) const {
    std::size_t i = hash & mask_;
    while (policy_.held(slots_[i])) {
      i = (i + 1) & mask_;
    }
    return i;
  }

  // Empties a taken slot by backward shift: later entries of the run move
  // into the hole unless that would put them before their home slot. Only
  // while no find runs (entries move).
  void erase(std::size_t hole) const {
    for (std::size_t j = (hole + 1) & mask_; policy_.held(slots_[j]); j = (j + 1) & mask_) {
      const std::size_t home = policy_.home(slots_[j]) & mask_;
      const bool homeInGap = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!homeInGap) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    policy_.vacate(slots_[hole]);
  }

 private:
  Slot* slots_;
  std::size_t mask_;
  Policy policy_;
};

}  // namespace vdz::registry::portable
