"""The table-to-mesh node: definition, positions, shared node fields and the errors it lets pass."""
import logging
import subprocess
import sys

import numpy as np
import pytest

from corvane.adapters import kelmish, readers
from corvane.adapters.gorvid import LIST_STR
from corvane.application.arvelle import PortDefinition, PortDirection
from corvane.domain.lomberd import MeshDocument
from Vespane.MeshContainers.Mesh import Mesh


@pytest.fixture
def table():
    return {"x": np.array([0.0, 1.0, 2.0]), "y": np.array([5.0, 6.0, 7.0]), "z": np.array([-1.0, -2.0, -3.0]),
            "t": np.array([10, 20, 30])}


def run(table, names):
    return kelmish.create_mesh_from_table({"table": table, "value": names}, {"ignored": "x"})


def test_module_contents():
    assert kelmish.LOGGER is logging.getLogger("corvane.adapters.kelmish")
    assert kelmish.Mesh is Mesh and kelmish.MeshDocument is MeshDocument
    assert kelmish.LOMBERD is readers.LOMBERD and kelmish.TABLE_DOCUMENT is readers.TABLE_DOCUMENT
    assert kelmish.LIST_STR is LIST_STR
    assert not hasattr(kelmish, "AVAILABLE_NODES")
    definition = kelmish.CSV_TO_MESH
    assert (definition.id, definition.label, definition.icon, definition.description) == (
        "csv-to-mesh", "Table to Mesh", "mdi-table-merge-cells", "Create a mesh from a table.")
    assert definition.executor is kelmish.create_mesh_from_table
    assert definition.ports == (
        PortDefinition("table", PortDirection.INPUT, readers.TABLE_DOCUMENT, "Table"),
        PortDefinition("value", PortDirection.INPUT, LIST_STR, "Coordinates Names"),
        PortDefinition("mesh", PortDirection.OUTPUT, readers.LOMBERD, "Mesh"),
    )
    assert (definition.parameters, definition.presentation, definition.color) == ((), "standard", None)


def test_three_columns_make_a_point_mesh_sharing_the_columns(table):
    result = run(table, ["x", "y", "z"])
    assert list(result) == ["mesh"] and isinstance(result["mesh"], MeshDocument)
    mesh = result["mesh"].mesh
    np.testing.assert_array_equal(mesh.nodes, [[0.0, 5.0, -1.0], [1.0, 6.0, -2.0], [2.0, 7.0, -3.0]])
    assert mesh.GetNumberOfElements() == 0
    assert list(mesh.nodeFields) == ["x", "y", "z", "corvane_node_id"]
    assert all(mesh.nodeFields[name] is table[name] for name in "xyz")
    assert mesh.nodeFields["corvane_node_id"].tolist() == [0, 1, 2]
    assert mesh.originalIDNodes.tolist() == [0, 1, 2]
    assert mesh.elemFields["corvane_element_id"].shape == (0,)
    mesh.nodeFields["x"][0] = 42.0
    assert table["x"][0] == 42.0


@pytest.mark.parametrize(
    "names, positions, fields",
    [
        (["y", "x"], [[5.0, 0.0], [6.0, 1.0], [7.0, 2.0]], ["y", "x"]),
        (["t"], [[10.0], [20.0], [30.0]], ["t"]),
        (["x", "x"], [[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]], ["x"]),
    ],
)
def test_column_order_and_count(table, names, positions, fields):
    mesh = run(table, names)["mesh"].mesh
    np.testing.assert_array_equal(mesh.nodes, positions)
    assert list(mesh.nodeFields) == fields + ["corvane_node_id"]


@pytest.mark.parametrize(
    "columns",
    [
        [np.arange(12.0)[::3], np.arange(4.0, 8.0)],
        [np.arange(4.0), np.arange(4).astype(np.int32)],
        [np.arange(4.0), np.arange(4.0).astype(">f8")],
        [np.arange(4.0), np.arange(4.0, dtype=np.float32)],
        [np.zeros(0), np.zeros(0)],
    ],
    ids=["strided", "mixed-int", "big-endian", "float32", "empty"],
)
def test_positions_match_the_transposed_stack(columns):
    table = {str(index): column for index, column in enumerate(columns)}
    mesh = run(table, list(table))["mesh"].mesh
    expected = np.vstack(tuple(column.flatten() for column in columns)).T
    assert type(mesh.nodes) is np.ndarray and mesh.nodes.dtype == np.float64 and mesh.nodes.shape == expected.shape
    np.testing.assert_array_equal(mesh.nodes, expected)
    assert all(mesh.nodeFields[name] is column for name, column in table.items())


def test_columns_are_flattened_for_the_positions_only():
    column = np.array([[1.0], [2.0]])
    table = {"a": column, "b": np.array([3.0, 4.0])}
    mesh = run(table, ["a", "b"])["mesh"].mesh
    np.testing.assert_array_equal(mesh.nodes, [[1.0, 3.0], [2.0, 4.0]])
    assert mesh.nodeFields["a"] is column


def test_hands_the_stacked_positions_to_the_mesh(table, monkeypatch):
    seen = []

    class Recording(Mesh):
        def SetNodes(self, positions, generateOriginalIDs=False):
            seen.append((positions, generateOriginalIDs))
            super().SetNodes(positions, generateOriginalIDs=generateOriginalIDs)

    monkeypatch.setattr(kelmish, "Mesh", Recording)
    mesh = run(table, ["x", "t"])["mesh"].mesh
    assert type(mesh) is Recording
    positions, generate = seen[0]
    assert generate is True and positions.shape == (3, 2) and positions.dtype == np.float64


def test_errors_pass_unchanged(table):
    with pytest.raises(KeyError) as info:
        run(table, ["x", "w"])
    assert info.value.args == ("w",)
    with pytest.raises(AttributeError) as info:
        run({"a": [1.0, 2.0]}, ["a"])
    assert str(info.value) == "'list' object has no attribute 'flatten'"
    uneven = {"a": np.zeros(2), "b": np.zeros(3)}
    with pytest.raises(ValueError) as info:
        run(uneven, ["a", "b"])
    with pytest.raises(ValueError) as expected:
        np.vstack((uneven["a"], uneven["b"]))
    assert str(info.value) == str(expected.value)
    with pytest.raises(KeyError) as info:
        kelmish.create_mesh_from_table({"table": table}, {})
    assert info.value.args == ("value",)


@pytest.mark.parametrize("csv, names, error, text", [
    ("x,y\n", ["x", "y"], TypeError, "column 'x' cannot give node positions: the table has no data rows"),
    ("x,name\n1,a\n2,b\n", ["x", "name"], TypeError,
     "column 'name' cannot give node positions: it holds values of type object, not numbers"),
    ("x,y\n1,2\n", [], ValueError, "no column names were given for the node positions"),
])
def test_tables_that_give_no_positions_are_refused_naming_the_column(tmp_path, csv, names, error, text):
    path = tmp_path / "table.csv"
    path.write_text(csv)
    table = readers.load_csv({"path": str(path)}, {})["table"]
    with pytest.raises(error) as info:
        run(table, names)
    assert str(info.value) == text


def test_id_column_of_the_wrong_shape_is_refused_by_the_document():
    table = {"corvane_node_id": np.zeros((2, 2))}
    with pytest.raises(ValueError) as info:
        run(table, ["corvane_node_id"])
    assert str(info.value) == "MeshDocument node IDs do not match its Vespane mesh"


def test_missing_numpy_surfaces_as_import_error(table, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ModuleNotFoundError):
        run(table, ["x"])


def test_module_needs_vespane_mesh_to_load():
    code = (
        "import sys\n"
        "sys.modules['Vespane.MeshContainers.Mesh'] = None\n"
        "try:\n"
        "    import corvane.adapters.kelmish\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__, error.name)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "ModuleNotFoundError Vespane.MeshContainers.Mesh\n"


def test_table_to_mesh_workflow_writes_and_reads_back(tmp_path):
    from corvane.adapters import writers
    from corvane.application.arvelle import (
        NodeExecutionError, NodeRegistry, WorkflowEdge, WorkflowExecutor, WorkflowGraph)
    from corvane.resources import package_resource_path

    registry = NodeRegistry()
    for definition in (readers.LOAD_CSV, kelmish.CSV_TO_MESH, writers.WRITE_VESPANE, readers.LOAD_VESPANE):
        registry.register(definition)
    graph = WorkflowGraph()
    for node_id, definition in (("csv", readers.LOAD_CSV), ("mesh", kelmish.CSV_TO_MESH),
                                ("write", writers.WRITE_VESPANE)):
        graph.add_node(definition.create_instance(node_id))
    graph.add_edge(WorkflowEdge("csv", "table", "mesh", "table"), registry)
    graph.add_edge(WorkflowEdge("mesh", "mesh", "write", "mesh"), registry)
    target = tmp_path / "points.vtu"
    inputs = {"csv": {"path": str(package_resource_path("testdata") / "points.csv")},
              "mesh": {"value": ["x", "y", "z"]}, "write": {"filename": str(target)}}
    result = WorkflowExecutor(registry).run(graph, initial_inputs=inputs)
    assert result.execution_order == ("csv", "mesh", "write")
    built = result.node_outputs["mesh"]["mesh"].mesh
    assert built.GetNumberOfNodes() == 5 and result.node_outputs["write"] == {}

    reading = WorkflowGraph()
    reading.add_node(readers.LOAD_VESPANE.create_instance("read"))
    back = WorkflowExecutor(registry).run(reading, initial_inputs={"read": {"path": str(target)}})
    mesh = back.node_outputs["read"]["mesh"].mesh
    np.testing.assert_array_equal(mesh.nodes, built.nodes)
    assert list(mesh.nodeFields) == ["x", "y", "z", "corvane_node_id"]
    np.testing.assert_array_equal(mesh.nodeFields["x"], built.nodeFields["x"])

    with pytest.raises(NodeExecutionError) as info:
        WorkflowExecutor(registry).run(reading, initial_inputs={"read": {"path": str(tmp_path / "none.vtu")}})
    assert info.value.node_id == "read"
    assert f"Mesh file does not exist or is not a file: {tmp_path / 'none.vtu'}" in str(info.value)


@pytest.mark.parametrize("example, inputs, outputs", [
    ("read_meshes.json", {}, {"vespane_mesh": (27, 8), "meshio_mesh": (27, 8)}),
    ("table_to_mesh.json", {"filename": "points.vtu"}, {"mesh": (5, 0)}),
])
def test_example_workflows_read_the_test_data(tmp_path, monkeypatch, example, inputs, outputs):
    from pathlib import Path

    from corvane.adapters import gorvid, orvick, writers
    from corvane.application import cadrel
    from corvane.application.arvelle import NodeRegistry

    registry = NodeRegistry()
    for definition in gorvid.AVAILABLE_NODES + orvick.AVAILABLE_NODES + (
            readers.LOAD_VESPANE, readers.LOAD_MESHIO, readers.LOAD_CSV, writers.WRITE_VESPANE, kelmish.CSV_TO_MESH):
        registry.register(definition)
    monkeypatch.chdir(tmp_path)
    examples = Path(__file__).resolve().parents[1] / "examples"
    result = cadrel.load_workflow(examples / example, registry).execute(inputs, registry)
    assert {name: (d.mesh.GetNumberOfNodes(), d.mesh.GetNumberOfElements()) for name, d in result.items()} == outputs
    assert [p.name for p in tmp_path.iterdir()] == list(inputs.values())
