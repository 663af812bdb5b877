// Shared declarations of the workflow persistence module's translation units.
#pragma once

#include "corvane/nb.h"

#include "corvane/items.h"
#include "corvane/recursion.h"
#include "corvane/text.h"
#include "corvane/values.h"

#include <string>

namespace corvane::cadrel {

/// Deepest nesting of workflows inside workflows that is written or read; deeper documents are
/// refused before any native recursion could exhaust the stack.
constexpr Py_ssize_t max_nesting_depth = 100;

/// Host objects the module works with, fetched once when it loads and kept for the process's life.
struct Host {
    PyObject *globals = nullptr;        ///< the module's own namespace (names looked up at call time)
    PyObject *error = nullptr;          ///< WorkflowPersistenceError
    PyObject *json = nullptr;           ///< the host's json module
    PyObject *copy = nullptr;           ///< the host's copy module (deep copies of foreign objects)
    PyObject *path_class = nullptr;     ///< pathlib.Path
    PyObject *mapping_abc = nullptr;    ///< collections.abc.Mapping
    PyObject *os = nullptr;             ///< the host's os module
};
Host &host();

/// The document's keys, each made once as an interned host text: every record looks them up or
/// stores them.
#define CADREL_DOCUMENT_KEYS(X)                                                                          \
    X(format) X(version) X(nodes) X(inputs) X(outputs) X(edges) X(id) X(definition_id) X(parameters)   \
    X(position) X(x) X(y) X(subworkflow) X(name) X(node_id) X(node_port) X(source_node) X(source_port)  \
    X(target_node) X(target_port) X(workflow)

struct Keys {
#define CADREL_KEY_FIELD(key) PyObject *key = nullptr;
    CADREL_DOCUMENT_KEYS(CADREL_KEY_FIELD)
#undef CADREL_KEY_FIELD
};
Keys &keys();
void init_keys();
/// The interned key `name` as a handle.
#define CADREL_KEY(name) nb::handle(::corvane::cadrel::keys().name)

/// One of the module's globals (imported names such as `WorkflowGraph`, `package_resource_path`),
/// looked up now so that replacing the module attribute takes effect.
nb::object module_global(const char *name);

/// Raises WorkflowPersistenceError(text) without a cause.
[[noreturn]] void fail(const nb::str &text);
/// Raises WorkflowPersistenceError(text) with `cause` as its cause.
[[noreturn]] void fail_from(const nb::str &text, nb::handle cause);
/// The refusal of workflows nested deeper than `max_nesting_depth`.
[[noreturn]] void fail_too_deep();
/// The representability failure for a container that holds itself, with the host encoder's own
/// error text and that error as the cause.
[[noreturn]] void fail_circular(nb::handle container);
/// Has the host's JSON writer encode `value` (the result is dropped); its TypeError or ValueError
/// becomes WorkflowPersistenceError("Workflow contains parameters that cannot be represented as
/// JSON: <error>") with the error as its cause. Other errors pass.
void ask_json_writer(nb::handle value);

/// `isinstance(value, collections.abc.Mapping)` (a dict without the class check).
bool is_mapping(nb::handle value);
/// `mapping.get(key, fallback)`; a null `fallback` gives an invalid object for a missing key.
nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback);
/// `dict(mapping)`: a new plain dict of the mapping's items (a shallow copy).
nb::dict plain_dict(nb::handle mapping);
/// `deepcopy(dict(mapping))`: a plain dict deep copy of any mapping, done natively for dicts, lists,
/// tuples and immutable scalars and by the host for everything else, with one memo shared by both so
/// aliasing and cycles are preserved.
nb::dict deep_copy_as_dict(nb::handle mapping);

// Test-data tokens.
/// The value to store for one parameter value, with paths inside `root` turned into tokens.
nb::object serialize_testdata_value(nb::handle value, nb::handle root);
/// The value to use for one stored parameter value, with tokens expanded against `root`.
nb::object resolve_testdata_value(nb::handle value, nb::handle root);
/// A deep copy of a document whose node parameters (nested documents included) are resolved.
/// `depth` is the nesting level of `payload` below the top-level document.
nb::dict resolve_testdata_paths(nb::handle payload, Py_ssize_t depth);
/// The test-data directory as the locator returns it.
nb::object testdata_root();

// Writer.
/// The document of a graph; `foreign_keys`, when given, tells whether some mapping in it has keys
/// that are not text.
nb::dict workflow_to_dict(nb::handle workflow, bool *foreign_keys = nullptr);
nb::dict workflow_to_dict_within(nb::handle workflow, nb::handle ancestors, bool *foreign_keys = nullptr);

// Reader.
/// The graph of a document. `resolved` tells that `payload` is a nested document of a copy the
/// reader already made and resolved, to be read as it stands.
nb::object workflow_from_dict(nb::handle payload, nb::handle registry, Py_ssize_t depth, bool resolved = false);
nb::object workflow_from_json(nb::handle content, nb::handle registry, nb::handle source_name,
                              Py_ssize_t depth);
nb::object parse_node(nb::handle raw_node, nb::handle index, nb::handle registry, nb::handle version,
                      Py_ssize_t depth, bool resolved = false);
nb::object parse_edge(nb::handle raw_edge, nb::handle index);
nb::object parse_workflow_port(nb::handle raw_port, nb::handle index, nb::handle graph,
                               nb::handle registry, nb::handle direction);
nb::object required_string(nb::handle payload, nb::handle key, nb::handle context);
nb::object coordinate(nb::handle value, nb::handle node_id, nb::handle axis);

// Files and execution.
nb::object save_workflow(nb::handle workflow, nb::handle path);
nb::object load_workflow(nb::handle path, nb::handle registry);
void apply_parameter_overrides(nb::handle workflow, nb::handle overrides);
nb::object execute_workflow(nb::handle workflow, nb::handle registry, nb::handle overrides);
nb::object execute_workflow_file(nb::handle path, nb::handle overrides, nb::handle registry);

}  // namespace corvane::cadrel
