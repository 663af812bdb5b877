// Workflow core: typed graph validation and execution.
#include "arvelle.h"

#include "corvane/module.h"
#include "corvane/records.h"

CORVANE_MODULE(arvelle, m) {
    m.doc() = "Typed, UI-independent workflow graph validation and execution.";
    // The core keeps handles on its classes for the life of the process.
    nb::set_leak_warnings(false);
    using namespace corvane::arvelle;
    init_values(m);
    init_definitions(m);
    init_records(m);
    init_registry(m);
    init_graph(m);
    init_executor(m);
    // The public names, in their order of declaration.
    corvane::order_module_attributes(
        m, {"T", "NodeExecutor", "PortResolver", "InstancePortResolver", "InstanceExecutor", "SubworkflowFactory",
            "WorkflowExecutorFunction", "DataType", "PortDirection", "ParameterOption", "ParameterDefinition",
            "PortDefinition", "WorkflowPort", "NodeDefinition", "NodeInstance", "WorkflowEdge", "ValidationCode",
            "ValidationIssue", "WorkflowError", "WorkflowValidationError", "NodeExecutionError", "NodeRegistry",
            "WorkflowGraph", "WorkflowRunResult", "WorkflowExecutor"});
}
