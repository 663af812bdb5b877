// One array of a .vtu file read from its element: attributes, values in any format, widened for the grid.
#pragma once

#include <cstddef>
#include <string_view>

#include "binary_data.h"
#include "vtu.h"
#include "xml_scan.h"

namespace vespane::io {

/// Reads the values of one DataArray into an Array (names, type, components, values). Points and
/// cell arrays are `forced` to Float64 and Int64 whatever type the file declares: read as declared
/// first, then widened, so that a file's values do not depend on its encoding (Float32 points read
/// from text are the floats their binary form holds, as VTK reads both).
Array read_array(const Tag &tag, std::string_view body, std::size_t tuples, Scalar forced, bool force,
                 const DataContext &data);

}  // namespace vespane::io
