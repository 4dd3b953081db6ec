// The store's image on hostile bytes: whatever the input, no crash, leak or
// hang. What the header checks accept becomes a tree whose keys are checked
// as they are used: lookups by name (some found, some not), then the whole
// tree walked by the .reg writer; a damaged key may only end it with
// BrokenImage. The first byte chooses raw bytes (header checks first) or
// the rest framed with a sound header (the record checks).
#include <cstdint>
#include <string>

#include "registry/portable/image.h"

namespace {

namespace portable = vdz::registry::portable;

// Looks up names taken from the input below each key met on the way down.
void lookUp(const portable::Tree& tree, const std::uint8_t* data, std::size_t size) {
  for (int i = 0; i < vdz::registry::kRootCount; ++i) {
    const portable::Node* node = tree.top(i);
    for (std::size_t at = 0; at + 2 <= size && node != nullptr; at += 2) {
      const std::size_t length = data[at] % 8;
      const std::string name(reinterpret_cast<const char*>(data + at), std::min(length, size - at));
      const portable::Node* child = node->findChild(name);
      if (child == nullptr && !node->children().empty()) {
        child = node->children()[data[at + 1] % node->children().size()].get();
      }
      if (child != nullptr) {
        child->valueCount();
      }
      node = child;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  namespace image = portable::image;
  std::string bytes;
  if ((data[0] & 1) != 0) {
    // Framed, with the first records' checksums made right, so that the
    // checks behind them are reached.
    bytes = image::frame(data + 1, size - 1);
    for (std::uint32_t i = 0; i < 64; ++i) {
      bytes = image::sealRecord(bytes, i);
    }
  } else {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  image::Loaded loaded;
  image::Stamp stamp;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (!image::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &loaded, &stamp, &head,
                     &tail)) {
    return 0;
  }
  try {
    lookUp(*loaded.tree, data, size);
    std::string text;
    for (int i = 0; i < vdz::registry::kRootCount; ++i) {
      portable::appendSubtree(&text, loaded.tree->top(i), [](std::string* t) { t->clear(); return true; },
                              loaded.trivia.get(), loaded.form.v5);
    }
  } catch (const portable::BrokenImage&) {
    // Refused at use, as a store refuses it.
  }
  return 0;
}
