// Standard output of a verb that prints much (reg query /s): its text gathered
// in one buffer, built in place, and written with write(2) a block at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vdz::reg {

// Text is added at the end, by hand through room() and advance() or with
// append(); keep() marks all of it final. What is kept goes out once 64 KiB
// have gathered (on a terminal, at once) and at flush(). A write the system
// refuses throws Failure with its reason: a listing cut short never ends as
// if it were whole.
class StdoutBuffer {
 public:
  // Flushes stdio's stdout, so what it holds stays before this text.
  StdoutBuffer();

  // At least n bytes at the end to write into; advance() to the end written.
  char* room(std::size_t n);
  void advance(char* end) { size_ = static_cast<std::size_t>(end - text_.data()); }
  void append(std::string_view text);

  // The text's length; cut() drops what was added since it was size.
  std::size_t size() const { return size_; }
  void cut(std::size_t size) { size_ = size; }

  // All of the text is final: written out once a block has gathered.
  void keep();
  // All that is kept, written; throws Failure when the system refuses it.
  void flush();
  // Before an error is told: what was kept goes out, and a failure to write
  // it is not told over that error.
  void flushBeforeError() noexcept;

 private:
  bool write(std::size_t size, int* error) noexcept;

  std::string text_;  // its size is the room; size_ bytes of it are text
  std::size_t size_ = 0;
  std::size_t kept_ = 0;
  bool terminal_ = false;
};

}  // namespace vdz::reg
