// Parse sinks that make .reg text into trees: a whole file into a new tree,
// with the comments a person wrote (BuilderSink; SalvageSink skips the lines
// that do not parse), and merges onto a live tree (LiveSink: appended blocks,
// a write's own lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/portable/key_path.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/roots.h"
#include "registry/portable/tree.h"
#include "registry/portable/tree_builder.h"

namespace vdz::registry::portable {

class BuilderSink : public ParseSink {
 public:
  explicit BuilderSink(std::size_t budgetBytes)
      : budget_(budgetBytes), builder_(std::make_unique<TreeBuilder>(budgetBytes)) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    path_ = rootName(root);
    appendNames(&path_, names);
    if (pendingForKey_ && !remove) {
      keepBeforeKey();
    }
    pending_.clear();
    pendingForKey_ = false;
    return builder_->key(root, names, remove);
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    if (!pending_.empty()) {
      trivia_->before.emplace(triviaKey(path_, name), std::move(pending_));
      pending_.clear();
    }
    return builder_->value(name, type, data, size, remove);
  }
  bool restart() override {
    builder_ = std::make_unique<TreeBuilder>(budget_);
    trivia_ = std::make_unique<Trivia>();
    pending_.clear();
    pendingForKey_ = false;
    undecided_.clear();
    decided_ = false;
    gapBytes_ = 0;
    return true;
  }
  bool acceptsBlank() const override { return true; }  // the store's empty registry
  bool wantsTrivia() const override { return true; }
  void trivia(std::string_view lines, bool beforeKey) override {
    pending_.assign(lines);
    pendingForKey_ = beforeKey;
  }
  void trailingTrivia(std::string_view lines) override { trivia_->trailing.assign(lines); }
  std::unique_ptr<Tree> finish() { return builder_->finish(); }
  std::unique_ptr<Trivia> takeTrivia() {
    decideGap();
    return std::move(trivia_);
  }

 private:
  // Bare gaps seen before the file's own is chosen, from the first ones.
  static constexpr std::size_t kGapVotes = 16;
  // Past this, gaps that differ from the file's are not kept (a hostile file
  // alternating them costs no memory); comments are capped by the parser.
  static constexpr std::size_t kMaxGapBytes = std::size_t{16} << 20;

  // A file's key lines nearly all have the same gap before them (none, or a
  // blank line): that one is kept once, and only the others by key.
  void keepBeforeKey() {
    const bool bare = pending_.empty() || pending_ == "\n";
    if (!bare) {
      trivia_->before.emplace(triviaKey(path_), std::move(pending_));  // the first spelling's wins
      return;
    }
    if (!decided_) {
      undecided_.emplace_back(triviaKey(path_), pending_.empty());
      if (undecided_.size() == kGapVotes) {
        decideGap();
      }
      return;
    }
    keepGap(triviaKey(path_), pending_.empty());
  }

  void keepGap(std::string key, bool none) {
    if (none == trivia_->keyGap.empty()) {
      return;
    }
    gapBytes_ += key.size() + 96;  // the entry's own cost, about
    if (gapBytes_ <= kMaxGapBytes) {
      trivia_->before.emplace(std::move(key), none ? "" : "\n");
    }
  }

  void decideGap() {
    if (decided_ || trivia_ == nullptr) {
      return;
    }
    std::size_t none = 0;
    for (const auto& gap : undecided_) {
      none += gap.second ? 1 : 0;
    }
    trivia_->keyGap = none * 2 > undecided_.size() ? "" : "\n";
    for (auto& gap : undecided_) {
      keepGap(std::move(gap.first), gap.second);
    }
    undecided_.clear();
    decided_ = true;
  }

  std::size_t budget_;
  std::unique_ptr<TreeBuilder> builder_;
  std::unique_ptr<Trivia> trivia_ = std::make_unique<Trivia>();
  std::string path_;  // of the last key line
  std::string pending_;
  bool pendingForKey_ = false;
  std::vector<std::pair<std::string, bool>> undecided_;  // key, no gap
  bool decided_ = false;
  std::size_t gapBytes_ = 0;
};

// A store file that does not parse, read as an import reads a file: the
// lines that cannot be read are skipped, the rest kept.
class SalvageSink : public BuilderSink {
 public:
  using BuilderSink::BuilderSink;
  bool importing() const override { return true; }
  bool wantsTrivia() const override { return false; }
};

// Applies merges to a live (sorted) tree.
class LiveSink : public ParseSink {
 public:
  explicit LiveSink(Tree* tree) : tree_(tree) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    current_ = nullptr;
    if (remove) {
      Node* node = tree_->findKey(tree_->root(root), names);
      if (node != nullptr) {
        tree_->deleteKey(node);
      }
      return true;
    }
    current_ = tree_->ensureKey(tree_->root(root), names);
    return true;
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    if (current_ == nullptr) {
      return true;
    }
    if (remove) {
      if (current_->values() != nullptr) {
        current_->editValues()->erase(name);
      }
      return true;
    }
    return size <= 0xFFFFFFFFu &&
           current_->editValues()->set(name, type, data, static_cast<std::uint32_t>(size));
  }
  std::string failure() const override { return "a key's values would pass 4 GiB"; }
  bool restart() override { return false; }

 private:
  Tree* tree_;
  Node* current_ = nullptr;
};

}  // namespace vdz::registry::portable
