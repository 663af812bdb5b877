// Workflow core: definitions.
#include "arvelle.h"

namespace corvane::arvelle {

void init_definitions(nb::module_ &) {}

}  // namespace corvane::arvelle
