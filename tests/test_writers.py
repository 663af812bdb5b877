"""Mesh writer nodes: definitions, the destination check and the three libraries."""
import errno
import logging
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import dravix
import meshio
from corvane.adapters import readers, writers
from corvane.adapters.gorvid import STRING
from corvane.application.arvelle import PortDefinition, PortDirection
from corvane.domain.lomberd import MeshDocument
from Vespane.IO import IOFactory
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkIOLegacy import vtkUnstructuredGridReader
from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader

LOGGER_NAME = "corvane.adapters.writers"
WRITERS = [
    (writers._write_vespane, "Vespane", "part.vtu"),
    (writers._write_meshio, "meshio", "part.vtk"),
    (writers._write_dravix, "Dravix", "part.dvx"),
]
DRAVIX_MISSING = "Dravix is not installed; install Corvane with the 'dravix' extra"
BRIDGE_MISSING = "This Vespane installation has no Dravix bridge; install Corvane with the 'dravix' extra"


@pytest.fixture
def document():
    mesh = Mesh()
    mesh.SetNodes(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]))
    mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(np.array([[0, 1, 2, 3]]))
    mesh.nodeFields["height"] = np.array([0.0, 0.0, 0.0, 1.0])
    return MeshDocument(mesh=mesh)


@pytest.fixture
def caplog_debug(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def records(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER_NAME]


def test_module_contents():
    assert writers.__doc__ == "Workflow nodes that write Corvane domain objects to external files."
    assert writers.LOGGER is logging.getLogger(LOGGER_NAME)
    assert issubclass(writers.MeshWriteError, RuntimeError)
    assert writers.MeshWriteError.__doc__ == "Raised when a mesh document cannot be written by a writer adapter."
    assert writers.LOMBERD is readers.LOMBERD and writers.STRING is STRING and writers.MeshDocument is MeshDocument
    assert not hasattr(writers, "AVAILABLE_NODES")
    names = [n for n in vars(writers) if n in {
        "LOGGER", "MeshWriteError", "_validate_destination", "_write_vespane", "_write_meshio", "_write_dravix",
        "WRITE_VESPANE", "WRITE_MESHIO", "WRITE_DRAVIX"}]
    assert names == ["LOGGER", "MeshWriteError", "_validate_destination", "_write_vespane", "_write_meshio",
                     "_write_dravix", "WRITE_VESPANE", "WRITE_MESHIO", "WRITE_DRAVIX"]
    assert writers._validate_destination.__doc__ == "Return a usable destination or raise a writer-specific error."


@pytest.mark.parametrize(
    "constant, id_, label, icon, description, executor, doc",
    [
        ("WRITE_VESPANE", "write-vespane", "Write Mesh (Vespane)", "mdi-file-export-outline",
         "Writes the canonical mesh document to a filename selected by extension.", "_write_vespane",
         "Write a mesh document using Vespane's extension-aware universal writer."),
        ("WRITE_MESHIO", "write-meshio", "Write Mesh (MeshIO)", "mdi-file-swap-outline",
         "Writes the canonical mesh document with meshio through Vespane's bridge.", "_write_meshio",
         "Convert a Vespane mesh through its meshio bridge and write it with meshio."),
        ("WRITE_DRAVIX", "write-dravix", "Write Mesh (Dravix)", "mdi-file-swap-outline",
         "Writes the canonical mesh document with the optional Dravix adapter.", "_write_dravix",
         "Convert a Vespane mesh and write it with the optional Dravix adapter."),
    ],
)
def test_definitions(constant, id_, label, icon, description, executor, doc):
    definition = getattr(writers, constant)
    assert (definition.id, definition.label, definition.icon, definition.description) == (
        id_, label, icon, description)
    assert definition.executor is getattr(writers, executor)
    assert definition.executor.__doc__ == doc
    assert definition.ports == (
        PortDefinition("filename", PortDirection.INPUT, STRING, "Filename"),
        PortDefinition("mesh", PortDirection.INPUT, readers.LOMBERD, "Mesh"),
    )
    assert (definition.parameters, definition.presentation, definition.color) == ((), "standard", None)


@pytest.mark.parametrize(
    "filename, text",
    [
        ("", "Mesh filename must not be empty"),
        (".", "Mesh filename must not be empty"),
        ("/", "Mesh filename must not be empty"),
        ("out/", "Mesh filename has no extension; Vespane cannot select a writer: out"),
        ("out", "Mesh filename has no extension; Vespane cannot select a writer: out"),
        (".vtu", "Mesh filename has no extension; Vespane cannot select a writer: .vtu"),
        ("sub//./.hidden", "Mesh filename has no extension; Vespane cannot select a writer: sub/.hidden"),
        ("missing/part.vtu", "Mesh output directory does not exist or is not a directory: missing"),
        ("plain.txt/part.vtu", "Mesh output directory does not exist or is not a directory: plain.txt"),
    ],
)
def test_destination_refusals(tmp_path, monkeypatch, filename, text):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain.txt").write_text("x")
    with pytest.raises(writers.MeshWriteError) as info:
        writers._validate_destination({"filename": filename}, "Vespane")
    assert str(info.value) == text
    assert info.value.__cause__ is None


@pytest.mark.parametrize("filename", ["part.vtu", "part.", "existing.vtu", "a.tar.gz"])
def test_destination_accepted_as_given(tmp_path, monkeypatch, filename):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "existing.vtu").write_text("x")
    assert writers._validate_destination({"filename": filename}, "meshio") == Path(filename)


def test_destination_expands_home_and_writes_nothing(tmp_path, monkeypatch, caplog_debug):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert writers._validate_destination({"filename": "~/part.vtu"}, "Dravix") == tmp_path / "part.vtu"
    assert records(caplog_debug) == [] and list(tmp_path.iterdir()) == []


def test_destination_input_errors_pass_unchanged():
    with pytest.raises(KeyError) as info:
        writers._validate_destination({}, "Vespane")
    assert info.value.args == ("filename",)
    with pytest.raises(TypeError):
        writers._validate_destination({"filename": 3}, "Vespane")


@pytest.mark.parametrize("writer, name, _filename", WRITERS)
def test_writers_use_the_module_destination_check(monkeypatch, writer, name, _filename):
    # The check is looked up on the module when a writer runs, so a replacement is honoured.
    def refuse(inputs, writer_name):
        raise LookupError(f"checked {inputs['filename']} for {writer_name}")

    monkeypatch.setattr(writers, "_validate_destination", refuse)
    with pytest.raises(LookupError, match=f"^checked x for {name}$"):
        writer({"filename": "x"}, {})


@pytest.mark.parametrize("writer, name, filename", WRITERS)
def test_bad_destination_reported_before_missing_mesh(tmp_path, monkeypatch, writer, name, filename):
    monkeypatch.setitem(sys.modules, "dravix", None)
    with pytest.raises(writers.MeshWriteError) as info:
        writer({"filename": str(tmp_path / "part")}, {})
    assert str(info.value) == f"Mesh filename has no extension; {name} cannot select a writer: {tmp_path / 'part'}"
    with pytest.raises(KeyError) as info:
        writer({"filename": str(tmp_path / filename)}, {})
    assert info.value.args == ("mesh",)


@pytest.mark.parametrize("writer, name, filename", WRITERS)
def test_writes_and_logs(tmp_path, monkeypatch, caplog_debug, document, writer, name, filename):
    monkeypatch.chdir(tmp_path)
    first = writer({"filename": filename, "mesh": document}, {"ignored": 1})
    second = writer({"filename": filename, "mesh": document}, {})
    assert first == {} and first is not second
    reader = {"Vespane": readers._load_vespane, "meshio": readers._load_meshio, "Dravix": readers._load_dravix}[name]
    back = reader({"path": filename}, {})["mesh"].mesh
    assert (back.GetNumberOfNodes(), back.GetNumberOfElements()) == (4, 1)
    np.testing.assert_array_equal(back.nodeFields["height"], [0.0, 0.0, 0.0, 1.0])
    logged = records(caplog_debug)[:3 if name == "Vespane" else 2]
    expected = [("INFO", f"Writing mesh document with {name}: %s", (Path(filename),)),
                ("INFO", f"{name} wrote mesh document to %s", (tmp_path / filename,))]
    if name == "Vespane":
        expected.insert(0, ("DEBUG", "Initialising Vespane writers for %s", (Path(filename),)))
    assert logged == expected


@pytest.mark.parametrize("filename, reader", [
    ("cloud.vtk", vtkUnstructuredGridReader), ("cloud.vtu", vtkXMLUnstructuredGridReader)])
def test_meshio_writes_a_point_cloud(tmp_path, filename, reader):
    """A mesh of points only, as "csv-to-mesh" makes it, with an element field name left on it."""
    mesh = Mesh()
    mesh.SetNodes(np.array([[0.0, 1.0, 2.0], [3.0, 4.0, 5.0], [6.0, 7.0, 8.0]]), generateOriginalIDs=True)
    mesh.nodeFields["temperature"] = np.array([1.0, 2.0, 3.0])
    mesh.elemFields["cell"] = np.zeros(0)
    assert writers._write_meshio({"filename": str(tmp_path / filename), "mesh": MeshDocument(mesh=mesh)}, {}) == {}
    file = reader()
    file.SetFileName(str(tmp_path / filename))
    file.Update()
    grid = file.GetOutput()
    assert (grid.GetNumberOfPoints(), grid.GetNumberOfCells()) == (3, 0)
    np.testing.assert_array_equal(vtk_to_numpy(grid.GetPoints().GetData()), mesh.nodes)
    np.testing.assert_array_equal(vtk_to_numpy(grid.GetPointData().GetArray("temperature")), [1.0, 2.0, 3.0])


def test_completion_record_shows_the_resolved_path(tmp_path, monkeypatch, caplog_debug, document):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    writers._write_vespane({"filename": "~/link/part.vtu", "mesh": document}, {})
    assert records(caplog_debug)[-1] == (
        "INFO", "Vespane wrote mesh document to %s", (tmp_path / "real" / "part.vtu",))
    assert records(caplog_debug)[1][2] == (tmp_path / "link" / "part.vtu",)


def failure(writer, filename, mesh):
    with pytest.raises(writers.MeshWriteError) as info:
        writer({"filename": str(filename), "mesh": mesh}, {})
    return info.value


@pytest.mark.parametrize(
    "writer, name, filename",
    [(writers._write_vespane, "Vespane", "part.xyz"), (writers._write_meshio, "meshio", "part.xyz"),
     (writers._write_dravix, "Dravix", "part.vtu")],
)
def test_library_failure_is_wrapped_and_logged(tmp_path, caplog_debug, document, writer, name, filename):
    error = failure(writer, tmp_path / filename, document)
    cause = error.__cause__
    assert isinstance(cause, Exception) and error.__context__ is cause
    assert str(error) == f"{name} could not write '{tmp_path / filename}': {cause}"
    errors = [r for r in caplog_debug.records if r.name == LOGGER_NAME and r.levelname == "ERROR"]
    assert [(r.msg, r.args) for r in errors] == [(f"{name} failed while writing %s", (tmp_path / filename,))]
    assert errors[0].exc_info[1] is cause
    assert list(tmp_path.iterdir()) == []


def test_vespane_writer_error_texts(tmp_path, document):
    error = failure(writers._write_vespane, tmp_path / "part.xyz", document)
    assert str(error) == f"Vespane could not write '{tmp_path / 'part.xyz'}': No Vespane writer for extension '.xyz'"
    error = failure(writers._write_vespane, tmp_path / "part.vtu", object())
    assert str(error) == f"Vespane could not write '{tmp_path / 'part.vtu'}': 'object' object has no attribute 'mesh'"
    assert type(error.__cause__) is AttributeError


@pytest.mark.parametrize(
    "writer, blocked, name",
    [(writers._write_vespane, "Vespane.IO.UniversalWriter", "Vespane"),
     (writers._write_meshio, "meshio", "meshio"),
     (writers._write_meshio, "Vespane.Bridges.MeshIOBridge", "meshio")],
)
def test_missing_library_is_a_write_failure(tmp_path, monkeypatch, caplog_debug, document, writer, blocked, name):
    monkeypatch.setitem(sys.modules, blocked, None)
    error = failure(writer, tmp_path / "part.vtu", document)
    assert str(error) == f"{name} could not write '{tmp_path / 'part.vtu'}': import of {blocked} halted; None in sys.modules"
    assert records(caplog_debug)[-1][:2] == ("ERROR", f"{name} failed while writing %s")


@pytest.mark.parametrize(
    "blocked, text", [("dravix", DRAVIX_MISSING), ("Vespane.Bridges.DravixBridge", BRIDGE_MISSING)])
def test_dravix_pieces_missing(tmp_path, monkeypatch, caplog_debug, document, blocked, text):
    monkeypatch.setitem(sys.modules, blocked, None)
    error = failure(writers._write_dravix, tmp_path / "part.dvx", document)
    assert str(error) == text and isinstance(error.__cause__, ImportError)
    assert records(caplog_debug) == []
    with pytest.raises(writers.MeshWriteError) as info:
        writers._write_dravix({"filename": "", "mesh": document}, {})
    assert str(info.value) == "Mesh filename must not be empty"


def test_resolve_errors_pass_unwrapped(tmp_path, monkeypatch, document):
    def broken(self, strict=False):
        raise OSError("cannot resolve")

    monkeypatch.setattr(Path, "resolve", broken)
    with pytest.raises(OSError, match="^cannot resolve$"):
        writers._write_vespane({"filename": str(tmp_path / "part.vtu"), "mesh": document}, {})
    assert (tmp_path / "part.vtu").is_file()


def test_dravix_writer_hands_a_path_value_of_the_destinations_name(tmp_path, monkeypatch, document):
    seen = []

    def write(destination, data):
        seen.append((destination, data))
        destination.write_bytes(b"written")

    monkeypatch.setattr(dravix, "write", write)
    writers._write_dravix({"filename": str(tmp_path / "part.dvx"), "mesh": document}, {})
    assert isinstance(seen[0][0], Path) and seen[0][0].name == "part.dvx"
    assert isinstance(seen[0][1], dravix.MeshData)
    assert [(p.name, p.read_bytes()) for p in tmp_path.iterdir()] == [("part.dvx", b"written")]


def test_existing_file_is_replaced(tmp_path, document):
    target = tmp_path / "part.vtu"
    target.write_text("old")
    writers._write_vespane({"filename": str(target), "mesh": document}, {})
    reader = IOFactory.CreateReader(".vtu")
    reader.SetFileName(os.fspath(target))
    assert reader.Read().GetNumberOfNodes() == 4


def fields_of_one_name(mesh):
    mesh.nodeFields.update({1: np.zeros(4), "1": np.ones(4)})


def node_tag_past_the_end(mesh):
    mesh.nodesTags.CreateTag("far").SetIds([2, 35])


def element_tag_past_the_end(mesh):
    mesh.elements[ED.ElementType.Tetrahedron_4].tags.CreateTag("far").SetIds([0, 1])


def tag_of_a_lone_surrogate(mesh):
    mesh.AddElementsToTag([0], "lone \udcff")


def nodes_of_five_coordinates(mesh):
    mesh.SetNodes(np.hstack([mesh.nodes, mesh.nodes[:, :2]]))


VESPANE, _, DRAVIX = WRITERS


@pytest.mark.parametrize("writer, name, filename, spoil, detail", [
    (*VESPANE, fields_of_one_name,
     "node field 1 and node field '1' would both be written as the array '1', which VTU files cannot tell apart"),
    (*DRAVIX, fields_of_one_name,
     "Dravix point data 1 and '1' have one name, '1', which Dravix files cannot tell apart"),
    (*VESPANE, node_tag_past_the_end,
     "node tag 'far' holds the node id 35, which is out of range for 4 nodes"),
    (*VESPANE, element_tag_past_the_end,
     "element tag 'far' holds the Tetrahedron_4 element id 1, which is out of range for 1 Tetrahedron_4 elements"),
    (*DRAVIX, element_tag_past_the_end,
     "Dravix cell tag 'far' refers to an index outside 0..0"),
    (*DRAVIX, nodes_of_five_coordinates, "Dravix points must have 1, 2 or 3 coordinates, got 5"),
    (*VESPANE, tag_of_a_lone_surrogate,
     "element tag 'lone \\udcff' has a name that UTF-8 cannot encode"),
])
def test_what_a_file_cannot_hold_as_the_mesh_has_it_is_refused_before_writing(tmp_path, document, writer, name,
                                                                               filename, spoil, detail):
    target = tmp_path / filename
    target.write_text("old")
    spoil(document.mesh)
    assert str(failure(writer, target, document)) == f"{name} could not write '{target}': {detail}"
    assert target.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == [filename]


@pytest.mark.parametrize("writer, filename", [
    (writers._write_vespane, "part.vtu"), (writers._write_dravix, "part.dvx")])
def test_fields_the_files_do_not_hold_are_left_out(tmp_path, document, writer, filename):
    """As text and object fields are: complex, date and time fields and 0-d fields."""
    kept = list(document.mesh.nodeFields)
    document.mesh.nodeFields.update({
        "wave": np.ones(4) * 1j, "when": np.arange(4).astype("datetime64[s]"),
        "lasted": np.arange(4).astype("timedelta64[s]"), "scale": np.array(2.0), "label": np.array(list("abcd"))})
    writer({"filename": str(tmp_path / filename), "mesh": document}, {})
    reader = readers._load_vespane if filename.endswith(".vtu") else readers._load_dravix
    assert list(reader({"path": str(tmp_path / filename)}, {})["mesh"].mesh.nodeFields) == kept


# ---- files that cannot grow -----------------------------------------------------------------------

# Random coordinates, which no compression shrinks much: every format's file outgrows 64 KiB.
GROWING_WRITE = """
import resource, sys
import numpy as np
from corvane.adapters import writers
from corvane.domain.lomberd import MeshDocument
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

target, limit = sys.argv[1], int(sys.argv[2])
mesh = Mesh()
mesh.SetNodes(np.random.default_rng(0).random((20000, 3)))
mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(np.arange(20000).reshape(-1, 4))
if limit:
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    writers._write_meshio({"filename": target, "mesh": MeshDocument(mesh=mesh)}, {})
except writers.MeshWriteError as error:
    print(error)
"""
SMALL = 64 * 1024


def errno_text(number):
    return f"[Errno {number}] {os.strerror(number)}"


@pytest.fixture
def full_disk(tmp_path):
    """A folder on a file system of 64 KiB (a tmpfs, which only the superuser may mount)."""
    folder = tmp_path / "disk"
    folder.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system takes the superuser")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SMALL}", "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def test_a_full_disk_is_no_limit_of_the_meshio_format(full_disk, caplog):
    """meshio's writer meets the full disk: the file system's error is reported, not what the format holds."""
    mesh = Mesh()
    mesh.SetNodes(np.arange(6000.0).reshape(2000, 3))
    mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(np.arange(2000).reshape(500, 4))
    (full_disk / "part.inp").write_text("a good file\n")
    with caplog.at_level(logging.CRITICAL):
        error = failure(writers._write_meshio, full_disk / "part.inp", MeshDocument(mesh=mesh))
    assert str(error) == f"meshio could not write '{full_disk / 'part.inp'}': [Errno 28] No space left on device"
    assert isinstance(error.__cause__, OSError) and error.__cause__.errno == errno.ENOSPC
    assert [(p.name, p.read_text()) for p in full_disk.iterdir()] == [("part.inp", "a good file\n")]


# The formats meshio writes through h5py, and Exodus, which netCDF writes through HDF5 and whose failure
# netCDF reports without its cause (but for a file it cannot create at all, which it reports as "Permission
# denied"); .h5m's writer fails on element fields whatever the room. `room`: a file size limit in bytes, "small
# disk" (the 64 KiB file system) or "full disk" (that file system with no room left).
EXODUS_UNCREATED = "meshio's .exo files (exodus) could not be written: netCDF could not create the file and reports " \
                   "\"Permission denied\": "


@pytest.mark.parametrize("name, companions, room, cause", [
    ("m.xdmf", ["m.h5"], SMALL, errno_text(errno.EFBIG)),
    ("m.xdmf", ["m.h5"], "small disk", errno_text(errno.ENOSPC)),
    ("m.med", [], SMALL, errno_text(errno.EFBIG)),
    ("m.hmf", [], SMALL, errno_text(errno.EFBIG)),
    ("m.cgns", [], SMALL, errno_text(errno.EFBIG)),
    ("m.h5m", [], SMALL, "meshio's .h5m files cannot hold element fields ('corvane_element_id'): "
                         f"meshio {meshio.__version__}'s writer fails on them"),
    ("m.e", [], SMALL, "meshio's .e files (exodus) could not be written for this mesh (Tetrahedron_4 elements, "
                       f"nodes of 3 coordinates): meshio {meshio.__version__}'s writer failed with RuntimeError: "
                       "NetCDF: HDF error"),
    ("m.exo", [], 1, EXODUS_UNCREATED + "a file size limit of 1 byte is in force"),
    ("m.exo", [], "full disk", EXODUS_UNCREATED + "the disk has no room left"),
], ids=["xdmf-size-limit", "xdmf-small-disk", "med", "hmf", "cgns", "h5m", "exodus", "exodus-limit-of-1-byte",
        "exodus-full-disk"])
def test_write_meshio_refuses_an_hdf5_file_that_cannot_grow_and_lives_on(request, tmp_path, name, companions,
                                                                         room, cause):
    """HDF5 crashes the process after a dataset it closes cannot be written, and meshio's writers leave
    every closing to HDF5. Run in a child process, which such a crash ends without ending the tests. The
    refusal names the destination, never the hidden entry it was written as."""
    folder = tmp_path if isinstance(room, int) else request.getfixturevalue("full_disk")
    old = {file: f"old {file}".encode() for file in [name, *companions]}
    for file, content in old.items():
        (folder / file).write_bytes(content)
    if room == "full disk":
        fill(folder / "filling")
        old["filling"] = (folder / "filling").read_bytes()
    run = subprocess.run([sys.executable, "-c", GROWING_WRITE, str(folder / name), str(room if isinstance(room, int)
                                                                                       else 0)],
                         capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stdout) == (0, f"meshio could not write '{folder / name}': {cause}\n"), run.stderr
    assert {path.name: path.read_bytes() for path in folder.iterdir()} == old


def fill(path):
    """Writes `path` until its file system has no room left."""
    with open(path, "wb", buffering=0) as stream:
        try:
            while True:
                stream.write(b"\0" * 4096)
        except OSError as error:
            assert error.errno == errno.ENOSPC
