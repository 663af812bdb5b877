// Numbers written as text in a .vtu file: the values of its ASCII arrays and the counts its attributes state.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "vtu.h"
#include "xml_scan.h"

namespace vespane::io {

/// A count the file does not state; no count can be this large.
constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

/// Reads whitespace-separated numbers of `type` from `body` into `bytes`, each correctly rounded to its
/// type; with a known `expected` count the buffer is sized once and extra values are only counted.
/// Returns the number of values read; `what` names the array in refusals.
std::size_t parse_values(std::string_view body, Scalar type, std::size_t expected, Bytes &bytes,
                         const std::string &what);

/// The count the attribute `key` of `tag` states; kUnknown where it is missing and not `required`.
std::size_t parse_count(const Tag &tag, std::string_view key, bool required);

}  // namespace vespane::io
