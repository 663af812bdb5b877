"""Edge edits and node renaming."""
import pytest

from corvane.application.arvelle import (
    NodeRegistry,
    PortDirection,
    ValidationCode,
    WorkflowEdge,
    WorkflowGraph,
    WorkflowPort,
    WorkflowValidationError,
)


def test_documentation_texts():
    assert WorkflowGraph.add_edge.__doc__ == "Add an edge transactionally if the resulting structure is valid."
    assert WorkflowGraph.rename_node.__doc__ == "Rename a node and update all incident edges atomically."


def test_add_edge_appends_a_valid_edge(build, registry, edge):
    graph = build({"a": "source", "b": "inc", "f": "float"})
    graph.add_edge(edge("a.out>b.x"), registry)
    graph.add_edge(edge=edge("b.out>f.x"), registry=registry)
    assert [e.id for e in graph.edges] == ["a(out)->b(x)", "b(out)->f(x)"]


@pytest.mark.parametrize("existing, new, codes, text", [
    (["a.out>b.x"], "a.out>b.x", ["duplicate_edge"], "Duplicate connection a(out)->b(x)"),
    (["a.out>b.x"], "c.out>b.x", ["input_already_connected"], "Input 'b'.'x' already has a connection"),
    ([], "a.out>t.x", ["type_mismatch"], "Cannot connect 'integer' output to 'string' input (a(out)->t(x))"),
    ([], "a.nope>b.nope", ["unknown_source_port", "unknown_target_port"],
     "Node 'a' has no output port 'nope'; Node 'b' has no input port 'nope'"),
    ([], "ghost.out>b.x", ["unknown_node"], "Connection ghost(out)->b(x) references unknown node 'ghost'"),
    (["a.out>t.x"], "c.out>b.x", ["type_mismatch"], "Cannot connect 'integer' output to 'string' input (a(out)->t(x))"),
])
def test_add_edge_refuses_an_invalid_candidate_list(build, registry, edge, existing, new, codes, text):
    graph = build({"a": "source", "b": "inc", "c": "source", "t": "text"}, existing)
    before = graph.edges
    with pytest.raises(WorkflowValidationError) as err:
        graph.add_edge(edge(new), registry)
    assert [i.code.value for i in err.value.issues] == codes
    assert str(err.value) == text
    assert graph.edges == before


def test_add_edge_into_a_published_input(build, registry, edge):
    graph = build({"a": "source", "b": "inc"})
    graph.export_input("x", "b", "x", registry)
    with pytest.raises(WorkflowValidationError) as err:
        graph.add_edge(edge("a.out>b.x"), registry)
    (issue,) = err.value.issues
    assert issue.code is ValidationCode.EXPORTED_INPUT_CONNECTED
    assert (issue.message, issue.node_id, issue.edge_id) == (
        "Exported input 'b'.'x' must not be connected", "b", "a(out)->b(x)")
    assert graph.edges == ()


def test_published_input_issue_comes_after_structural_ones(build, registry, edge):
    graph = build({"a": "source", "t": "text"})
    graph.export_input("x", "t", "x", registry)
    with pytest.raises(WorkflowValidationError) as err:
        graph.add_edge(edge("a.out>t.x"), registry)
    assert [i.code.value for i in err.value.issues] == ["type_mismatch", "exported_input_connected"]


@pytest.mark.parametrize("existing, new", [([], "a.out>a.x"), (["a.out>b.x"], "b.out>a.x")])
def test_add_edge_refuses_a_cycle(build, registry, edge, existing, new):
    graph = build({"a": "inc", "b": "inc"}, existing)
    with pytest.raises(WorkflowValidationError) as err:
        graph.add_edge(edge(new), registry)
    (issue,) = err.value.issues
    edge_id = edge(new).id
    assert (issue.code, issue.message, issue.node_id, issue.edge_id) == (
        ValidationCode.CYCLE, f"Connection {edge_id} would create a directed cycle", None, edge_id)
    assert len(graph.edges) == len(existing)


def test_cycle_is_not_tested_when_structural_issues_exist(build, registry, edge):
    graph = build({"a": "inc", "b": "inc"}, ["a.out>b.x"])
    with pytest.raises(WorkflowValidationError) as err:
        graph.add_edge(edge("b.nope>a.x"), registry)
    assert [i.code.value for i in err.value.issues] == ["unknown_source_port"]


def test_nodes_of_unregistered_definitions_are_connected_unchecked(build, edge):
    graph = build({"a": "source", "b": "inc"})
    graph.add_edge(edge("a.whatever>b.anything"), NodeRegistry())
    assert len(graph.edges) == 1


def test_remove_edge(build, edge):
    graph = build({"a": "x", "b": "x"}, ["a.o>b.i", "b.o>a.i", "a.o>b.i"])
    first = graph.edges[0]
    graph.remove_edge(WorkflowEdge("a", "o", "b", "i"))
    assert graph.edges == (edge("b.o>a.i"), edge("a.o>b.i")) and graph.edges[1] is not first
    with pytest.raises(ValueError) as err:
        graph.remove_edge(edge("x.o>y.i"))
    assert str(err.value) == "list.remove(x): x not in list"


def test_rename_node_rewrites_edges_and_published_ports(build, registry, types):
    graph = build({"a": "source", "b": "inc", "c": "inc"}, ["a.out>b.x", "b.out>c.x", "b.out>b.x"])
    graph._inputs["bx"] = WorkflowPort("bx", "b", "x", PortDirection.INPUT, types.INTEGER)
    graph.export_output("result", "b", "out", registry)
    node = graph.get_node("b")
    graph.rename_node("b", "  beta ")
    assert node.id == "beta" and graph.nodes[-1] is node and graph.get_node("b") is None
    assert [e.id for e in graph.edges] == ["a(out)->beta(x)", "beta(out)->c(x)", "beta(out)->beta(x)"]
    assert graph.input("bx").node_id == "beta" and graph.output("result").node_id == "beta"


@pytest.mark.parametrize("node_id, new_id, error, text", [
    ("ghost", " ", KeyError, "\"Unknown workflow node 'ghost'\""),
    ("a", " \t", ValueError, "Workflow node IDs must be non-empty strings"),
    ("a", 7, ValueError, "Workflow node IDs must be non-empty strings"),
    ("a", " b ", ValueError, "Workflow node 'b' already exists"),
])
def test_refused_rename_changes_nothing(build, node_id, new_id, error, text):
    graph = build({"a": "x", "b": "x"}, ["a.o>b.i"])
    with pytest.raises(error) as err:
        graph.rename_node(node_id, new_id)
    assert str(err.value) == text
    assert [n.id for n in graph.nodes] == ["a", "b"] and graph.edges[0].source_node == "a"


def test_rename_that_fails_while_copying_changes_nothing(build, edge):
    graph = build({"a": "x", "b": "x"})
    graph._edges[:] = [edge("a.o>b.i"), ("not", "an", "edge")]
    with pytest.raises(AttributeError):
        graph.rename_node("a", "z")
    assert [n.id for n in graph.nodes] == ["a", "b"] and graph.get_node("a").id == "a"
    assert graph.edges == (edge("a.o>b.i"), ("not", "an", "edge"))


def test_rename_to_the_same_id_keeps_the_order(build):
    graph = build({"a": "x", "b": "x"})
    graph.rename_node("a", " a ")
    assert [n.id for n in graph.nodes] == ["a", "b"]


def test_rename_to_a_text_whose_strip_gives_no_text(build):
    class Odd(str):
        def strip(self):
            return 0

    graph = build({"a": "x"})
    with pytest.raises(ValueError, match="^Workflow node IDs must be non-empty strings$"):
        graph.rename_node("a", Odd("b"))
    assert graph.get_node("a").id == "a"
