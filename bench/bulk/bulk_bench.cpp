// Helpers of bench/bulk/run.sh: whole-store work and what it is measured against.
//
//   vdz_bench_bulk spawn OUT CMD ARGS...   runs CMD (stdin /dev/null, stdout to OUT); prints
//                                          "WALL_NS MAXRSS_KB STATUS CPU_NS" (wait4's rusage of the child)
//   vdz_bench_bulk copy SRC DST            copies SRC to DST and fdatasyncs it: import's floor
//   vdz_bench_bulk utf16 SRC DST           writes SRC (UTF-8) as UTF-16LE with a BOM: the floor of
//                                          export (DST a file) and query /s (DST /dev/null)
//   vdz_bench_bulk wide FILE N             a store of one key with N empty subkeys {k1}..{kN}
//   vdz_bench_bulk compact STORE TRIGGERS  small writeValue calls, the store grown between them
//                                          until TRIGGERS of them rewrote it; prints RESULT lines
//   vdz_bench_bulk keys STORE N            memory per key of `wide`'s store (N subkeys): parsed,
//                                          and from its image (one child, then all enumerated)
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry/portable/services.h"
#include "registry/registry.h"

namespace {

namespace reg = vdz::registry;

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "vdz_bench_bulk: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A forked child of this small process starts its peak RSS from ours (about
// 2 MB), not from a shell's or an interpreter's.
int spawn(const char* out, char** argv) {
  const std::int64_t t0 = nowNs();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return fail("fork for", argv[0]);
  }
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int to = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0) {
      _exit(126);
    }
    ::close(in);
    ::close(to);
    ::execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      return fail("wait for", argv[0]);
    }
  }
  const std::int64_t wall = nowNs() - t0;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto cpu = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
  std::printf("%lld %ld %d %lld\n", static_cast<long long>(wall), usage.ru_maxrss, code,
              static_cast<long long>(cpu(usage.ru_utime) + cpu(usage.ru_stime)));
  return 0;
}

int copy(const char* from, const char* to) {
  Fd in(::open(from, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    return fail("cannot open", from);
  }
  Fd out(::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    return fail("cannot create", to);
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail("cannot read", from);
    }
    if (n == 0) {
      break;
    }
    if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      return fail("cannot write", to);
    }
  }
  if (::fdatasync(out.get()) != 0 || ::close(out.release()) != 0) {
    return fail("cannot sync", to);
  }
  return 0;
}

// Decodes UTF-8 (a sequence cut by the buffer's end waits for the next read)
// and writes UTF-16LE in 1 MiB blocks.
int utf16(const char* from, const char* to) {
  Fd in(::open(from, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    return fail("cannot open", from);
  }
  Fd out(::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    return fail("cannot create", to);
  }
  std::vector<unsigned char> input(1 << 20);
  std::vector<std::uint16_t> units(input.size() + 2);
  std::size_t kept = 0;
  std::size_t produced = 0;
  units[produced++] = 0xFEFF;
  for (;;) {
    const ssize_t n = ::read(in.get(), input.data() + kept, input.size() - kept);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail("cannot read", from);
    }
    const std::size_t end = kept + static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (at < end) {
      const unsigned char c = input[at];
      const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (at + length > end && n != 0) {
        break;
      }
      std::uint32_t cp = c;
      if (length == 2 && at + 1 < end) {
        cp = (c & 0x1Fu) << 6 | (input[at + 1] & 0x3Fu);
      } else if (length == 3 && at + 2 < end) {
        cp = (c & 0x0Fu) << 12 | (input[at + 1] & 0x3Fu) << 6 | (input[at + 2] & 0x3Fu);
      } else if (length == 4 && at + 3 < end) {
        cp = (c & 0x07u) << 18 | (input[at + 1] & 0x3Fu) << 12 | (input[at + 2] & 0x3Fu) << 6 |
             (input[at + 3] & 0x3Fu);
      }
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units[produced++] = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
        units[produced++] = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        units[produced++] = static_cast<std::uint16_t>(cp);  // little-endian hosts only (Linux x86-64, aarch64)
      }
      at += length;
    }
    if (!writeAll(out.get(), reinterpret_cast<const char*>(units.data()), produced * 2)) {
      return fail("cannot write", to);
    }
    produced = 0;
    if (n == 0) {
      break;
    }
    kept = end - std::min(at, end);
    std::memmove(input.data(), input.data() + at, kept);
  }
  return ::close(out.release()) == 0 ? 0 : fail("cannot close", to);
}

int wide(const char* file, long count) {
  std::FILE* out = std::fopen(file, "wb");
  if (out == nullptr) {
    return fail("cannot create", file);
  }
  std::fputs("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Classes\\CLSID]\n", out);
  for (long i = 1; i <= count; ++i) {
    std::fprintf(out, "\n[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{k%ld}]\n", i);
  }
  return std::fclose(out) == 0 ? 0 : fail("cannot write", file);
}

struct FileNow {
  std::uint64_t size = 0;
  ino_t inode = 0;
};

FileNow stat(const std::string& path) {
  struct stat st {};
  FileNow now;
  if (::stat(path.c_str(), &st) == 0) {
    now.size = static_cast<std::uint64_t>(st.st_size);
    now.inode = st.st_ino;
  }
  return now;
}

std::int64_t median(std::vector<std::int64_t> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

// The store rewrites itself whole once what was appended since its last
// rewrite passes that rewrite's size (and 64 KiB). Big writes of one value
// ("Filler", replaced each time) bring it to a few KiB short of that, and the
// value is deleted, so the rewrite writes the store at the size it had; then
// small writes of 100 characters are timed one by one, and the one that rewrites the file (a new
// inode: the rewrite renames a fresh file over it) is the figure.
int compact(const char* storePath, int triggers) {
  const std::string path = storePath;
  reg::portable::useStore(path);
  reg::Key base = nullptr;
  if (reg::openKey(reg::rootKey(static_cast<std::int32_t>(reg::kCurrentUser)), "Software\\VdzBench",
                   reg::kKeyRead | reg::kKeySetValue, &base) != reg::kSuccess) {
    std::fprintf(stderr, "vdz_bench_bulk: %s has no HKEY_CURRENT_USER\\Software\\VdzBench\n", storePath);
    return 1;
  }
  const std::string small(100, 's');
  std::string filler;
  std::vector<std::int64_t> rewrites;
  std::vector<std::int64_t> plain;
  int fillers = 0;
  bool hasFiller = false;
  FileNow file = stat(path);
  std::uint64_t rewrittenSize = file.size;  // the import wrote the store whole
  const std::uint64_t startSize = file.size;
  while (static_cast<int>(rewrites.size()) < triggers) {
    // Past the estimate (a store last rewritten at another size), big writes
    // go on until one rewrites it; from then on its size is known.
    const std::uint64_t missing = 2 * rewrittenSize > file.size ? 2 * rewrittenSize - file.size : 1u << 20;
    const bool big = missing > 8192;
    if (!big && hasFiller) {
      // Gone before the rewrite, which then writes the store at its own size.
      if (reg::deleteValue(base, "Filler") != reg::kSuccess) {
        std::fprintf(stderr, "vdz_bench_bulk: deleting the big value failed\n");
        return 1;
      }
      hasFiller = false;
      const ino_t inode = file.inode;
      file = stat(path);
      if (file.inode == inode) {
        continue;
      }
      std::fprintf(stderr, "note: deleting the big value rewrote the store: not counted\n");
      rewrittenSize = file.size;
      continue;
    }
    const std::string* data = &small;
    if (big) {
      filler.assign(std::min<std::uint64_t>(missing - 4096, 4u << 20), 'f');
      data = &filler;
      hasFiller = true;
    }
    const std::int64_t t0 = nowNs();
    const reg::Status s = reg::setValue(base, big ? "Filler" : "Small", reg::kRegSz,
                                        reinterpret_cast<const std::uint8_t*>(data->c_str()),
                                        static_cast<std::uint32_t>(data->size() + 1));
    const std::int64_t ns = nowNs() - t0;
    if (s != reg::kSuccess) {
      std::fprintf(stderr, "vdz_bench_bulk: writeValue failed with %d\n", static_cast<int>(s));
      return 1;
    }
    const FileNow after = stat(path);
    const bool rewritten = after.inode != file.inode;
    file = after;
    if (rewritten) {
      rewrittenSize = after.size;
      if (big) {
        std::fprintf(stderr, "note: a write of %zu bytes rewrote the store: not counted\n", data->size());
      } else {
        rewrites.push_back(ns);
      }
    } else if (big) {
      ++fillers;
    } else {
      plain.push_back(ns);
    }
    if (fillers > 100000) {
      std::fprintf(stderr, "vdz_bench_bulk: the store was never rewritten\n");
      return 1;
    }
  }
  reg::closeKey(base);
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("RESULT\tbulk\tcompaction worst\t%lld\n",
              static_cast<long long>(*std::max_element(rewrites.begin(), rewrites.end())));
  std::printf("RESULT\tbulk\tcompaction median\t%lld\n", static_cast<long long>(median(rewrites)));
  std::printf("RESULT\tbulk\tcompaction writes\t%zu\n", rewrites.size());
  std::printf("RESULT\tbulk\tcompaction plain write median\t%lld\n", static_cast<long long>(median(plain)));
  std::printf("RESULT\tbulk\tcompaction store bytes\t%llu\n", static_cast<unsigned long long>(startSize));
  std::printf("RESULT\tbulk\tcompaction rewritten bytes\t%llu\n", static_cast<unsigned long long>(rewrittenSize));
  std::printf("RESULT\tbulk\tcompaction filler writes\t%d\n", fillers);
  std::printf("RESULT\tbulk\tcompaction peak RSS KB\t%ld\n", self.ru_maxrss);
  return 0;
}

// Heap in use (glibc's count) and resident pages, to be taken before and after.
struct Memory {
  std::int64_t heap = 0;
  std::int64_t resident = 0;
};

Memory memoryNow() {
  Memory m;
  const struct mallinfo2 info = ::mallinfo2();
  m.heap = static_cast<std::int64_t>(info.uordblks + info.hblkhd);
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(f);
  }
  m.resident = static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
  return m;
}

void printKeys(const char* how, long keys, const Memory& before, const Memory& after, std::size_t tree) {
  const double n = static_cast<double>(keys + 1);  // and the parent
  std::printf("RESULT\tbulk\tkey bytes tree %s@%ld\t%.1f\n", how, keys, static_cast<double>(tree) / n);
  std::printf("RESULT\tbulk\tkey bytes heap %s@%ld\t%.1f\n", how, keys,
              static_cast<double>(after.heap - before.heap) / n);
  std::printf("RESULT\tbulk\tkey bytes resident %s@%ld\t%.1f\n", how, keys,
              static_cast<double>(after.resident - before.resident) / n);
}

reg::Key openWide(const char* child, std::uint32_t access) {
  reg::Key key = nullptr;
  const std::string path = std::string("Software\\Classes\\CLSID") + (child[0] ? "\\" : "") + child;
  if (reg::openKey(reg::rootKey(static_cast<std::int32_t>(reg::kCurrentUser)), path.c_str(), access, &key) !=
      reg::kSuccess) {
    return nullptr;
  }
  return key;
}

// What the store's keys weigh once loaded: the tree's own count, the heap
// glibc has handed out, and the resident pages (the image's mapped pages
// too), each per key. "parsed": the text alone, no image read or written;
// "image, one child": one child opened in the store loaded from its image;
// "image, enumerated": then every child of the wide key listed.
int keys(const char* storePath, long count) {
  namespace testing = reg::portable::testing;
  const std::string child = "{k" + std::to_string((count + 1) / 2) + "}";
  const std::string path = storePath;
  const std::string image = path + ".image";
  if (::access(image.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "vdz_bench_bulk: %s has no image beside it\n", storePath);
    return 1;
  }
  // Parsed: the image moved aside while this process loads the text.
  const std::string aside = path + ".aside";
  if (std::rename(image.c_str(), aside.c_str()) != 0) {
    return fail("cannot move aside", image.c_str());
  }
  testing::setImageThreshold(~std::uint64_t{0});
  Memory before = memoryNow();
  reg::portable::useStore(path);
  reg::Key key = openWide(child.c_str(), reg::kKeyRead);
  Memory after = memoryNow();
  const std::size_t parsedTree = testing::loadedTreeBytes();
  const bool parsedOk = key != nullptr && !testing::loadedFromImage();
  reg::closeKey(key);
  reg::portable::useStore(path + ".none");
  ::malloc_trim(0);
  if (std::rename(aside.c_str(), image.c_str()) != 0) {
    return fail("cannot move back", aside.c_str());
  }
  if (!parsedOk) {
    std::fprintf(stderr, "vdz_bench_bulk: %s did not load parsed\n", storePath);
    return 1;
  }
  printKeys("parsed", count, before, after, parsedTree);

  testing::setImageThreshold(64 * 1024);
  before = memoryNow();
  reg::portable::useStore(path);
  key = openWide(child.c_str(), reg::kKeyRead);
  after = memoryNow();
  if (key == nullptr || !testing::loadedFromImage()) {
    std::fprintf(stderr, "vdz_bench_bulk: %s did not load from its image\n", storePath);
    return 1;
  }
  reg::closeKey(key);
  printKeys("image, one child", count, before, after, testing::loadedTreeBytes());
  reg::Key parent = openWide("", reg::kKeyRead);
  char name[256];
  std::uint32_t listed = 0;
  for (;; ++listed) {
    std::uint32_t length = sizeof name;
    if (reg::enumKey(parent, listed, name, &length) != reg::kSuccess) {
      break;
    }
  }
  reg::closeKey(parent);
  after = memoryNow();
  if (listed != static_cast<std::uint32_t>(count)) {
    std::fprintf(stderr, "vdz_bench_bulk: %u subkeys listed of %ld\n", listed, count);
    return 1;
  }
  printKeys("image, enumerated", count, before, after, testing::loadedTreeBytes());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vdz_bench_bulk spawn OUT CMD ARGS... | copy SRC DST | utf16 SRC DST | wide FILE N |"
               " compact STORE TRIGGERS | keys STORE N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  const std::string command = argv[1];
  if (command == "spawn" && argc >= 4) {
    return spawn(argv[2], argv + 3);
  }
  if (command == "copy" && argc == 4) {
    return copy(argv[2], argv[3]);
  }
  if (command == "utf16" && argc == 4) {
    return utf16(argv[2], argv[3]);
  }
  if (command == "wide" && argc == 4) {
    return wide(argv[2], std::atol(argv[3]));
  }
  if (command == "compact" && argc == 4) {
    return compact(argv[2], std::max(1, std::atoi(argv[3])));
  }
  if (command == "keys" && argc == 4) {
    return keys(argv[2], std::atol(argv[3]));
  }
  return usage();
}
