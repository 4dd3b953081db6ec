// reg query's output buffer on a real descriptor 1: blocks written whole and
// in order, text taken back before it goes out, and a write the system
// refuses reported, with what was kept written before an error.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/reg/cli.h"
#include "tools/reg/output.h"

namespace vdz::reg {
namespace {

// Descriptor 1 goes to a file (or the path given) for the test's length.
class StdoutTest : public ::testing::Test {
 protected:
  void redirect(const char* path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    ::close(fd);
  }
  void SetUp() override {
    char name[] = "/tmp/vdz-output-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    ::unlink(path_.c_str());
  }
  std::string written() {
    std::string text;
    if (std::FILE* in = std::fopen(path_.c_str(), "rb")) {
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
        text.append(chunk, n);
      }
      std::fclose(in);
    }
    return text;
  }

  std::string path_;
  int saved_ = -1;
};

// Keys of many sizes, some taken back: the file holds exactly the kept ones,
// in order, across many blocks, one of them far larger than a block.
TEST_F(StdoutTest, WhatIsKeptArrivesWholeAndInOrder) {
  redirect(path_.c_str());
  std::string expected;
  {
    StdoutBuffer out;
    for (int key = 0; key < 3000; ++key) {
      const std::size_t before = out.size();
      const std::string line = "key " + std::to_string(key) + std::string(key % 97, 'x') + "\n";
      const std::string data(key == 1500 || key == 1501 ? 300 * 1024 : 0, static_cast<char>('a' + key % 26));
      out.append(line);
      char* at = out.room(data.size());
      std::copy(data.begin(), data.end(), at);
      out.advance(at + data.size());
      if (key % 2 == 1 && key % 7 == 3) {
        out.cut(before);  // a key that shows nothing
      } else {
        expected += line + data;
      }
      out.keep();
    }
    out.flush();
  }
  EXPECT_EQ(written(), expected);
}

// Output nobody can take: flush fails with the system's reason.
TEST_F(StdoutTest, AWriteRefusedFailsWithItsReason) {
  redirect("/dev/full");
  StdoutBuffer out;
  out.append("listed\n");
  out.keep();
  try {
    out.flush();
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message, "Cannot write standard output: No space left on device; the listing is incomplete.");
  }
}

// Before an error, what was kept goes out and what was not does not.
TEST_F(StdoutTest, BeforeAnErrorOnlyWhatWasKeptGoesOut) {
  redirect(path_.c_str());
  StdoutBuffer out;
  out.append("kept\n");
  out.keep();
  out.append("half a key\n");
  out.flushBeforeError();
  EXPECT_EQ(written(), "kept\n");
}

}  // namespace
}  // namespace vdz::reg
