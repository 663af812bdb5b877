// Unpacking a host value into a fixed number of items, as the host's `a, b = value` does.
#pragma once

#include "corvane/nb.h"

#include <vector>

namespace corvane {

/// The items of `value`, which must yield exactly `count` of them; otherwise the host's own
/// TypeError or ValueError with its texts (hosts from 3.14 on name the length of an exact list,
/// tuple or mapping that holds too many). Works for any iterable, never assumes a tuple's layout.
std::vector<nb::object> unpack_exactly(nb::handle value, size_t count);

}  // namespace corvane
