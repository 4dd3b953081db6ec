// Linked only into the library the Java tests build for themselves: there the
// growing-value seam reads its variable (registry/portable/grow_seam.h). The
// shipped library has no such definition and so never reads it.
#include <cstdlib>

extern "C" const char* vdz_test_grow_seam_name() {
  return std::getenv("VUREDEDOVUZUZIV_TEST_GROW_AFTER_SIZE_QUERY");
}
