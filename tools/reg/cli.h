// The reg command's command line and console: switches as reg.exe takes them,
// key names, questions on stdin, and the messages printed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace vdz::reg {

constexpr char kDone[] = "The operation completed successfully.";
constexpr char kNotFound[] = "The system was unable to find the specified registry key or value.";

// A failure to report: "ERROR: message" on stderr, exit code 1. With usage set,
// reg's pointer to the verb's help follows.
struct Failure {
  std::string message;
  bool usage = false;
};

inline Failure syntax(std::string message = "Invalid syntax.") {
  return Failure{std::move(message), true};
}

// Run first by reg and regedit: a closed standard descriptor held on /dev/null.
void holdStandardDescriptors();
// stdio's standard output flushed: empty when all of it went out, else why
// not (a message or a listing lost to a full disk is no success).
std::string stdoutFailure();

// A verb's arguments: switches (/x or -x, any case) and the rest in order.
class Arguments {
 public:
  // valueSwitches take the next argument; flags do not. /reg:32 and /reg:64
  // are taken by every verb (the portable registry has one view). Throws
  // Failure on an unknown or repeated switch.
  Arguments(const std::vector<std::string>& args, const std::vector<std::string>& valueSwitches,
            const std::vector<std::string>& flags);

  bool has(const std::string& name) const { return switches_.count(name) != 0; }
  const std::string& value(const std::string& name) const { return switches_.at(name); }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> switches_;
  std::vector<std::string> positional_;
};

// A key as named on the command line: ROOT\path, the root long or short.
struct KeyName {
  std::uint32_t root = 0;
  std::string rootName;  // the long name, as reg prints it
  std::string path;      // as typed (standard UTF-8), without trailing '\'

  registry::Key rootKey() const { return registry::rootKey(static_cast<std::int32_t>(root)); }
  std::string display() const { return path.empty() ? rootName : rootName + "\\" + path; }
};

// Throws Failure "Invalid key name." (with usage) for anything else.
KeyName parseKeyName(const std::string& text);

// Asks on stdout and reads the answer from stdin (so `echo yes | reg ...`
// works). True for yes; false, after "The operation was canceled by the user.",
// for anything else; throws when stdin gives no answer at all.
bool confirm(const std::string& question);

// Standard UTF-8 (command line, output) to the registry's text and back.
// toRegistry throws Failure on text that is not valid UTF-8.
std::string toRegistry(const std::string& utf8, const char* what);
std::string fromRegistry(const std::string& text);
// fromRegistry's text appended to out; ASCII, the common case, as it is.
void appendFromRegistry(std::string* out, std::string_view text);

// Why a registry call failed, in reg's words, with the store's own reason
// (a file that does not load, a write that failed) when it has one.
std::string describe(registry::Status status);

}  // namespace vdz::reg
