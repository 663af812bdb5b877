// Compatibility forms of the host function constructor taking the description as a template
// argument; the function objects are those of `corvane/records.h`.
#pragma once

#include "corvane/records.h"

namespace corvane {

/// `host_function(S, module)`.
template <const HostFunctionSpec &S>
nb::object host_function(nb::handle module) {
    return host_function(S, module);
}

/// `def_host_function(module, S)`.
template <const HostFunctionSpec &S>
nb::object def_host_function(nb::module_ &module) {
    return def_host_function(module, S);
}

}  // namespace corvane
