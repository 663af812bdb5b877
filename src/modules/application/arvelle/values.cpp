// Workflow core: values.
#include "arvelle.h"

namespace corvane::arvelle {

void init_values(nb::module_ &) {}

}  // namespace corvane::arvelle
