// vdz-store: the portable registry's file work for bin/reg (import, export,
// check), printing in Windows reg's words. Usage:
//   vdz-store check [FILE]        FILE defaults to the store in use
//   vdz-store import FILE
//   vdz-store export KEY FILE     KEY as ROOT\path, the root's long name
//   vdz-store path                prints the store in use
// Exit code 0 on success, 1 on failure.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "registry/portable/store.h"
#include "registry/registry.h"

namespace {

namespace registry = vdz::registry;
namespace portable = vdz::registry::portable;

constexpr char kDone[] = "The operation completed successfully.";
constexpr char kNotFound[] = "The system was unable to find the specified registry key or value.";

int fail(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "Usage: vdz-store check [FILE] | import FILE | export ROOT\\KEY FILE | path\n");
  return 1;
}

// Windows' own words for the codes the store gives.
std::string describe(registry::Status status) {
  switch (status) {
    case registry::kFileNotFound:
      return kNotFound;
    case registry::kAccessDenied:
      return "Access is denied.";
    case registry::kBadDatabase:
      return "The configuration registry database is corrupt.";
    case registry::kWriteFault:
      return "The system cannot write to the specified device.";
    case registry::kOutOfMemory:
      return "Not enough memory resources are available to complete this operation.";
    default:
      return "Error accessing the registry (code " + std::to_string(status) + ").";
  }
}

// The store's own load failure explains a failed operation best when there is one.
int failStore(registry::Status status) {
  if (const std::optional<portable::ParseError> broken = portable::lastError()) {
    return fail("The registry file cannot be read: " + broken->toString());
  }
  return fail(describe(status));
}

int check(const std::string& path) {
  if (const std::optional<portable::ParseError> error = portable::checkFile(path)) {
    return fail(error->toString());
  }
  std::printf("The registry file %s is valid.\n", path.c_str());
  return 0;
}

int importFile(const std::string& path) {
  portable::ParseError error;
  const registry::Status status = portable::importFile(path, &error);
  if (status == registry::kSuccess) {
    std::printf("%s\n", kDone);
    return 0;
  }
  if (!error.message.empty()) {
    return fail(error.toString());
  }
  return failStore(status);
}

struct Root {
  std::string_view name;
  std::uint32_t value;
};

constexpr Root kRoots[] = {
    {"HKEY_CLASSES_ROOT", registry::kClassesRoot},
    {"HKEY_CURRENT_USER", registry::kCurrentUser},
    {"HKEY_LOCAL_MACHINE", registry::kLocalMachine},
    {"HKEY_USERS", registry::kUsers},
    {"HKEY_CURRENT_CONFIG", registry::kCurrentConfig},
};

int exportKey(const std::string& keyName, const std::string& path) {
  const std::size_t slash = keyName.find('\\');
  const std::string rootName = keyName.substr(0, slash);
  const std::string subKey = slash == std::string::npos ? "" : keyName.substr(slash + 1);
  const Root* root = nullptr;
  for (const Root& candidate : kRoots) {
    if (candidate.name == rootName) {
      root = &candidate;
    }
  }
  if (root == nullptr) {
    return fail("Invalid key name.");
  }
  const registry::Key rootKey = registry::rootKey(static_cast<std::int32_t>(root->value));
  // Opened first so that a missing key reads as reg's "unable to find".
  registry::Key key = nullptr;
  registry::Status status = registry::openKey(rootKey, subKey.c_str(), registry::kKeyRead, &key);
  if (status != registry::kSuccess) {
    return failStore(status);
  }
  registry::closeKey(key);
  status = portable::exportKey(rootKey, subKey.c_str(), path);
  if (status != registry::kSuccess) {
    return fail("Cannot export " + keyName + " to " + path + ": " + describe(status));
  }
  std::printf("%s\n", kDone);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  const std::string_view verb = argv[1];
  if (verb == "check" && (argc == 2 || argc == 3)) {
    return check(argc == 3 ? argv[2] : portable::storePath());
  }
  if (verb == "import" && argc == 3) {
    return importFile(argv[2]);
  }
  if (verb == "export" && argc == 4) {
    return exportKey(argv[2], argv[3]);
  }
  if (verb == "path" && argc == 2) {
    std::printf("%s\n", portable::storePath().c_str());
    return 0;
  }
  return usage();
}
