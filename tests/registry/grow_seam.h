// The growing-value seam of the test programs (grow_seam.cpp).
#pragma once

#include <optional>
#include <string>

namespace vdz::registry::portable::testing {

// When set, each size query (data null, size not null) of a value of this
// name through a handle adds one 'X' to the value as that handle sees it,
// right after answering, so the next data query finds a bigger value; a
// write of the value gives it its real data again. In memory only. The
// variable VUREDEDOVUZUZIV_TEST_GROW_AFTER_SIZE_QUERY names the value in the
// library the Java tests build for themselves.
void setGrowAfterSizeQuery(std::optional<std::string> valueName);

}  // namespace vdz::registry::portable::testing
