#include "tools/reg/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/reg/cli.h"

namespace vdz::reg {

namespace {

// A pipe's capacity: a reader gets whole blocks, and the text in wait stays small.
constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

StdoutBuffer::StdoutBuffer() : text_(kBlock + 4096, '\0'), terminal_(::isatty(STDOUT_FILENO) != 0) {
  std::fflush(stdout);
}

char* StdoutBuffer::room(std::size_t n) {
  if (text_.size() - size_ < n) {
    text_.resize(std::max(text_.size() * 2, size_ + n));
  }
  return text_.data() + size_;
}

void StdoutBuffer::append(std::string_view text) {
  char* at = room(text.size());
  std::memcpy(at, text.data(), text.size());
  advance(at + text.size());
}

void StdoutBuffer::keep() {
  kept_ = size_;
  if (kept_ >= kBlock || terminal_) {
    flush();
  }
}

void StdoutBuffer::flush() {
  int error = 0;
  if (!write(kept_, &error)) {
    throw Failure{std::string("Cannot write standard output: ") + std::strerror(error) +
                  "; the listing is incomplete."};
  }
}

void StdoutBuffer::flushBeforeError() noexcept {
  int error = 0;
  write(kept_, &error);
}

// Writes the first size bytes and moves the rest up; on failure drops them all,
// so nothing is written twice.
bool StdoutBuffer::write(std::size_t size, int* error) noexcept {
  if (size == 0) {
    return true;
  }
  const char* data = text_.data();
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const std::size_t rest = ok ? size_ - size : 0;
  std::memmove(text_.data(), data + size, rest);
  size_ = rest;
  kept_ = 0;
  return ok;
}

}  // namespace vdz::reg
