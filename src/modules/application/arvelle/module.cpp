// Workflow core: typed graph validation and execution.
#include "arvelle.h"

NB_MODULE(arvelle, m) {
    m.doc() = "Typed, UI-independent workflow graph validation and execution.";
    using namespace corvane::arvelle;
    init_values(m);
    init_definitions(m);
    init_records(m);
    init_registry(m);
    init_graph(m);
    init_executor(m);
}
