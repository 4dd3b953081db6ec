// The store's image decoder on hostile bytes: whatever the input, no crash,
// leak or hang, and what it accepts is a tree the .reg writer can walk. The
// first byte chooses raw bytes (header checks first) or the rest framed as a
// body with a sound header and checksums (the record checks).
#include <cstdint>
#include <string>

#include "registry/portable/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  namespace image = vdz::registry::portable::image;
  std::string bytes;
  if ((data[0] & 1) != 0) {
    bytes = image::frame(data + 1, size - 1);
  } else {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  image::Loaded loaded;
  image::Stamp stamp;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (image::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &loaded, &stamp,
                    &head, &tail)) {
    std::string text;
    for (int i = 0; i < vdz::registry::kRootCount; ++i) {
      vdz::registry::portable::appendSubtree(&text, loaded.tree->top(i),
                                             [](std::string* t) { t->clear(); return true; },
                                             loaded.trivia.get(), loaded.form.v5);
    }
  }
  return 0;
}
