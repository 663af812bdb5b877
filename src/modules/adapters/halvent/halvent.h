// Dataset bridge to the Quorlin dataset library: shared declarations of the module's units.
#pragma once

#include "corvane/nb.h"

namespace corvane::halvent {

/// Executors of the four nodes, bound as the module functions of the same names. Each is given the
/// module (held by its function) for call-time lookups of the names the module body imported
/// (`Mapping`, `MeshDocument`), so host code that replaces a module attribute is honoured.
nb::object load_quorlin_sample(nb::handle module, nb::handle inputs, nb::handle parameters);
nb::object extract_quorlin_sample(nb::handle module, nb::handle inputs, nb::handle parameters);
nb::object extract_quorlin_time_step(nb::handle module, nb::handle inputs, nb::handle parameters);
nb::object extract_quorlin_info(nb::handle module, nb::handle inputs, nb::handle parameters);

}  // namespace corvane::halvent
