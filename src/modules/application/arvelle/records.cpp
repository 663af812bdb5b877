// Workflow core: records.
#include "arvelle.h"

namespace corvane::arvelle {

void init_records(nb::module_ &) {}

}  // namespace corvane::arvelle
