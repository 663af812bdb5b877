"""The transfer-fields node of corvane.adapters.jorvane."""
import numpy as np
import pytest
import scipy.sparse

from corvane.adapters import jorvane, quintar
from corvane.application.arvelle import PortDirection
from corvane.domain.lomberd import MeshDocument
from gmsh_meshes import GMSH, SOLID_GEO, run_gmsh
from mesh_builders import ET, document, mesh_of, quad_grid, snapshot
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshTools.MeshCreationTools import CreateCube
from Vespane.MeshTools.MeshFieldOperations import GetFieldTransferOp
from Vespane.MeshTools.MeshTools import GetElementsCenters

IN, OUT = PortDirection.INPUT, PortDirection.OUTPUT
ALL_OFF = {"transferNodeData": False, "transferElementData": False, "transferNodeTags": False,
           "transferElementTags": False}


def test_definition():
    definition = jorvane.TRANSFER_FIELDS_NODE
    assert jorvane.AVAILABLE_NODES == (definition,)
    assert (definition.id, definition.icon, definition.label, definition.description) == (
        "transfer-fields", "mdi-swap-horizontal-bold", "Transfer Fields",
        "Transfers nodal fields from one mesh onto another mesh.")
    assert [(p.name, p.direction, p.data_type, p.label, p.required) for p in definition.ports] == [
        ("source_data", IN, quintar.LOMBERD, "Source data", True), ("target", IN, quintar.LOMBERD, "Target", True),
        ("lomberd", OUT, quintar.LOMBERD, "Mesh document", True)]
    assert [(p.name, p.kind, p.label, p.default, p.port) for p in definition.parameters] == [
        ("transferNodeData", quintar.BOOLEAN, "Apply on node fields", True, False),
        ("transferElementData", quintar.BOOLEAN, "Apply on element fields", True, False),
        ("transferNodeTags", quintar.BOOLEAN, "Transfer Node Tags", False, False),
        ("transferElementTags", quintar.BOOLEAN, "Transfer Element Tags", False, False)]
    assert definition.executor is jorvane._transfer_fields and jorvane.np is np


@pytest.fixture
def source():
    """A 4 x 3 grid of unit quadrangles (5 x 4 nodes) with fields and tags of every kind."""
    mesh = quad_grid(5, 4)
    x, y = mesh.nodes[:, 0], mesh.nodes[:, 1]
    mesh.nodeFields.update({
        "linear": np.column_stack([x + 2 * y, 3 * x]), "label": np.where(x >= 2, 7, 3).astype(np.int32),
        "flag": x >= 2, "text": np.array(["a"] * 20), "corvane_node_id": np.arange(20) + 100})
    centres_x = np.tile(np.arange(4) + 0.5, 3)
    mesh.elemFields.update({"heat": centres_x * 10, "zone": (centres_x > 2).astype(np.int64),
                            "corvane_element_id": np.arange(12) + 500})
    mesh.nodesTags.CreateTag("left").SetIds(np.flatnonzero(x == 0))
    mesh.nodesTags.CreateTag("empty")
    mesh.elements[ET.Quadrangle_4].tags.CreateTag("right").SetIds(np.flatnonzero(centres_x > 3))
    return document(mesh)


@pytest.fixture
def target():
    """A finer grid of half-size quadrangles over the same square, shifted in."""
    mesh = quad_grid(9, 7, spacing=0.5)
    mesh.nodeFields["linear"] = np.zeros((63, 2))
    return document(mesh)


def run(source, target, params=None):
    result = jorvane._transfer_fields({"source_data": source, "target": target}, ALL_OFF if params is None else params)
    assert list(result) == ["lomberd"] and isinstance(result["lomberd"], MeshDocument)
    return result["lomberd"].mesh


def test_fields_and_tags_reach_the_target_and_ids_stay_the_target_s(source, target):
    before = snapshot(target.mesh), snapshot(source.mesh)
    out = run(source, target, {})
    tx, ty = target.mesh.nodes[:, 0], target.mesh.nodes[:, 1]
    assert np.allclose(out.nodeFields["linear"], np.column_stack([tx + 2 * ty, 3 * tx]))
    assert out.nodeFields["linear"].dtype == np.float64 and out.nodeFields["linear"].flags.c_contiguous
    assert out.nodeFields["corvane_node_id"].tolist() == list(range(63)) and "text" not in out.nodeFields
    assert out.elemFields["corvane_element_id"].tolist() == list(range(48))
    assert out.elemFields["heat"].shape == (48,) and out.elemFields["zone"].dtype == np.int64
    assert out.nodesTags["left"].GetIds().tolist() == np.flatnonzero(tx == 0).tolist()
    assert out.nodesTags["empty"].GetIds().tolist() == []
    right = out.elements[ET.Quadrangle_4].tags["right"].GetIds()
    centres = np.tile(np.arange(8) * 0.5 + 0.25, 6)
    assert right.tolist() == np.flatnonzero(centres > 3).tolist()
    assert (snapshot(target.mesh), snapshot(source.mesh)) == before


def test_integer_and_boolean_fields_are_rounded_before_the_cast(source, target):
    # Between the columns x = 1 and x = 2 the labels 3 and 7 interpolate to 3..7; a plain cast would truncate.
    out = run(source, target, {"transferElementData": False})
    tx = target.mesh.nodes[:, 0]
    expected = np.rint(np.clip(3 + 4 * (tx - 1), 3, 7)).astype(np.int32)
    assert out.nodeFields["label"].dtype == np.int32 and out.nodeFields["label"].tolist() == expected.tolist()
    assert out.nodeFields["label"][tx == 1.5].tolist() == [5] * 7
    assert out.nodeFields["flag"].dtype == bool
    assert out.nodeFields["flag"].tolist() == (np.clip(tx - 1, 0, 1) > 0.5).tolist()


def test_a_value_a_hair_below_an_integer_is_not_truncated(monkeypatch, source, target):
    op = scipy.sparse.csr_matrix(np.full((63, 20), 0.9999999 / 20))
    monkeypatch.setattr(jorvane, "GetFieldTransferOp", lambda *args, **kwargs: (op, None, None))
    source.mesh.nodeFields = {"ones": np.ones(20, dtype=np.int64), "halves": np.full(20, 0.5)}
    out = run(source, target, {**ALL_OFF, "transferNodeData": True})
    assert out.nodeFields["ones"].tolist() == [1] * 63
    assert np.allclose(out.nodeFields["halves"], 0.49999995)


def test_node_tag_threshold_and_element_tag_any_share(monkeypatch, source, target):
    weights = np.zeros((63, 20))
    weights[0, 0], weights[0, 1] = 0.9999999995, 0.0000000005
    weights[1, 0], weights[1, 1] = 0.9999999, 0.0000001
    element_weights = np.zeros((48, 12))
    element_weights[:, 0] = 1.0
    element_weights[5, 0], element_weights[5, 11] = 1 - 1e-12, 1e-12

    def fake(field, points, elementFilter=None):
        return (scipy.sparse.csr_matrix(element_weights if elementFilter is not None else weights), 0, 0)

    monkeypatch.setattr(jorvane, "GetFieldTransferOp", fake)
    source.mesh.nodesTags["left"].SetIds([0])
    out = run(source, target, {"transferNodeTags": True, "transferElementTags": True})
    assert out.nodesTags["left"].GetIds().tolist() == [0]
    assert out.elements[ET.Quadrangle_4].tags["right"].GetIds().tolist() == [5]


@pytest.mark.parametrize("params, calls", [
    (ALL_OFF, []),
    ({**ALL_OFF, "transferNodeData": True}, ["node"]),
    ({**ALL_OFF, "transferElementTags": True}, ["element"]),
    ({}, ["node", "element"]),
])
def test_operators_are_built_once_and_only_for_stages_switched_on(monkeypatch, source, target, params, calls):
    seen = []

    def counting(field, points, elementFilter=None):
        seen.append("node" if elementFilter is None else "element")
        return GetFieldTransferOp(field, points, elementFilter=elementFilter)

    monkeypatch.setattr(jorvane, "GetFieldTransferOp", counting)
    out = run(source, target, params)
    assert seen == calls
    if "transferElementTags" in params and not params.get("transferElementData"):
        assert "heat" not in out.elemFields
    if not calls:
        assert out.nodeFields["linear"] is target.mesh.nodeFields["linear"]
        assert out.nodesTags.keys() == [] and out.elements.GetTagsNames() == []


def test_library_calls_follow_the_algorithm_s_order(monkeypatch, source, target):
    calls = []
    for name in ("FEField", "GetFieldTransferOp", "ComputeDofNumbering", "GetElementsCenters", "ElementFilter"):
        def recorded(*args, _name=name, _call=getattr(jorvane, name), **kwargs):
            calls.append(_name)
            return _call(*args, **kwargs)
        monkeypatch.setattr(jorvane, name, recorded)
    run(source, target, {})
    assert calls == ["FEField", "GetFieldTransferOp", "ComputeDofNumbering", "FEField", "GetElementsCenters",
                     "ElementFilter", "GetFieldTransferOp"]


def test_definition_defaults_transfer_fields_only(source, target):
    out = run(source, target, dict(jorvane.TRANSFER_FIELDS_NODE.default_parameters))
    assert "heat" in out.elemFields and out.nodesTags.keys() == [] and out.elements.GetTagsNames() == []


def test_errors_pass_through(monkeypatch, source, target):
    source.mesh.nodeFields["bytes"] = np.array([b"a"] * 20)
    with pytest.raises(TypeError, match="no supported conversion"):
        run(source, target, {"transferNodeData": True})
    monkeypatch.setattr(jorvane, "GetFieldTransferOp", lambda *args, **kwargs: (1, 2))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        run(source, target, {"transferNodeTags": True})


@pytest.mark.parametrize("of_tetras", [False, True])
def test_transfer_between_unrelated_volume_meshes(of_tetras):
    source = CreateCube(dimensions=[6, 6, 6], origin=[0.0, 0.0, 0.0], spacing=[0.2, 0.2, 0.2], ofTetras=of_tetras)
    source.nodeFields["f"] = source.nodes @ [1.0, -2.0, 0.5]
    target = CreateCube(dimensions=[4, 5, 6], origin=[0.05, 0.1, 0.0], spacing=[0.17, 0.17, 0.17])
    out = run(document(source), document(target), {**ALL_OFF, "transferNodeData": True, "transferNodeTags": True})
    assert np.allclose(out.nodeFields["f"], target.nodes @ [1.0, -2.0, 0.5])
    # the boundary node tag of the source's face x = 0 reaches no target node (the target starts at 0.05)
    assert out.nodesTags["x0"].GetIds().tolist() == []


def test_a_target_beyond_the_source_takes_the_nearest_values(source):
    far = document(mesh_of([[10.0, 0.0], [-5.0, 3.0]], {ET.Bar_2: [[0, 1]]}))
    out = run(source, far, {})
    assert out.nodeFields["linear"].tolist() == [[4.0, 12.0], [6.0, 0.0]]
    assert out.elemFields["heat"].tolist() == [25.0]  # the bar's centre (2.5, 1.5) lies in that element


def test_a_quadratic_mesh_onto_itself_keeps_every_node_field_and_tag():
    # The middle node of a 3-node bar is its own: 5 there stays 5, and its tag stays on it.
    bar = mesh_of([[0.0, 0.0], [2.0, 0.0], [1.0, 0.0]], {ET.Bar_3: [[0, 1, 2]]})
    bar.nodeFields.update({"f": np.array([0.0, 0.0, 5.0]), "n": np.array([0, 0, 5], dtype=np.int32)})
    bar.nodesTags.CreateTag("middle").SetIds([2])
    out = run(document(bar), document(bar), {})
    assert out.nodeFields["f"].tolist() == [0, 0, 5] and out.nodeFields["n"].tolist() == [0, 0, 5]
    assert out.nodesTags["middle"].GetIds().tolist() == [2]


# Second-order gmsh meshes: tetrahedra in a box and in a sphere (curved: the middle nodes of its
# boundary lie on the sphere), hexahedra with 20 and 27 nodes, and a box of 10-node tetrahedra,
# 13-node pyramids, 15-node wedges and 20-node hexahedra.
GMSH_MESHES = {
    "tetrahedra": ('SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 2, 1, 0.5};\nMesh.CharacteristicLengthMax = 0.4;\n',
                   []),
    "sphere": ('SetFactory("OpenCASCADE");\nSphere(1) = {0, 0, 0, 1};\nMesh.CharacteristicLengthMax = 0.5;\n', []),
    "hexahedra20": ('SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 2, 1, 0.5};\nTransfinite Curve{:} = 3;\n'
                    'Transfinite Surface{:};\nRecombine Surface{:};\nTransfinite Volume{1};\n',
                    ["-string", "Mesh.SecondOrderIncomplete=1;"]),
    "hexahedra27": ('SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 2, 1, 0.5};\nTransfinite Curve{:} = 3;\n'
                    'Transfinite Surface{:};\nRecombine Surface{:};\nTransfinite Volume{1};\n', []),
    "solid": (SOLID_GEO, ["-string", "Mesh.SecondOrderIncomplete=1;"]),
}


@pytest.fixture(scope="module")
def gmsh_meshes(tmp_path_factory):
    """The second-order gmsh meshes above, read by "load-meshio"."""
    if GMSH is None:
        pytest.skip("gmsh is not installed")
    from corvane.adapters import readers

    folder = tmp_path_factory.mktemp("gmsh")
    meshes = {}
    for name, (geometry, options) in GMSH_MESHES.items():
        (folder / f"{name}.geo").write_text(geometry)
        run_gmsh(folder / f"{name}.geo", "-3", "-order", "2", *options, "-o", str(folder / f"{name}.msh"))
        meshes[name] = readers._load_meshio({"path": folder / f"{name}.msh"}, {})["mesh"].mesh
    return meshes


@pytest.mark.parametrize("name", list(GMSH_MESHES))
def test_a_second_order_gmsh_mesh_onto_itself_keeps_every_field_and_tag(gmsh_meshes, name):
    rng = np.random.default_rng(3)
    mesh = gmsh_meshes[name]
    nodes, elements = mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()
    assert {et.name[-3:] for et in mesh.elements} & {"_10", "_20", "_27"}
    mesh.nodeFields.update({"f": rng.normal(size=(nodes, 3)), "n": rng.integers(-9, 9, nodes)})
    mesh.elemFields.update({"g": rng.normal(size=elements)})
    mesh.nodesTags.CreateTag("some").SetIds(np.flatnonzero(rng.random(nodes) < 0.3))
    out = run(document(mesh), document(mesh), {})
    for name_, field in mesh.nodeFields.items():
        assert out.nodeFields[name_].tolist() == field.tolist(), name_
    # element fields: the volume elements keep theirs (the skin's elements take the volume's values)
    volume = np.concatenate([start + np.arange(c.GetNumberOfElements()) for et, c, start in mesh.elements.GetOffsets()
                             if ED.dimensionality[et] == 3])
    assert out.elemFields["g"][volume].tolist() == mesh.elemFields["g"][volume].tolist()
    assert out.nodesTags["some"].GetIds().tolist() == mesh.nodesTags["some"].GetIds().tolist()


@pytest.mark.parametrize("name", ["tetrahedra", "hexahedra20", "hexahedra27"])
def test_a_quadratic_field_leaves_a_straight_second_order_gmsh_mesh_exactly(gmsh_meshes, name):
    source = gmsh_meshes[name]
    x, y, z = source.nodes.T
    source.nodeFields["q"] = x * x - 2 * x * y + 3 * z * z + y - 0.5
    target = CreateCube(dimensions=[9, 5, 4], origin=[0.01, 0.02, 0.03], spacing=[0.245, 0.24, 0.145])
    out = run(document(source), document(target), {**ALL_OFF, "transferNodeData": True})
    X, Y, Z = target.nodes.T
    assert np.abs(out.nodeFields["q"] - (X * X - 2 * X * Y + 3 * Z * Z + Y - 0.5)).max() < 1e-9


def test_the_mesh_operations_example_runs_from_the_command_line(tmp_path):
    import pathlib
    import subprocess
    import sys

    from corvane.adapters import readers

    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "mesh_operations.json"
    written = tmp_path / "part.vtu"
    run = subprocess.run([sys.executable, "-m", "corvane", "run", str(example), "--input", f"filename={written}"],
                         capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith("Outputs:\n  mesh: <MeshDocument: Mesh: 125 nodes (dim 3), 32 elements [Hexahedron_8: 32]")
    part = readers.LOAD_VESPANE.executor({"path": str(written)}, {})["mesh"].mesh
    assert part.GetNumberOfElements() == 32 and {"lower", "part"} <= set(part.elements.GetTagsNames())
    centres = GetElementsCenters(part)
    # the created cube moved by (0.1, 0.1, 0); its lower half tagged and kept, given the packaged cube's fields
    assert np.allclose(part.nodes.min(axis=0), [0.1, 0.1, 0.0]) and (centres[:, 2] < 0.5).all()
    assert part.nodeFields["temperature"].shape == (125,) and part.elemFields["material"].shape == (32,)
