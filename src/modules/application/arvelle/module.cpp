// Workflow core: typed graph validation and execution.
#include "corvane/nb.h"

NB_MODULE(arvelle, m) {
    m.doc() = "Typed, UI-independent workflow graph validation and execution.";
}
