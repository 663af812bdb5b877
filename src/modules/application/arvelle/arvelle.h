// Shared declarations of the workflow core's translation units.
//
// Every unit reaches the core's host classes, enum members and host facilities through `core()`,
// filled while the module initialises (init_values, init_definitions, init_records, init_registry run
// before init_graph and init_executor). The handles live for the whole process: the classes are
// module-level and never replaced.
#pragma once

#include "corvane/nb.h"

namespace corvane::arvelle {

inline constexpr const char *kModule = "corvane.application.arvelle";

/// Handles on the core's host classes, enum members and the host facilities the core uses.
struct Core {
    nb::object module;

    // Host facilities, taken once when the module loads.
    nb::object deepcopy;           ///< copy.deepcopy
    nb::object replace;            ///< dataclasses.replace
    nb::object MappingProxyType;   ///< types.MappingProxyType
    nb::object get_origin;         ///< typing.get_origin
    nb::object get_args;           ///< typing.get_args

    // Classes (values.cpp).
    nb::object DataType, PortDirection, ParameterOption, ParameterDefinition, PortDefinition, WorkflowPort;
    nb::object INPUT, OUTPUT;  ///< PortDirection members

    // definitions.cpp
    nb::object NodeDefinition;

    // records.cpp
    nb::object NodeInstance, WorkflowEdge, ValidationCode, ValidationIssue;
    nb::object WorkflowError, WorkflowValidationError, NodeExecutionError, WorkflowRunResult;
    /// ValidationCode members.
    nb::object UNKNOWN_DEFINITION, UNKNOWN_NODE, UNKNOWN_SOURCE_PORT, UNKNOWN_TARGET_PORT, TYPE_MISMATCH,
        DUPLICATE_EDGE, INPUT_ALREADY_CONNECTED, MISSING_REQUIRED_INPUT, CYCLE, EXPORTED_INPUT_CONNECTED,
        INVALID_EXPORTED_PORT;

    // registry.cpp
    nb::object NodeRegistry;

    // Interned attribute names for hot paths.
    nb::str s_id, s_name, s_direction, s_data_type, s_python_type, s_label, s_required, s_is_param, s_ports,
        s_parameters, s_definition_id, s_port_resolver, s_instance_port_resolver, s_executor,
        s_instance_executor, s_source_node, s_source_port, s_target_node, s_target_port, s_get;
};

/// The core's handles (never freed: they are used until the process ends).
Core &core();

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

// ---- Value types (values.cpp) -------------------------------------------------------------------

/// `data_type.accepts(value)` without going through the host method.
bool accepts(nb::handle data_type, nb::handle value);
/// `source.is_compatible_with(target)` without going through the host method.
bool is_compatible(nb::handle source, nb::handle target);
/// `port.display_label` of a PortDefinition or WorkflowPort.
nb::object display_label(nb::handle port);

// ---- Node definitions (definitions.cpp) ---------------------------------------------------------

/// A node position as a host float (3 becomes 3.0); anything but a real number is the host's TypeError.
nb::object position(nb::handle value);
/// `definition.ports_for(parameters)`.
nb::object ports_for(nb::handle definition, nb::handle parameters);
/// `definition.ports_for_instance(instance)`.
nb::object ports_for_instance(nb::handle definition, nb::handle instance);
/// `NodeDefinition._inputs(ports)` / `_outputs(ports)`: a new tuple of the ports whose direction is
/// the given member (identity test).
nb::tuple ports_in_direction(nb::handle ports, nb::handle direction);
/// The first port of `ports` with the given direction (identity) and name, or None.
nb::object find_port(nb::handle ports, nb::handle direction, nb::handle name);
/// `definition.input_for_instance(name, instance)` / `output_for_instance(name, instance)`.
nb::object input_for_instance(nb::handle definition, nb::handle name, nb::handle instance);
nb::object output_for_instance(nb::handle definition, nb::handle name, nb::handle instance);
/// `definition.execute_instance(instance, inputs, registry)`.
nb::object execute_instance(nb::handle definition, nb::handle instance, nb::handle inputs, nb::handle registry);

// ---- Records and errors (records.cpp) -----------------------------------------------------------

/// `edge.id`: source_node(source_port)->target_node(target_port), each field's plain printed form.
nb::str edge_id(nb::handle edge);
/// `ValidationIssue(code, message, node_id, edge_id)`.
nb::object make_issue(nb::handle code, nb::handle message, nb::handle node_id = nb::none(),
                      nb::handle edge_id = nb::none());
/// Raises `WorkflowValidationError(issues)` (issues: a host tuple of ValidationIssue).
[[noreturn]] void raise_validation_error(nb::handle issues);
/// Raises `WorkflowValidationError((ValidationIssue(code, message, node_id, edge_id),))`.
[[noreturn]] void raise_issue(nb::handle code, nb::handle message, nb::handle node_id = nb::none(),
                              nb::handle edge_id = nb::none());
/// `NodeExecutionError(node_id, definition_id, message)` (not raised).
nb::object make_node_execution_error(nb::handle node_id, nb::handle definition_id, nb::handle message);

// ---- Registry (registry.cpp) --------------------------------------------------------------------

/// `registry.get(definition_id)`, through the registry's own (possibly overridden) method.
nb::object registry_get(nb::handle registry, nb::handle definition_id);
/// `registry.require(definition_id)`.
nb::object registry_require(nb::handle registry, nb::handle definition_id);

}  // namespace corvane::arvelle
