// Messages built from the host's printable forms: repr quoting and type names, never C++ formatting.
#pragma once

#include "corvane/nb.h"

namespace corvane {

/// `repr(value)` as UTF-8 text.
std::string repr(nb::handle value);

/// `str(value)` as UTF-8 text.
std::string str(nb::handle value);

/// `type(value).__name__` as UTF-8 text.
std::string type_name(nb::handle value);

/// A host str from UTF-8 text made by the functions above (lone surrogates restored).
nb::str host_text(const std::string &text);

/// Concatenates host texts (str objects or UTF-8 std::strings) into one host str.
nb::str join_text(std::initializer_list<std::string> parts);

}  // namespace corvane
