/*
 * Turns reg's command line into switches, positional arguments and key names, and holds its
 * console side: the yes/no question, text conversion and error messages. Bad input is thrown as a
 * Failure, with usage set where the command line's form is at fault. Names of switches and roots
 * are lowercased before they are compared, while paths and switch values keep their spelling. Text
 * crosses between standard UTF-8 and the registry's form only through toRegistry and fromRegistry.
 */
#include "tools/reg/cli.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "registry/portable/services.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

Arguments::Arguments(const std::vector<std::string>& args,
                     const std::vector<std::string>& valueSwitches,
                     const std::vector<std::string>& flags) {
  bool view = false;      // /reg:32 or /reg:64 seen
  bool switched = false;  // a switch seen: the keys and files come first
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "/" or "-" is no switch and goes on as a positional argument.
    const bool switchLike = arg.size() > 1 && (arg[0] == '/' || arg[0] == '-');
    const std::string name = switchLike ? lower(arg.substr(1)) : std::string();
    if (switchLike && (name == "reg:32" || name == "reg:64")) {
      if (view) {
        throw syntax();  // twice, or both
      }
      view = switched = true;
      continue;
    }
    if (switchLike && (contains(valueSwitches, name) || contains(flags, name))) {
      // Keys are stored in lower case, so /F after /f counts as a repeat.
      if (has(name)) {
        throw syntax();
      }
      if (contains(valueSwitches, name)) {
        if (i + 1 >= args.size()) {
          throw syntax();
        }
        // The next argument is taken whatever it looks like: if v takes a value, "/v /f" stores
        // "/f" under v and does not set f.
        switches_[name] = args[++i];
      } else {
        switches_[name] = std::string();
      }
      switched = true;
      continue;
    }
    // A path such as /tmp/saved.reg or /saved.reg is an argument, not a switch.
    if (switchLike && arg[0] == '/' && arg.find_first_of("/.", 1) == std::string::npos) {
      // "/foo" has no further slash or dot and ends here as an unknown switch; in "/tmp/x" the
      // search finds the slash at index 4, so it goes on as a path.
      throw syntax();
    }
    // An unknown name after "-" gets no such path exemption, and once a switch was seen no
    // positional argument may follow.
    if ((switchLike && arg[0] == '-') || switched) {
      throw syntax();
    }
    positional_.push_back(arg);
  }
}

KeyName parseKeyName(const std::string& text) {
  // Without a backslash the whole text is the root and the path stays empty.
  const std::size_t slash = text.find('\\');
  const std::string root = lower(text.substr(0, slash));
  std::string path = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  // One backslash may end a path below the root; an empty name anywhere else is refused.
  const bool emptyName = slash != std::string::npos &&
                         (path.empty() || path[0] == '\\' || path.find("\\\\") != std::string::npos);
  // Stripped only after emptyName was worked out, so the order matters: "ROOT\A\" becomes path
  // "A", while "ROOT\" and "ROOT\A\\" are still refused.
  if (!path.empty() && path.back() == '\\') {
    path.pop_back();
  }
  for (const registry::RootName& candidate : registry::kRoots) {
    if (root == lower(candidate.shortName) || root == lower(candidate.longName)) {
      if (emptyName) {
        // Leaves for the plain error at the end; the hint below is skipped because a backslash was
        // found.
        break;
      }
      return KeyName{candidate.value, candidate.longName, path};
    }
  }
  // A root run straight into more letters: the shell took the unquoted backslashes.
  if (slash == std::string::npos) {
    for (const registry::RootName& candidate : registry::kRoots) {
      for (const std::string& name : {lower(candidate.longName), lower(candidate.shortName)}) {
        // Unquoted HKCU\Software arrives as HKCUSoftware, which is longer than "hkcu" and begins
        // with it. Lowercasing keeps the length, so the name's size also cuts the root out of text
        // in the user's own spelling.
        if (root.size() > name.size() && root.compare(0, name.size(), name) == 0) {
          throw Failure{"Invalid key name. It arrived as " + text +
                            ", with no backslashes: a shell drops those it finds unquoted. Quote the key, "
                            "as in \"" + text.substr(0, name.size()) + "\\Software\\...\".",
                        true};
        }
      }
    }
  }
  throw Failure{"Invalid key name.", true};
}

bool confirm(const std::string& question) {
  std::fputs(question.c_str(), stdout);
  // The question may not end in a newline, so without the flush it could sit in the buffer while
  // the program waits for input.
  std::fflush(stdout);
  std::string answer;
  int c = 0;
  bool any = false;
  while ((c = std::getchar()) != EOF && c != '\n') {
    any = true;
    answer.push_back(static_cast<char>(c));
  }
  // An empty line counts as a no, and "y" cut off by end of input still counts as an answer; only
  // end of input before any character throws.
  if (!any && c == EOF) {
    std::fputs("\n", stdout);
    throw Failure{"No answer came on standard input, so nothing was changed; give /f "
                  "(/y for export) to go ahead without asking."};
  }
  // Drops trailing blanks, such as the carriage return of a "yes" line ending in CR LF. Leading
  // blanks stay, so " y" is a no.
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) {
    answer.pop_back();
  }
  answer = lower(answer);
  if (answer == "y" || answer == "yes") {
    return true;
  }
  std::puts("The operation was canceled by the user.");
  return false;
}

std::string toRegistry(const std::string& utf8, const char* what) {
  std::string text;
  // Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
  if (!portable::toRegistryText(utf8, &text)) {
    throw Failure{std::string("The ") + what + " is not valid UTF-8; nothing was changed."};
  }
  return text;
}

std::string fromRegistry(const std::string& text) {
  std::string utf8;
  // The registry only holds text it took as valid; shown raw should it not be.
  return portable::fromRegistryText(text, &utf8) ? utf8 : text;
}

void appendFromRegistry(std::string* out, std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Nothing has been appended yet at this point, so the whole text is converted, not just the
      // rest from this byte on.
      out->append(fromRegistry(std::string(text)));
      return;
    }
  }
  out->append(text);
}

// Goes from the most specific reason to the least: a damaged store, the last store error, a failed
// write, then fixed words for the status. The last store error is consulted for three statuses
// only, so a key that is merely not found does not report it.
std::string describe(registry::Status status) {
  if (status == registry::kBadDatabase) {
    if (const std::optional<portable::ParseError> damaged = portable::damagedStore()) {
      return "The registry is not written until its file is fixed: " + damaged->toString() +
             " (\"reg check\" shows where it fails).";
    }
  }
  if (status == registry::kBadDatabase || status == registry::kAccessDenied || status == registry::kOutOfMemory) {
    if (const std::optional<portable::ParseError> error = portable::lastError()) {
      const std::string hint = portable::storePathHint(error->file);
      return "The registry cannot be used: " + error->toString() + (hint.empty() ? "" : "; " + hint);
    }
  }
  const std::string written = portable::lastWriteFailure();
  if (!written.empty()) {
    return "The registry could not be written: " + written;
  }
  switch (status) {
    case registry::kFileNotFound:
      return kNotFound;
    case registry::kAccessDenied:
      return "Access is denied.";
    case registry::kBadDatabase:
      return "The configuration registry database is corrupt.";
    case registry::kKeyDeleted:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case registry::kWriteFault:
      return "The system cannot write to the specified device.";
    case registry::kOutOfMemory:
      return "Not enough memory resources are available to complete this operation.";
    case registry::kInvalidParameter:
      return "The parameter is incorrect.";
    default:
      return "Error accessing the registry (code " + std::to_string(status) + ").";
  }
}

// A standard descriptor the caller closed (`reg ... >&-`) is held on /dev/null,
// read-only: no file the registry opens takes its number, so nothing the
// tool prints can land in the store, and printing to it still fails.
void holdStandardDescriptors() {
  // Ascending order is what makes each open land on fd: every lower number is already in use by
  // then. With 0 and 2 closed, the first open returns 0 and the second returns 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      ::open("/dev/null", O_RDONLY);  // the lowest free number: fd
    }
  }
}

std::string stdoutFailure() {
  // Cleared so that a stale value is not reported. If an earlier write failed, the flush may
  // succeed with only the stream's error flag set; errno then stays 0 and the general wording is
  // used.
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
    return std::string();
  }
  return errno != 0 ? std::strerror(errno) : "a write failed";
}

}  // namespace vdz::reg
