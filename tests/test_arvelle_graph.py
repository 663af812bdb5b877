"""Workflow graph structure and its stable topological order."""
import pytest

from corvane.application.arvelle import (
    NodeInstance,
    PortDirection,
    ValidationCode,
    WorkflowEdge,
    WorkflowGraph,
    WorkflowPort,
    WorkflowValidationError,
)


def port(name, node_id, types, direction=PortDirection.INPUT):
    return WorkflowPort(name, node_id, "x", direction, types.INTEGER)


def test_empty_graph_and_class_text():
    graph = WorkflowGraph()
    assert (graph.nodes, graph.edges, graph.inputs, graph.outputs) == ((), (), (), ())
    assert WorkflowGraph.__doc__ == "Authoritative mutable workflow structure."
    assert graph.topological_order() == ()
    assert graph._has_cycle([]) is False


def test_constructor_keeps_instances_and_takes_edges_and_ports_unchecked(types):
    a, b = NodeInstance("a", "nowhere"), NodeInstance("b", "nowhere")
    dangling = WorkflowEdge("ghost", "out", "a", "x")
    first, later, other = port("p", "a", types), port("p", "b", types), port("q", "a", types)
    graph = WorkflowGraph(nodes=[a, b], edges=(dangling, dangling), inputs=[first, other, later])
    assert graph.nodes[0] is a and graph.nodes[1] is b
    assert graph.edges == (dangling, dangling)
    assert graph.inputs == (later, other)
    assert graph.input("p") is later and graph.output("p") is None


def test_given_sequences_are_not_kept(build):
    edges = [WorkflowEdge("a", "o", "b", "i")]
    graph = WorkflowGraph([NodeInstance("a", "x"), NodeInstance("b", "x")], edges)
    edges.clear()
    graph.remove_edge(WorkflowEdge("a", "o", "b", "i"))
    assert graph.edges == () and graph._edges is not edges


def test_constructor_refuses_a_repeated_node_id():
    with pytest.raises(ValueError) as err:
        WorkflowGraph([NodeInstance("a", "x"), NodeInstance("a", "y")])
    assert str(err.value) == "Workflow node 'a' already exists"


def test_views_are_snapshots_of_the_graphs_own_instances():
    graph = WorkflowGraph([NodeInstance("a", "x")])
    before = graph.nodes
    graph.add_node(NodeInstance("", "x"))
    assert len(before) == 1 and [n.id for n in graph.nodes] == ["a", ""]
    graph.nodes[0].parameters["k"] = 1
    assert graph.get_node("a").parameters == {"k": 1}
    assert type(graph.nodes) is tuple and graph.nodes is not graph.nodes


def test_add_node_refuses_the_very_same_instance():
    node = NodeInstance("a", "x")
    graph = WorkflowGraph([node])
    with pytest.raises(ValueError) as err:
        graph.add_node(node)
    assert str(err.value) == "Workflow node 'a' already exists"
    assert graph.nodes == (node,)


@pytest.mark.parametrize("operation", ["require_node", "remove_node"])
def test_unknown_node_is_a_key_error(operation):
    graph = WorkflowGraph([NodeInstance("a", "x")])
    with pytest.raises(KeyError) as err:
        getattr(graph, operation)("b")
    assert err.value.args == ("Unknown workflow node 'b'",)
    assert graph.get_node("b") is None and len(graph.nodes) == 1


def test_remove_node_takes_its_edges_and_published_ports(build, types):
    graph = build({"a": "source", "b": "inc", "c": "inc"}, ["a.out>b.x", "b.out>b.x", "c.out>c.x", "b.out>c.x"],
                  inputs=[port("in_b", "b", types), port("in_c", "c", types)],
                  outputs=[port("o_a", "a", types, PortDirection.OUTPUT), port("o_b", "b", types, PortDirection.OUTPUT)])
    removed = graph.get_node("b")
    graph.remove_node("b")
    assert [e.id for e in graph.edges] == ["c(out)->c(x)"]
    assert [p.name for p in graph.inputs] == ["in_c"]
    assert [p.name for p in graph.outputs] == ["o_a"]
    assert removed.id == "b" and graph.get_node("b") is None


@pytest.mark.parametrize("nodes, edges, order", [
    ("ZMA", [], ("Z", "M", "A")),
    ("PQRS", ["P.o>S.i", "P.o>R.i"], ("P", "Q", "S", "R")),
    ("ABC", ["C.o>A.i", "A.o>B.i", "A.o>B.j"], ("C", "A", "B")),
    ("AB", ["B.o>A.i", "B.o>A.i"], ("B", "A")),
    ("AB", ["B.o>ghost.i", "ghost.o>A.i"], ("A", "B")),
])
def test_topological_order(build, nodes, edges, order):
    graph = build({n: "x" for n in nodes}, edges)
    assert graph.topological_order() == order
    assert graph._has_cycle(list(graph.edges)) is False


@pytest.mark.parametrize("edges", [["A.o>A.i"], ["A.o>B.i", "B.o>A.i"], ["A.o>B.i", "B.o>C.i", "C.o>A.i"]])
def test_cycle_fails_the_order_and_is_found(build, edges):
    graph = build({"A": "x", "B": "x", "C": "x"}, edges)
    with pytest.raises(WorkflowValidationError) as err:
        graph.topological_order()
    assert str(err.value) == "Workflow contains a directed cycle"
    (issue,) = err.value.issues
    assert (issue.code, issue.node_id, issue.edge_id) == (ValidationCode.CYCLE, None, None)
    assert graph._has_cycle(list(graph.edges)) is True
    assert graph._has_cycle([]) is False


def test_has_cycle_judges_only_the_given_edges(build, edge):
    graph = build({"A": "x", "B": "x"}, ["A.o>B.i", "B.o>A.i"])
    assert graph._has_cycle([edge("A.o>B.i")]) is False
    assert graph._has_cycle([edge("B.o>ghost.i"), edge("ghost.o>B.i")]) is False


def test_long_chain_and_fan_out_are_ordered_without_native_recursion(build):
    count = 100_000
    chain = WorkflowGraph([NodeInstance(f"n{i}", "x") for i in range(count)],
                          [WorkflowEdge(f"n{i}", "o", f"n{i + 1}", "i") for i in range(count - 1)])
    assert chain.topological_order()[-1] == f"n{count - 1}"
    assert chain._has_cycle(list(chain.edges)) is False
    closing = list(chain.edges) + [WorkflowEdge(f"n{count - 1}", "o", "n0", "i")]
    assert chain._has_cycle(closing) is True
    fan = WorkflowGraph([NodeInstance(f"n{i}", "x") for i in range(count)],
                        [WorkflowEdge("n0", "o", f"n{i}", "i") for i in range(1, count)])
    assert fan.topological_order()[:3] == ("n0", "n1", "n2")


def test_renamed_node_moves_to_the_end_of_the_order():
    graph = WorkflowGraph([NodeInstance("a", "x"), NodeInstance("b", "x")])
    graph.rename_node("a", "z")
    assert graph.topological_order() == ("b", "z")


def test_graph_in_a_reference_cycle_is_collected():
    import gc
    import weakref

    graph = WorkflowGraph([NodeInstance("a", "x")])
    graph.nodes[0].subworkflow = graph
    graph.nodes[0].parameters["run"] = graph.executor(None)
    ref = weakref.ref(graph)
    del graph
    gc.collect()
    assert ref() is None


def test_require_node_looks_up_through_get_node(build):
    class Aliased(WorkflowGraph):
        def get_node(self, node_id):
            return super().get_node({"alias": "a"}.get(node_id, node_id))

    graph = Aliased([NodeInstance("a", "x")])
    assert graph.require_node("alias") is graph.get_node("a")
    graph.get_node = lambda node_id: None
    with pytest.raises(KeyError) as err:
        graph.require_node("a")
    assert err.value.args == ("Unknown workflow node 'a'",)


def test_remove_node_that_fails_while_reading_changes_nothing(build, edge):
    graph = build({"a": "x", "b": "x"})
    graph._edges[:] = [edge("a.o>b.i"), ("not", "an", "edge")]
    with pytest.raises(AttributeError):
        graph.remove_node("b")
    assert [n.id for n in graph.nodes] == ["a", "b"] and len(graph.edges) == 2


@pytest.mark.parametrize("collection, value", [("_nodes", []), ("_inputs", None), ("_outputs", 5)])
def test_a_replaced_collection_that_is_no_dict_is_a_type_error(build, registry, collection, value):
    graph = build({"a": "source"})
    setattr(graph, collection, value)
    text = f"WorkflowGraph.{collection} must be a dict, not {type(value).__name__}"
    with pytest.raises(TypeError) as err:
        graph.sync_boundary_nodes(registry)
    assert str(err.value) == text
    if collection != "_outputs":
        with pytest.raises(TypeError) as err:
            graph.validate(registry)
        assert str(err.value) == text


def test_construction_adds_nodes_through_add_node():
    class Counting(WorkflowGraph):
        added = []

        def add_node(self, node):
            self.added.append(node.id)
            super().add_node(node)

    graph = Counting([NodeInstance("a", "x"), NodeInstance("b", "x")])
    assert Counting.added == ["a", "b"] and [n.id for n in graph.nodes] == ["a", "b"]


def test_lists_emptied_by_host_code_while_read_are_read_as_given(types):
    """A list that host code empties while the graph reads it is read as it was given, without a crash."""
    targets = []

    class Clearing(type(types.INTEGER)):
        def is_compatible_with(self, target):
            targets.clear()
            return True

    targets += [Clearing("c", "C", int)] + [types.INTEGER] * 100
    assert WorkflowGraph._common_source_type(targets, types.ANY).id == "c"

    edges = []

    class ClearingEdge:
        source_port, target_node, target_port = "o", "b", "i"

        @property
        def source_node(self):
            edges.clear()
            return "a"

    edges += [ClearingEdge()] + [WorkflowEdge("b", "o", "a", "i")] * 100
    assert WorkflowGraph([NodeInstance("a", "x"), NodeInstance("b", "x")])._has_cycle(edges) is True
