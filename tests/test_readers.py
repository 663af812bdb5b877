"""Mesh and CSV reader nodes: definitions, the shared source check, the three libraries, load-csv."""
import io
import logging
import os
import sys
import zipfile
from xml.etree import ElementTree

import numpy as np
import pytest

import dravix
from corvane.adapters import readers
from corvane.adapters.gorvid import STRING
from corvane.adapters.quintar import LOMBERD, TABLE_DOCUMENT
from corvane.application.arvelle import PortDefinition, PortDirection
from corvane.domain.lomberd import MeshDocument
from Vespane.Bridges.DravixBridge import MeshToDravix
from Vespane.Bridges.MeshIOBridge import MeshToMeshIO
from Vespane.IO import IOFactory
from Vespane.IO.UniversalWriter import WriteMesh
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

LOGGER_NAME = "corvane.adapters.readers"
MESH_READERS = [
    (readers._load_vespane, "Vespane", "part.vtu"),
    (readers._load_meshio, "meshio", "part.vtk"),
    (readers._load_dravix, "Dravix", "part.dvx"),
]
ALL_READERS = MESH_READERS + [(readers.load_csv, "pandas", "table.csv")]
DRAVIX_MISSING = "Dravix is not installed; install Corvane with the 'dravix' extra"
BRIDGE_MISSING = "This Vespane installation has no Dravix bridge; install Corvane with the 'dravix' extra"


def square_mesh():
    """Two triangles and a bar over four nodes, with a node field and a tag."""
    mesh = Mesh()
    mesh.SetNodes(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]]))
    mesh.elements.GetElementsOfType(ED.ElementType.Triangle_3).AddNewElements(np.array([[0, 1, 2], [1, 3, 2]]))
    mesh.elements.GetElementsOfType(ED.ElementType.Bar_2).AddNewElements(np.array([[0, 1]]))
    mesh.nodeFields["temperature"] = np.array([1.0, 2.0, 3.0, 4.0])
    return mesh


def write_with(reader, path):
    """Writes the square mesh in the format the reader's library reads."""
    import meshio

    mesh = square_mesh()
    if reader is readers._load_vespane:
        WriteMesh(path, mesh)
    elif reader is readers._load_meshio:
        meshio.write(path, MeshToMeshIO(mesh))
    else:
        dravix.write(path, MeshToDravix(mesh))


def records(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER_NAME]


@pytest.fixture
def caplog_debug(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def test_module_contents():
    assert readers.__doc__ == "Workflow nodes that read external data into Corvane domain objects."
    assert readers.LOGGER is logging.getLogger(LOGGER_NAME)
    assert issubclass(readers.MeshLoadError, RuntimeError)
    assert readers.MeshLoadError.__doc__ == "Raised when a selected mesh cannot be loaded by a reader adapter."
    assert readers.MeshLoadError.__module__ == LOGGER_NAME
    assert readers.STRING is STRING and readers.LOMBERD is LOMBERD and readers.TABLE_DOCUMENT is TABLE_DOCUMENT
    assert readers.MeshDocument is MeshDocument
    assert not hasattr(readers, "AVAILABLE_NODES")


@pytest.mark.parametrize(
    "constant, id_, label, icon, description, executor, output, output_type, output_label",
    [
        ("LOAD_VESPANE", "load-vespane", "Read Mesh (Vespane)", "/__corvane_ui/LOAD_VESPANE.svg",
         "Loads a file path into the canonical mesh document.", "_load_vespane", "mesh", LOMBERD, "Mesh"),
        ("LOAD_MESHIO", "load-meshio", "Read Mesh (MeshIO)", "/__corvane_ui/LOAD_MESHIO.svg",
         "Loads a file with meshio through Vespane's meshio bridge.", "_load_meshio", "mesh", LOMBERD, "Mesh"),
        ("LOAD_DRAVIX", "load-dravix", "Read Mesh (Dravix)", "/__corvane_ui/LOAD_DRAVIX.svg",
         "Loads a file with the optional Dravix adapter.", "_load_dravix", "mesh", LOMBERD, "Mesh"),
        ("LOAD_CSV", "load-csv", "Read Table (Pandas)", "mdi-file-table-outline",
         "Loads a csv file with the optional Panda adapter.", "load_csv", "table", TABLE_DOCUMENT, "Table"),
    ],
)
def test_definitions(constant, id_, label, icon, description, executor, output, output_type, output_label):
    definition = getattr(readers, constant)
    assert (definition.id, definition.label, definition.icon, definition.description) == (
        id_, label, icon, description)
    assert definition.executor is getattr(readers, executor)
    assert definition.ports == (
        PortDefinition("path", PortDirection.INPUT, STRING, "File path"),
        PortDefinition(output, PortDirection.OUTPUT, output_type, output_label),
    )
    assert (definition.parameters, definition.presentation, definition.color) == ((), "standard", None)
    function = getattr(readers, executor)
    assert (function.__name__, function.__qualname__, function.__module__) == (executor, executor, LOGGER_NAME)


@pytest.mark.parametrize("reader, name, filename", ALL_READERS)
@pytest.mark.parametrize("kind", ["missing", "directory", "broken link", "empty"])
def test_source_must_be_an_existing_file(tmp_path, monkeypatch, caplog_debug, reader, name, filename, kind):
    monkeypatch.chdir(tmp_path)
    if kind == "missing":
        text = str(tmp_path / filename)
    elif kind == "directory":
        (tmp_path / filename).mkdir()
        text = str(tmp_path / filename) + os.sep
    elif kind == "broken link":
        (tmp_path / filename).symlink_to(tmp_path / "nowhere.vtu")
        text = str(tmp_path / filename)
    else:
        text = ""
    shown = "." if kind == "empty" else str(tmp_path / filename)
    # The path check runs before any mesh library is imported.
    monkeypatch.setitem(sys.modules, "meshio", None)
    monkeypatch.setitem(sys.modules, "dravix", None)
    with pytest.raises(readers.MeshLoadError) as info:
        reader({"path": text}, {})
    assert str(info.value) == "Mesh file does not exist or is not a file: " + shown
    assert info.value.__cause__ is None
    assert [(level, msg, tuple(map(str, args))) for level, msg, args in records(caplog_debug)] == [
        ("DEBUG", "Validating requested mesh path: %s", (shown,)),
        ("WARNING", "Rejected missing/non-file mesh path: %s", (shown,)),
    ]


@pytest.mark.parametrize("reader, name, _", ALL_READERS)
@pytest.mark.parametrize("filename", ["part", ".vtu", "...", "part.d/mesh"])
def test_source_must_have_an_extension(tmp_path, caplog_debug, reader, name, _, filename):
    path = tmp_path / filename
    path.parent.mkdir(exist_ok=True)
    path.write_text("x")
    with pytest.raises(readers.MeshLoadError) as info:
        reader({"path": str(path)}, {})
    assert str(info.value) == f"Mesh file has no extension; {name} cannot select a reader: {path}"
    assert records(caplog_debug)[-1][:2] == ("WARNING", "Rejected extensionless mesh path: %s")


def test_validate_source_returns_the_expanded_path(tmp_path, monkeypatch, caplog_debug):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "meshes").mkdir()
    (tmp_path / "meshes" / "part.vtu").write_text("x")
    path = readers._validate_source({"path": "~/meshes//./part.vtu"}, "Vespane")
    assert path == tmp_path / "meshes" / "part.vtu" and isinstance(path, type(tmp_path))
    assert records(caplog_debug) == [("DEBUG", "Validating requested mesh path: %s", (path,))]


@pytest.mark.parametrize("reader, name, _filename", ALL_READERS)
def test_readers_use_the_module_source_check(monkeypatch, reader, name, _filename):
    # The check is looked up on the module when a reader runs, so a replacement is honoured.
    def refuse(inputs, reader_name):
        raise LookupError(f"checked {inputs['path']} for {reader_name}")

    monkeypatch.setattr(readers, "_validate_source", refuse)
    with pytest.raises(LookupError, match=f"^checked x for {name}$"):
        reader({"path": "x"}, {})


@pytest.mark.parametrize("reader, _name, _filename", ALL_READERS)
def test_path_input_is_required(reader, _name, _filename):
    with pytest.raises(KeyError) as info:
        reader({}, {})
    assert info.value.args == ("path",)


@pytest.mark.parametrize("reader, name, filename", MESH_READERS)
def test_reads_a_mesh_document(tmp_path, caplog_debug, reader, name, filename):
    path = tmp_path / filename
    write_with(reader, path)
    result = reader({"path": str(path)}, {"ignored": object()})
    assert list(result) == ["mesh"] and isinstance(result["mesh"], MeshDocument)
    mesh = result["mesh"].mesh
    assert (mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()) == (4, 3)
    assert mesh.nodeFields["corvane_node_id"].tolist() == [0, 1, 2, 3]
    assert mesh.elemFields["corvane_element_id"].tolist() == [0, 1, 2]
    np.testing.assert_array_equal(mesh.nodeFields["temperature"], [1.0, 2.0, 3.0, 4.0])
    info_records = [(msg, args) for level, msg, args in records(caplog_debug) if level == "INFO"]
    success = {
        "Vespane": "Vespane loaded %s (%d nodes, %d elements)",
        "meshio": "meshio loaded %s through the Vespane bridge (%d nodes, %d elements)",
        "Dravix": "Dravix loaded %s through the Vespane bridge (%d nodes, %d elements)",
    }[name]
    assert info_records[-1] == (success, (path, 4, 3))
    start = {
        "Vespane": ("Loading mesh with Vespane reader %s: %s", ("VtuReader", path)),
        "meshio": ("Loading mesh with meshio: %s", (path,)),
        "Dravix": ("Loading mesh with Dravix: %s", (path,)),
    }[name]
    assert info_records[0] == start


def test_vespane_reader_records_and_extension_case(tmp_path, caplog_debug):
    path = tmp_path / "PART.VTU"
    WriteMesh(tmp_path / "part.vtu", square_mesh())
    (tmp_path / "part.vtu").rename(path)
    readers._load_vespane({"path": str(path)}, {})
    assert records(caplog_debug) == [
        ("DEBUG", "Validating requested mesh path: %s", (path,)),
        ("DEBUG", "Initialising Vespane readers for %s", (path,)),
        ("INFO", "Loading mesh with Vespane reader %s: %s", ("VtuReader", path)),
        ("INFO", "Vespane loaded %s (%d nodes, %d elements)", (path, 4, 3)),
    ]


def test_vespane_reader_gets_the_extension_and_the_path_text(tmp_path, monkeypatch):
    calls = []
    mesh = square_mesh()

    class Reader:
        def SetFileName(self, name):
            calls.append(("SetFileName", name))

        def Read(self):
            return mesh

    monkeypatch.setattr(IOFactory, "InitAllReaders", lambda: calls.append(("InitAllReaders",)))
    monkeypatch.setattr(IOFactory, "CreateReader", lambda ext: calls.append(("CreateReader", ext)) or Reader())
    path = tmp_path / "odd.tar.Gz"
    path.write_text("x")
    assert readers._load_vespane({"path": str(path)}, {})["mesh"].mesh is mesh
    assert calls == [("InitAllReaders",), ("CreateReader", ".Gz"), ("SetFileName", str(path))]
    dotted = tmp_path / "trailing."
    dotted.write_text("x")
    readers._load_vespane({"path": str(dotted)}, {})
    assert calls[-2] == ("CreateReader", ".")


def library_failure(reader, path):
    with pytest.raises(readers.MeshLoadError) as info:
        reader({"path": str(path)}, {})
    return info.value


@pytest.mark.parametrize("reader, name, filename", MESH_READERS)
def test_unreadable_file_is_wrapped_with_its_cause(tmp_path, caplog_debug, reader, name, filename):
    path = tmp_path / filename
    path.write_bytes(b"\x00garbage\xff")
    error = library_failure(reader, path)
    cause = error.__cause__
    assert isinstance(cause, Exception)
    assert str(error) == f"{name} could not load '{path}': {cause}"
    assert error.__context__ is cause
    last = [r for r in caplog_debug.records if r.name == LOGGER_NAME][-1]
    assert (last.levelname, last.msg, last.args) == ("ERROR", f"{name} failed while loading %s", (path,))
    assert last.exc_info[1] is cause


def test_meshio_giving_up_on_a_file_is_a_load_error(tmp_path, caplog_debug):
    # meshio's read reports a file that its format reader cannot parse by asking the process to
    # exit; the node reports it as a failure to read that file instead, saying why the reader refused it.
    import meshio

    path = tmp_path / "part.vtu"
    WriteMesh(path, square_mesh())
    path.write_bytes(path.read_bytes()[:300])
    error = library_failure(readers._load_meshio, path)
    with pytest.raises(ElementTree.ParseError) as parse:
        ElementTree.parse(path)
    line, column = parse.value.position
    assert str(error) == (f"meshio could not load '{path}': meshio {meshio.__version__}'s vtu reader could not read "
                          f"the file: its XML is not well-formed at line {line}, column {column}")
    assert type(error.__cause__) is RuntimeError
    assert type(error.__cause__.__cause__) is SystemExit
    last = [r for r in caplog_debug.records if r.name == LOGGER_NAME][-1]
    assert (last.levelname, last.msg, last.args) == ("ERROR", "meshio failed while loading %s", (path,))


def test_meshio_prints_nothing_on_standard_output(tmp_path, capsys, caplog_debug):
    """meshio prints why each format it tried failed on standard output, which carries the program's
    results: a file read after all (meshio tries ANSYS before gmsh for .msh) prints nothing there, and
    the reasons for a file that could not be read go to standard error."""
    import meshio

    good = tmp_path / "part.msh"
    meshio.write(good, MeshToMeshIO(square_mesh()), file_format="gmsh22")
    capsys.readouterr()
    readers._load_meshio({"path": good}, {})
    assert capsys.readouterr().out == ""
    bad = tmp_path / "part.vtk"
    bad.write_text("not a VTK file\n")
    library_failure(readers._load_meshio, bad)
    out, err = capsys.readouterr()
    assert out == ""
    assert "Illegal VTK header\n" in err


def test_vespane_reader_without_a_reader_for_the_extension(tmp_path):
    path = tmp_path / "part.stl"
    path.write_text("solid")
    error = library_failure(readers._load_vespane, path)
    assert str(error) == f"Vespane could not load '{path}': No Vespane reader for extension '.stl'"
    assert type(error.__cause__) is ValueError


@pytest.mark.parametrize(
    "reader, blocked, text",
    [
        (readers._load_vespane, "Vespane.IO.IOFactory", "import of Vespane.IO.IOFactory halted; None in sys.modules"),
        (readers._load_meshio, "meshio", "import of meshio halted; None in sys.modules"),
        (readers._load_meshio, "Vespane.Bridges.MeshIOBridge",
         "import of Vespane.Bridges.MeshIOBridge halted; None in sys.modules"),
    ],
)
def test_missing_library_becomes_the_load_error(tmp_path, monkeypatch, caplog_debug, reader, blocked, text):
    path = tmp_path / "part.vtu"
    path.write_text("x")
    monkeypatch.setitem(sys.modules, blocked, None)
    error = library_failure(reader, path)
    name = "Vespane" if reader is readers._load_vespane else "meshio"
    assert str(error) == f"{name} could not load '{path}': {text}"
    assert type(error.__cause__) is ModuleNotFoundError
    assert records(caplog_debug)[-1][:2] == ("ERROR", f"{name} failed while loading %s")


@pytest.mark.parametrize(
    "blocked, text", [("dravix", DRAVIX_MISSING), ("Vespane.Bridges.DravixBridge", BRIDGE_MISSING)])
def test_dravix_pieces_missing(tmp_path, monkeypatch, caplog_debug, blocked, text):
    path = tmp_path / "part.dvx"
    path.write_text("x")
    monkeypatch.setitem(sys.modules, blocked, None)
    error = library_failure(readers._load_dravix, path)
    assert str(error) == text
    assert isinstance(error.__cause__, ImportError)
    assert records(caplog_debug) == [("DEBUG", "Validating requested mesh path: %s", (path,))]


def test_dravix_bridge_without_its_function(tmp_path, monkeypatch):
    import Vespane.Bridges.DravixBridge as bridge

    path = tmp_path / "part.dvx"
    path.write_text("x")
    monkeypatch.delattr(bridge, "DravixToMesh")
    error = library_failure(readers._load_dravix, path)
    assert str(error) == BRIDGE_MISSING
    assert str(error.__cause__).startswith("cannot import name 'DravixToMesh' from 'Vespane.Bridges.DravixBridge'")


def version_without_a_value(path):
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(path, "w") as archive:
        for info, content in entries:
            if info.filename == "dravix_version.npy":
                buffer = io.BytesIO()
                np.save(buffer, np.zeros(0, dtype=np.int64))
                content = buffer.getvalue()
            archive.writestr(info, content)


def zip_version_21(path):
    raw = bytearray(path.read_bytes())
    record = raw.index(b"PK\x01\x02")  # the first entry's directory record; the version it needs at 6
    raw[record + 6:record + 8] = (210).to_bytes(2, "little")
    path.write_bytes(raw)


@pytest.mark.parametrize("spoil, detail", [
    (version_without_a_value,
     "its version entry 'dravix_version.npy' must hold one integer, not an array of shape (0,) and type int64"),
    (zip_version_21, "its archive needs a zip feature Dravix does not read (zip file version 21.0)"),
])
def test_load_dravix_says_what_is_damaged(tmp_path, spoil, detail):
    path = tmp_path / "part.dvx"
    write_with(readers._load_dravix, path)
    spoil(path)
    error = library_failure(readers._load_dravix, path)
    assert str(error) == f"Dravix could not load '{path}': Damaged Dravix file '{path}': {detail}"


def test_dravix_import_errors_other_than_import_errors_pass(tmp_path, monkeypatch):
    path = tmp_path / "part.dvx"
    path.write_text("x")

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "dravix":
                raise RuntimeError("broken installation")
            return None

    monkeypatch.delitem(sys.modules, "dravix")
    monkeypatch.setattr(sys, "meta_path", [Finder()] + sys.meta_path)
    with pytest.raises(RuntimeError, match="^broken installation$"):
        readers._load_dravix({"path": str(path)}, {})


@pytest.fixture
def load_vespane_reading(tmp_path, monkeypatch):
    """Runs "load-vespane" on a file whose Vespane reader reads `result`."""
    class Reader:
        def __init__(self, result):
            self.result = result

        def SetFileName(self, name):
            pass

        def Read(self):
            return self.result

    def load(result):
        monkeypatch.setattr(IOFactory, "CreateReader", lambda ext: Reader(result))
        path = tmp_path / "part.vtu"
        path.write_text("x")
        return readers._load_vespane({"path": str(path)}, {})

    return load


def test_document_errors_pass_unwrapped(load_vespane_reading):
    mesh = square_mesh()
    mesh.nodeFields["corvane_node_id"] = np.arange(3)
    with pytest.raises(ValueError) as info:
        load_vespane_reading(mesh)
    assert type(info.value) is ValueError
    assert str(info.value) == "MeshDocument node IDs do not match its Vespane mesh"


def test_counts_are_taken_whatever_the_log_level(load_vespane_reading, caplog):
    class Uncountable:
        def GetNumberOfNodes(self):
            raise RuntimeError("cannot count")

    caplog.set_level(logging.CRITICAL, logger=LOGGER_NAME)
    with pytest.raises(RuntimeError) as info:
        load_vespane_reading(Uncountable())
    assert type(info.value) is RuntimeError and str(info.value) == "cannot count"


def test_interrupts_are_not_wrapped(tmp_path, monkeypatch):
    def interrupted(ext):
        raise KeyboardInterrupt

    monkeypatch.setattr(IOFactory, "CreateReader", interrupted)
    path = tmp_path / "part.vtu"
    path.write_text("x")
    with pytest.raises(KeyboardInterrupt):
        readers._load_vespane({"path": str(path)}, {})


# --- load-csv ---------------------------------------------------------------------------------------

def test_csv_table_document(tmp_path):
    path = tmp_path / "points.csv"
    path.write_text("x,y,z,label\n0,1.5,2,a\n1,2.5,3,b\n2,3.5,4,c\n")
    result = readers.load_csv({"path": str(path)}, {})
    table = result["table"]
    assert list(result) == ["table"] and type(table) is dict
    assert list(table) == ["x", "y", "z", "label"]
    assert table["x"].tolist() == [0, 1, 2] and table["x"].dtype == np.int64
    assert table["y"].tolist() == [1.5, 2.5, 3.5]
    assert table["label"].tolist() == ["a", "b", "c"]
    assert all(isinstance(column, np.ndarray) and column.ndim == 1 for column in table.values())
    assert TABLE_DOCUMENT.accepts(table)


def test_csv_header_only_gives_empty_columns(tmp_path):
    path = tmp_path / "empty.csv"
    path.write_text("x,y\n")
    table = readers.load_csv({"path": str(path)}, {})["table"]
    assert list(table) == ["x", "y"] and [len(c) for c in table.values()] == [0, 0]


def test_csv_errors_of_pandas_pass_unchanged(tmp_path):
    import pandas

    path = tmp_path / "empty.csv"
    path.write_text("")
    with pytest.raises(pandas.errors.EmptyDataError):
        readers.load_csv({"path": str(path)}, {})


@pytest.mark.parametrize("encoding", ["latin-1", "utf-16", "utf-16-le"])
def test_csv_text_that_is_not_utf8_is_refused_naming_the_file(tmp_path, encoding):
    path = tmp_path / "caf\u00e9.csv"
    path.write_bytes("name,x\ncaf\u00e9,1\n".encode(encoding))
    with pytest.raises(ValueError) as info:
        readers.load_csv({"path": str(path)}, {})
    assert str(info.value) == f"pandas could not load '{path}': the file is not UTF-8 text; save it as UTF-8"
    assert isinstance(info.value.__cause__, UnicodeDecodeError)


def test_csv_without_pandas_fails_before_the_path_check(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError) as info:
        readers.load_csv({"path": "/nowhere/at/all"}, {})
    assert type(info.value) is ModuleNotFoundError
    assert str(info.value) == "import of pandas halted; None in sys.modules"


def test_executors_take_keyword_arguments():
    with pytest.raises(TypeError) as info:
        readers._load_vespane({"path": ""})
    assert str(info.value) == "_load_vespane() missing 1 required positional argument: '_parameters'"
    with pytest.raises(readers.MeshLoadError):
        readers.load_csv(inputs={"path": "/nowhere.csv"}, _parameters={})


@pytest.mark.parametrize(
    "reader, name", [(readers._load_vespane, "cube.vtu"), (readers._load_meshio, "cube.vtk"),
                     (readers._load_meshio, "cube.vtu"), (readers._load_dravix, "cube.dvx")])
def test_packaged_meshes(reader, name):
    from corvane.resources import package_resource_path

    mesh = reader({"path": str(package_resource_path("testdata") / name)}, {})["mesh"].mesh
    assert (mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()) == (27, 8)
    assert mesh.nodeFields["temperature"].max() == 6.0
    assert mesh.elemFields["material"].tolist() == [1, 2, 1, 2, 1, 2, 1, 2]


def test_node_modules_load_without_the_optional_libraries():
    import subprocess

    code = (
        "import sys\n"
        "for name in ('meshio', 'pandas', 'dravix', 'Vespane.IO', 'Vespane.IO.IOFactory',\n"
        "             'Vespane.IO.UniversalWriter', 'Vespane.Bridges.MeshIOBridge', 'Vespane.Bridges.DravixBridge'):\n"
        "    sys.modules[name] = None\n"
        "import corvane.adapters.readers, corvane.adapters.writers, corvane.adapters.kelmish\n"
        "print(corvane.adapters.readers.LOAD_MESHIO.id, corvane.adapters.writers.WRITE_DRAVIX.id)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "load-meshio write-dravix\n"
