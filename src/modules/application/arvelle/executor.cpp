// Workflow core: executor.
#include "arvelle.h"

namespace corvane::arvelle {

void init_executor(nb::module_ &) {}

}  // namespace corvane::arvelle
