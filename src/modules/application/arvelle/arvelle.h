// Shared declarations of the workflow core's translation units.
#pragma once

#include "corvane/nb.h"

namespace corvane::arvelle {

/// Core value types: DataType, PortDirection, parameter and port records, type aliases.
void init_values(nb::module_ &m);
/// NodeDefinition.
void init_definitions(nb::module_ &m);
/// NodeInstance, WorkflowEdge, ValidationCode, ValidationIssue, the errors, WorkflowRunResult.
void init_records(nb::module_ &m);
/// NodeRegistry.
void init_registry(nb::module_ &m);
/// WorkflowGraph: structure, published ports, boundary nodes, edits, ordering, validation, execute.
void init_graph(nb::module_ &m);
/// WorkflowExecutor.
void init_executor(nb::module_ &m);

}  // namespace corvane::arvelle
