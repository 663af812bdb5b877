// Workflow core: registry.
#include "arvelle.h"

namespace corvane::arvelle {

void init_registry(nb::module_ &) {}

}  // namespace corvane::arvelle
