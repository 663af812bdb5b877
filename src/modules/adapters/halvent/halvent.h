// Dataset bridge to the Quorlin dataset library: shared declarations of the module's units.
#pragma once

#include "corvane/nb.h"

namespace corvane::halvent {

/// The module object, kept for call-time lookups of the names its body imported (`Mapping`,
/// `MeshDocument`), so host code that replaces a module attribute is honoured.
extern PyObject *module_object;

/// Executors of the four nodes, bound as the module functions of the same names.
nb::object load_quorlin_sample(nb::handle inputs, nb::handle parameters);
nb::object extract_quorlin_sample(nb::handle inputs, nb::handle parameters);
nb::object extract_quorlin_time_step(nb::handle inputs, nb::handle parameters);
nb::object extract_quorlin_info(nb::handle inputs, nb::handle parameters);

}  // namespace corvane::halvent
