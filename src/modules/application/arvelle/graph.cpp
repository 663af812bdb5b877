// Workflow core: graph.
#include "arvelle.h"

namespace corvane::arvelle {

void init_graph(nb::module_ &) {}

}  // namespace corvane::arvelle
