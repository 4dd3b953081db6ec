// The one path from a handle to its key (see resolve.h).
#include "registry/portable/resolve.h"

#include "registry/portable/context.h"

namespace vdz::registry::portable {

Status trimPath(Key from, const char* subKey, std::string_view* out) {
  std::string_view rest(subKey != nullptr ? subKey : "");
  if (rootIndexOfHandle(from) == kClassesRootIndex) {
    while (!rest.empty() && rest.front() == '\\') {
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty() && rest.front() == '\\') {
    return kBadPathname;
  }
  *out = rest;
  return kSuccess;
}

std::size_t walkNames(Node* from, const std::vector<std::string_view>& names, Node** out) {
  Node* node = from;
  std::size_t found = 0;
  for (; found < names.size(); ++found) {
    Node* child = node->findChild(names[found]);
    if (child == nullptr) {
      break;
    }
    node = child;
  }
  *out = node;
  return found;
}

Status findKey(Store& s, Key from, const char* subKey, Node** node, std::uint8_t* rights, View* view) {
  std::string_view path;
  Status st = kSuccess;
  if (subKey != nullptr && *subKey != '\0') {  // most calls act on their handle's own key
    st = trimPath(from, subKey, &path);
    if (st != kSuccess) {
      return st;
    }
  }
  const int root = rootIndexOfHandle(from);
  View seen = View::kOwn;
  if (root >= 0) {
    *rights = kAllRights;
    *node = context().rootNode(s, root, &path, &seen);
  } else {
    // s is the handle's store (storeFor), whose lock keeps its node.
    st = context().handles().lookup(from, node, rights, &seen);
    if (st != kSuccess) {
      return st;
    }
  }
  if (view != nullptr) {
    *view = seen;
  }
  // One hash of the whole path and one probe (or, for one name below a
  // loaded key, its child index): every open passes here.
  if (!path.empty()) {
    *node = s.tree()->findPath(*node, path);
  }
  return *node != nullptr ? kSuccess : kFileNotFound;
}

Status resolve(Key key, const char* subKey, KeyRef* out) {
  return resolveIn(context().storeFor(key, subKey), key, subKey, out);
}

Status resolveFor(Key key, std::uint8_t need, KeyRef* out) {
  const Status st = resolve(key, nullptr, out);
  if (st != kSuccess) {
    return st;
  }
  return (out->rights & need) != 0 ? kSuccess : kAccessDenied;
}

Status resolveIn(Store& s, Key key, const char* subKey, KeyRef* out) {
  // The fast "nothing changed" check: memory reads and a vDSO clock read.
  s.refreshIfStale();
  out->store = &s;
  out->lock = std::shared_lock<RwLock>(s.treeLock);
  if (s.errorStatus() != 0) {
    return s.errorStatus();
  }
  return findKey(s, key, subKey, &out->node, &out->rights, &out->view);
}

}  // namespace vdz::registry::portable
