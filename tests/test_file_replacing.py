"""Every writer replaces an existing file by the same rules: the new content takes the file's place only
once it is complete, whether it can be put beside the file and renamed over it or has to be copied in."""
import errno
import fcntl
import json
import os
import pathlib
import re
import resource
import secrets  # noqa: F401  (the writers import it, which a child as OTHER_USER cannot)
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time

import h5py
import meshio
import numpy as np
import pytest
from PIL import Image

import dravix
import Vespane.Bridges.MeshIOBridge
import Vespane.IO.UniversalWriter
from corvane.adapters import esquin, readers, writers
from corvane.application import brontis, cadrel
from corvane.application.arvelle import WorkflowGraph
from corvane.domain.lomberd import MeshDocument
from folder_rules import (OTHER_USER, Child, give, needs_superuser, open_folder, protect_file, refuse_new_entries,
                          refuse_system_calls, run_in_child, waits_for_lock)
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

OWN_MARK = ".corvane-replacing-"  # how the entries a write makes for itself are named
MOVES_ENTRY = OWN_MARK + "moves"  # the entry whose lock a write holds while it moves a pair


def _document():
    mesh = Mesh()
    mesh.SetNodes(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]))
    mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(np.array([[0, 1, 2, 3]]))
    return MeshDocument(mesh=mesh)


def _disk_full():
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def _interrupted():
    raise KeyboardInterrupt


def _killed():
    os.kill(os.getpid(), signal.SIGKILL)


def _library_stopping_midway(stop):
    """A library that opens the file it is given, writes part of its content, then meets `stop`."""
    def library(path, *args):
        with open(path, "wb") as stream:
            stream.write(b"half a file")
        stop()

    return library


def _content_stopping_midway(monkeypatch, stop):
    """Every system write takes part of what it is given, the next one meets `stop`."""
    real_write = os.write
    calls = []

    def write(descriptor, data):
        calls.append(1)
        if len(calls) > 1:
            stop()
        return real_write(descriptor, bytes(data)[: max(1, len(data) // 2)])

    monkeypatch.setattr(os, "write", write)


class Writer:
    """One writer: `write(path)` with good content; `break_it(monkeypatch, stop)` makes its next write
    meet `stop` after the library has begun writing; `error` the error class it reports failures with."""

    def __init__(self, name, extension, write, break_it, error):
        self.name, self.extension, self.write, self.break_it, self.error = name, extension, write, break_it, error

    def __repr__(self):
        return self.name


def _mesh_writer(node):
    return lambda path: node({"filename": str(path), "mesh": _document()}, {})


WRITERS = [
    Writer("write-image", ".jpg",
           lambda path: esquin._write_image({"image": Image.new("RGB", (3, 2))}, {"filename": str(path)}),
           lambda monkeypatch, stop: monkeypatch.setattr(
               Image.Image, "save", lambda self, path, *a, **k: _library_stopping_midway(stop)(path)),
           esquin.ImageWriteError),
    Writer("json-output", ".json", lambda path: brontis.write_json_output({"x": 1}, path), _content_stopping_midway,
           brontis.WorkflowCliError),
    Writer("save-workflow", ".json", lambda path: cadrel.save_workflow(WorkflowGraph(), path),
           _content_stopping_midway, cadrel.WorkflowPersistenceError),
    Writer("write-vespane", ".vtu", _mesh_writer(writers._write_vespane),
           lambda monkeypatch, stop: monkeypatch.setattr(Vespane.IO.UniversalWriter, "WriteVtu",
                                                         _library_stopping_midway(stop)),
           writers.MeshWriteError),
    Writer("write-dravix", ".dvx", _mesh_writer(writers._write_dravix),
           lambda monkeypatch, stop: monkeypatch.setattr(dravix, "write", _library_stopping_midway(stop)),
           writers.MeshWriteError),
]

IN_MEMORY = {"json-output", "save-workflow"}
OLD = b"previous content, which must survive every failed write"


@pytest.fixture
def system_temp(tmp_path, monkeypatch):
    """The system's temporary folder, watched: what is made there must be gone afterwards."""
    folder = tmp_path / "system-temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def place(tmp_path):
    folder = tmp_path / "place"
    folder.mkdir()
    return folder


def _existing(place, writer, mode=0o644):
    destination = place / f"out{writer.extension}"
    destination.write_bytes(OLD)
    destination.chmod(mode)
    return destination


def _own_entries(folder):
    return sorted(path.name for path in folder.iterdir() if path.name.startswith(OWN_MARK))


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_replaced_file_keeps_its_links_and_permissions(tmp_path, place, writer):
    target = _existing(tmp_path, writer, mode=0o600)
    link = place / f"link{writer.extension}"
    link.symlink_to(target)
    writer.write(link)
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() != OLD and target.stat().st_size > 0
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(p.name for p in place.iterdir()) == [link.name]


@pytest.mark.parametrize("stop", [_disk_full, _interrupted], ids=["disk-full", "ctrl-c"])
@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_write_failing_midway_leaves_the_file_whole(place, system_temp, monkeypatch, writer, stop):
    destination = _existing(place, writer)
    writer.break_it(monkeypatch, stop)
    with pytest.raises(writer.error if stop is _disk_full else KeyboardInterrupt):
        writer.write(destination)
    monkeypatch.undo()
    assert destination.read_bytes() == OLD
    assert [p.name for p in place.iterdir()] == [destination.name]


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_in_a_folder_that_takes_no_new_file_the_content_is_copied_in_once_complete(place, system_temp, monkeypatch,
                                                                                  writer):
    destination = _existing(place, writer)
    inode = destination.stat().st_ino
    refuse_new_entries(monkeypatch, place)

    if writer.name not in IN_MEMORY:  # their content is complete before the file is opened
        writer.break_it(monkeypatch, _disk_full)
        with pytest.raises(writer.error):
            writer.write(destination)
        assert destination.read_bytes() == OLD
        monkeypatch.undo()
        refuse_new_entries(monkeypatch, place)

    writer.write(destination)
    written = destination.read_bytes()
    assert written != OLD and destination.stat().st_ino == inode
    assert [p.name for p in place.iterdir()] == [destination.name]
    assert list(system_temp.iterdir()) == []

    # A full disk refuses the room the content needs before any of it is written.
    destination.write_bytes(b"short")
    monkeypatch.setattr(os, "posix_fallocate", lambda *args: (_ for _ in ()).throw(
        OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))))
    with pytest.raises(writer.error) as caught:
        writer.write(destination)
    assert "No space left on device" in str(caught.value)
    assert destination.read_bytes() == b"short"
    assert list(system_temp.iterdir()) == []


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_new_file_in_a_folder_that_takes_none_is_refused_for_the_destination(place, system_temp, monkeypatch,
                                                                              writer):
    destination = place / f"new{writer.extension}"
    refuse_new_entries(monkeypatch, place)
    with pytest.raises(writer.error) as caught:
        writer.write(destination)
    assert isinstance(caught.value.__cause__, PermissionError)
    assert str(caught.value).endswith(f"[Errno 13] Permission denied: '{destination}'")
    assert list(place.iterdir()) == [] and list(system_temp.iterdir()) == []


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_protected_file_is_refused_for_the_destination_and_kept(place, system_temp, monkeypatch, writer):
    destination = _existing(place, writer)
    protect_file(monkeypatch, destination)
    with pytest.raises(writer.error) as caught:
        writer.write(destination)
    assert isinstance(caught.value.__cause__, PermissionError)
    assert str(caught.value).endswith(f"[Errno 13] Permission denied: '{destination}'")
    assert destination.read_bytes() == OLD
    assert list(system_temp.iterdir()) == []


def _writing_a_pair(path, data):
    """A library that writes the file it is given and a companion named after it, which the file names."""
    path.with_suffix(".h5").write_bytes(b"heavy data")
    path.write_text(json.dumps({"data": path.with_suffix(".h5").name}))


@pytest.fixture
def old_pair(place, monkeypatch):
    """An old pair of files in `place` (its companion 0600), and a Dravix that writes such pairs."""
    (place / "mesh.h5").write_bytes(b"old companion")
    (place / "mesh.h5").chmod(0o600)
    (place / "mesh.dvx").write_bytes(OLD)
    monkeypatch.setattr(dravix, "write", _writing_a_pair)


def _write_pair(destination):
    writers._write_dravix({"filename": str(destination), "mesh": _document()}, {})


def test_files_written_beside_the_named_one_are_moved_with_it_companions_first(place, monkeypatch, old_pair):
    real_replace = os.replace

    def killed_at_the_named_file(source, target):
        if os.path.basename(target) == "mesh.dvx":
            _killed()
        return real_replace(source, target)

    def write_killed_between_the_moves():
        monkeypatch.setattr(os, "replace", killed_at_the_named_file)
        _write_pair(place / "mesh.dvx")

    # A kill between the moves leaves the companion new and the named file as it was, never the reverse,
    # and the entry the killed write held locked while it moved them, which must not hold up the next.
    assert run_in_child(write_killed_between_the_moves) == ("signal", signal.SIGKILL)
    assert (place / "mesh.h5").read_bytes() == b"heavy data" and (place / "mesh.dvx").read_bytes() == OLD
    assert MOVES_ENTRY in _own_entries(place)

    _write_pair(place / "mesh.dvx")
    assert json.loads((place / "mesh.dvx").read_text()) == {"data": "mesh.h5"}
    assert (place / "mesh.h5").read_bytes() == b"heavy data"
    assert stat.S_IMODE((place / "mesh.h5").stat().st_mode) == 0o600
    assert sorted(p.name for p in place.iterdir()) == ["mesh.dvx", "mesh.h5"]


@pytest.mark.filterwarnings("ignore:IM image format is deprecated:DeprecationWarning")
@pytest.mark.parametrize("extension", [".im", ".sgi"])
def test_formats_that_record_the_file_name_record_the_destinations(place, extension):
    destination = place / f"picture{extension}"
    esquin._write_image({"image": Image.new("RGB", (3, 2))}, {"filename": str(destination)})
    header = destination.read_bytes()[:512]
    assert b"picture" in header and OWN_MARK.encode() not in header


# A pair of files is replaced whole or not at all.

def _write_meshio(destination, document=None):
    writers._write_meshio({"filename": str(destination), "mesh": _document() if document is None else document}, {})


def _contents(folder):
    """What is in `folder`: each name with its file's bytes, a link's target or "folder"."""
    def content(path):
        if path.is_symlink():
            return os.readlink(path)
        return "folder" if path.is_dir() else path.read_bytes()

    return {path.name: content(path) for path in folder.iterdir()}


def _make(path, what):
    if what == "folder":
        path.mkdir()
    elif what == "loop":
        path.symlink_to(path.name)
    else:
        path.write_bytes(what)


@pytest.mark.parametrize("named, companion, refused", [
    ("folder", OLD, "m.xdmf"),
    ("loop", OLD, "m.xdmf"),
    (OLD, "folder", "m.h5"),
    (OLD, "loop", "m.h5"),
], ids=["folder-named", "loop-named", "folder-companion", "loop-companion"])
def test_a_pair_that_cannot_be_placed_whole_is_refused_before_either_moves(place, system_temp, named, companion,
                                                                            refused):
    _make(place / "m.xdmf", named)
    _make(place / "m.h5", companion)
    before = _contents(place)
    with pytest.raises(writers.MeshWriteError) as caught:
        _write_meshio(place / "m.xdmf")
    assert isinstance(caught.value.__cause__, OSError)
    assert str(caught.value).endswith(f"'{place / refused}'")
    assert _contents(place) == before and list(system_temp.iterdir()) == []


@pytest.mark.parametrize("refused", [
    {},
    {"renameat2": errno.EINVAL},  # no two names swapped in one step (NFS)
    {"renameat2": errno.EINVAL, "link": errno.EPERM, "linkat": errno.EPERM},  # nor hard links (FAT)
], ids=["swapped", "linked-aside", "copied-aside"])
def test_a_failed_move_puts_back_the_companions_moved_before_it(place, system_temp, monkeypatch, old_pair,
                                                                refused):
    real_replace = os.replace

    def failing_at_the_named_file(source, target):
        if os.path.basename(target) == "mesh.dvx":
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return real_replace(source, target)

    def write_on_such_a_file_system():
        refuse_system_calls(refused)
        _write_pair(place / "mesh.dvx")

    monkeypatch.setattr(os, "replace", failing_at_the_named_file)
    kind, text = run_in_child(write_on_such_a_file_system)
    assert kind == "MeshWriteError" and text.endswith("[Errno 5] Input/output error")
    assert _contents(place) == {"mesh.h5": b"old companion", "mesh.dvx": OLD}
    assert stat.S_IMODE((place / "mesh.h5").stat().st_mode) == 0o600

    monkeypatch.setattr(os, "replace", real_replace)
    assert run_in_child(write_on_such_a_file_system)[0] == "returned"
    assert _contents(place) == {"mesh.h5": b"heavy data", "mesh.dvx": b'{"data": "mesh.h5"}'}


@pytest.mark.parametrize("link, target, companion", [
    ("view.xdmf", "m.xdmf", "m.h5"),
    ("view.xdmf", "m.data", "m.data.h5"),  # the link's extension chooses the format
])
def test_through_a_link_the_companion_of_the_file_it_names_is_replaced(tmp_path, place, link, target, companion):
    store = tmp_path / "store"
    store.mkdir()
    (place / link).symlink_to(store / target)
    _write_meshio(place / link, _tetrahedra(2))  # the pair the link names
    _write_meshio(place / link)
    assert sorted(p.name for p in place.iterdir()) == [link]
    assert sorted(p.name for p in store.iterdir()) == sorted([target, companion])
    assert len(meshio.read(store / target, file_format="xdmf").points) == 4


# A write replaces beside the destination only the files the destination keeps its data in, and
# "load-meshio" of the name written reads what was written.

def _xdmf_file_of_the_same_stem(tmp_path, place):
    _write_meshio(place / "d.xdmf", _tetrahedra(2))


def _users_hdf5_file(tmp_path, place):
    with h5py.File(place / "results.h5", "w") as data:
        data["readings"] = np.arange(5.0)


def _nodes_without_elements(tmp_path, place):
    _write_meshio(place / "d.ele", _tetrahedra(2))
    (place / "d.ele").unlink()


def _nodes_linked_to_another_pair(tmp_path, place):
    (tmp_path / "store").mkdir()
    _write_meshio(tmp_path / "store" / "x.ele", _tetrahedra(2))
    _write_meshio(place / "d.ele", _tetrahedra(2))
    (place / "d.node").unlink()
    (place / "d.node").symlink_to(tmp_path / "store" / "x.node")


def _every_file(tmp_path):
    return {path.relative_to(tmp_path): os.readlink(path) if path.is_symlink() else path.read_bytes()
            for path in tmp_path.rglob("*") if path.is_symlink() or path.is_file()}


NOT_OF_THIS_FORMAT = "which no {} file keeps its data in, so it is not the destination's"
ONLY_OWN = "a write replaces only the files the destination keeps its data in"


@pytest.mark.parametrize("make, named, files, companion, why", [
    (_xdmf_file_of_the_same_stem, "d.xmf", "meshio's .xmf files (xdmf)", "d.h5",
     "where '{tmp_path}/place/d.xdmf' keeps its data: " + ONLY_OWN),
    (_users_hdf5_file, "results.xdmf", "meshio's .xdmf files", "results.h5",
     NOT_OF_THIS_FORMAT.format("XDMF") + f" ({ONLY_OWN})"),
    (_nodes_without_elements, "d.ele", "meshio's .ele files (tetgen)", "d.node",
     NOT_OF_THIS_FORMAT.format("TetGen") + f" ({ONLY_OWN})"),
    (_nodes_linked_to_another_pair, "d.ele", "meshio's .ele files (tetgen)", "d.node",
     "where '{tmp_path}/store/x.ele' keeps its data: " + ONLY_OWN),
], ids=["xmf-beside-xdmf", "users-hdf5", "nodes-alone", "nodes-of-another-pair"])
def test_a_file_beside_the_destination_that_it_keeps_no_data_in_is_refused_and_kept(tmp_path, place, system_temp,
                                                                                      make, named, files, companion,
                                                                                      why):
    make(tmp_path, place)
    before = _every_file(tmp_path)
    with pytest.raises(writers.MeshWriteError) as caught:
        _write_meshio(place / named)
    assert str(caught.value) == (f"meshio could not write '{place / named}': {files} would replace "
                                 f"'{place / companion}', {why.format(tmp_path=tmp_path)}")
    assert _every_file(tmp_path) == before and list(system_temp.iterdir()) == []


@pytest.mark.parametrize("nodes_linked", [False, True], ids=["nodes-of-its-own", "nodes-linked-alike"])
def test_a_tetgen_file_written_through_a_link_is_read_as_written(tmp_path, place, nodes_linked):
    """meshio's TetGen reader pairs a link with the file of the other suffix beside the link."""
    store = tmp_path / "store"
    store.mkdir()
    _write_meshio(store / "target.ele", _tetrahedra(1))
    (place / "d.ele").symlink_to(store / "target.ele")
    if nodes_linked:
        (place / "d.node").symlink_to(store / "target.node")
    else:
        (place / "d.node").write_bytes((store / "target.node").read_bytes())
    before = _every_file(tmp_path)
    if nodes_linked:
        _write_meshio(place / "d.ele", _tetrahedra(2))
        assert _read_counts(place / "d.ele") == _read_counts(store / "target.ele") == (8, 2)
        return
    with pytest.raises(writers.MeshWriteError) as caught:
        _write_meshio(place / "d.ele", _tetrahedra(2))
    assert str(caught.value) == (
        f"meshio could not write '{place / 'd.ele'}': meshio's .ele files (tetgen) cannot be written through the link: "
        f"meshio's TetGen reader would pair it with '{place / 'd.node'}', beside it, not with the .node file written "
        f"beside the file it names, '{store / 'target.node'}'")
    assert _every_file(tmp_path) == before


def test_a_dolfin_file_is_not_written_beside_cell_data_files_its_reader_would_read(place):
    """(No DOLFIN file is written beside numpy 2, whose value texts its reader cannot read.)"""
    (place / "m_notes.xml").write_text("<dolfin/>")
    with pytest.raises(ValueError) as caught:
        Vespane.Bridges.MeshIOBridge.CheckMeshIOCompanions(place / "m.xml", [])
    assert str(caught.value) == (f"meshio's .xml files (dolfin-xml) cannot be written beside "
                                 f"'{place / 'm_notes.xml'}': meshio's DOLFIN reader would read it as cell data of "
                                 "the file, which the mesh written does not have")
    Vespane.Bridges.MeshIOBridge.CheckMeshIOCompanions(place / "m_notes.xml", [])


# A pipe is written into as it stands, only where a process reads it.

def _pipe_named(place, named):
    os.mkfifo(place / named)


def _pipe_for_the_companion(place, named):
    _write_meshio(place / named, _tetrahedra(2))
    (place / "m.h5").unlink()
    os.mkfifo(place / "m.h5")


@pytest.mark.parametrize("named, make, text", [
    ("m.vtu", _pipe_named, "[Errno 6] No process reads the pipe: '{place}/m.vtu'"),
    ("m.xdmf", _pipe_named, "[Errno 6] No process reads the pipe: '{place}/m.xdmf'"),
    ("m.node", _pipe_named, "[Errno 6] No process reads the pipe: '{place}/m.node'"),
    ("m.ele", _pipe_named, "[Errno 6] No process reads the pipe: '{place}/m.ele'"),
    ("m.xdmf", _pipe_for_the_companion, "meshio's .xdmf files would replace '{place}/m.h5', which is not a regular "
                                        "file: meshio's readers read none other beside a mesh file"),
], ids=["vtu", "xdmf", "node", "ele", "xdmf-companion"])
def test_a_pipe_no_process_reads_is_refused_at_once_with_nothing_moved(place, system_temp, named, make, text):
    make(place, named)
    before = sorted(os.listdir(place))
    child = Child(lambda: _write_meshio(place / named))
    finished = _finished(child, 30)
    if not finished:
        os.kill(child.pid, signal.SIGKILL)
    assert finished, "the write waits for a reader of the pipe"
    refusal = f"meshio could not write '{place / named}': {text.format(place=place)}"
    assert child.outcome() == ("MeshWriteError", refusal)
    assert sorted(os.listdir(place)) == before and list(system_temp.iterdir()) == []


def test_a_pipe_a_process_reads_gets_the_mesh(tmp_path, place):
    reference = tmp_path / "reference.vtu"
    _write_meshio(reference)
    os.mkfifo(place / "m.vtu")
    reading = os.open(place / "m.vtu", os.O_RDONLY | os.O_NONBLOCK)  # a reader before the write
    try:
        _write_meshio(place / "m.vtu")  # (the file fits the pipe's buffer)
        os.set_blocking(reading, True)
        received = b"".join(iter(lambda: os.read(reading, 1 << 16), b""))
    finally:
        os.close(reading)
    assert received == reference.read_bytes()
    assert os.listdir(place) == ["m.vtu"]


# Nothing left behind by a killed write, and never a live writer's files taken.

@pytest.mark.parametrize("writer, copied_in", [
    *[pytest.param(writer, False, id=f"{writer}-beside") for writer in WRITERS],
    # content in memory is copied straight into the file, without an entry of its own
    *[pytest.param(writer, True, id=f"{writer}-copied-in") for writer in WRITERS if writer.name not in IN_MEMORY],
])
def test_what_a_killed_write_left_the_next_write_removes_but_not_a_live_writers(place, system_temp, monkeypatch,
                                                                                writer, copied_in):
    destination = _existing(place, writer)
    if copied_in:
        refuse_new_entries(monkeypatch, place)
    work = system_temp if copied_in else place

    def killed_midway():
        writer.break_it(monkeypatch, _killed)
        writer.write(destination)

    assert run_in_child(killed_midway) == ("signal", signal.SIGKILL)
    left = _own_entries(work)
    assert left and destination.read_bytes() == OLD

    # Another write into the same folder, held by its library mid-write.
    started, go_on = threading.Event(), threading.Event()
    real_write = dravix.write

    def held_midway(path, data):
        real_write(path, data)
        if path.name == "live.dvx":
            started.set()
            go_on.wait(30)

    monkeypatch.setattr(dravix, "write", held_midway)
    live = place / "live.dvx"
    if copied_in:
        live.write_bytes(OLD)
    live_writer = threading.Thread(target=_write_pair, args=(live,))
    live_writer.start()
    try:
        assert started.wait(30)
        live_entries = [name for name in _own_entries(work) if name not in left]
        writer.write(destination)
        assert _own_entries(work) == live_entries and len(live_entries) == 1
    finally:
        go_on.set()
        live_writer.join(30)
    assert destination.read_bytes() != OLD and live.read_bytes() not in (b"", OLD)
    assert _own_entries(work) == [] and _own_entries(place) == []


# A replaced file keeps what it had besides its bytes.

def _attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def _acl(*arguments):
    if shutil.which("setfacl") is None:
        pytest.skip("needs setfacl")
    subprocess.run(["setfacl", *arguments], check=True, capture_output=True)


@pytest.mark.parametrize("folder_acl", [False, True], ids=["file-attributes", "folder-default-acl"])
@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_replaced_file_keeps_its_group_and_extended_attributes(place, writer, folder_acl):
    needs_superuser()
    destination = _existing(place, writer, mode=0o660)
    os.chown(destination, 0, 100)  # root:users
    try:
        os.setxattr(destination, "user.origin", b"camera 2")
    except OSError as error:
        if error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("the file system keeps no extended attributes")
        raise
    if folder_acl:  # a new file in the folder gets an ACL the old one lacks
        _acl("-d", "-m", f"u:{OTHER_USER}:r", str(place))
    else:
        _acl("-m", f"u:{OTHER_USER}:rw", str(destination))
    before = destination.stat()
    attributes = _attributes(destination)
    writer.write(destination)
    after = destination.stat()
    assert destination.read_bytes() != OLD
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (0, 100, 0o660)
    assert _attributes(destination) == attributes and after.st_ino != before.st_ino


# Files of another user and groups the process is not in, as an ordinary user meets them.

@pytest.fixture
def user_place():
    """A folder of the ordinary user OTHER_USER, and a temporary folder anyone may use; every file the
    test makes there is the superuser's until it gives it away."""
    needs_superuser()
    top = open_folder()
    folder, temp = top / "place", top / "temp"
    folder.mkdir()
    give(folder)
    temp.mkdir(mode=0o1777)
    temp.chmod(0o1777)
    yield folder, temp
    shutil.rmtree(top)


def _as_user(write, destination, temp):
    """`write(destination)` for a child running as the ordinary user: its temporary folder one that user
    may use."""
    def write_as_user():
        tempfile.tempdir = str(temp)
        write(destination)

    return write_as_user


@pytest.mark.parametrize("named, companion", [("m.xdmf", "m.h5"), ("m.node", "m.ele"), ("m.ele", "m.node")])
def test_a_pair_whose_named_file_is_another_users_is_refused_whole(user_place, named, companion):
    folder, temp = user_place
    (folder / named).write_bytes(OLD)  # the superuser's, 0644
    (folder / companion).write_bytes(b"old companion")
    give(folder / companion)
    kind, text = run_in_child(_as_user(_write_meshio, folder / named, temp), user=OTHER_USER)
    assert kind == "MeshWriteError" and text.endswith(f"[Errno 13] Permission denied: '{folder / named}'")
    assert _contents(folder) == {named: OLD, companion: b"old companion"}
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize("owner, group, mode", [
    (0, 0, 0o666),  # another user's file the user may write
    (OTHER_USER, 0, 0o664),  # the user's own, of a group the user is not in
], ids=["owner", "group"])
@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_file_whose_owner_or_group_a_new_one_cannot_have_is_written_in_place(user_place, writer, owner, group,
                                                                              mode):
    folder, temp = user_place
    destination = folder / f"out{writer.extension}"
    destination.write_bytes(OLD)
    give(destination, owner, group, mode)
    inode = destination.stat().st_ino
    assert run_in_child(_as_user(writer.write, destination, temp), user=OTHER_USER)[0] == "returned"
    after = destination.stat()
    assert destination.read_bytes() != OLD and after.st_ino == inode
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (owner, group, mode)
    assert [p.name for p in folder.iterdir()] == [destination.name] and list(temp.iterdir()) == []


# Copying in: one writer at a time, the file left at the new content's length.

@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_copying_in_waits_for_the_files_lock_and_leaves_exactly_the_new_content(tmp_path, user_place, writer):
    folder, temp = user_place
    reference = tmp_path / f"reference{writer.extension}"
    writer.write(reference)
    destination = folder / f"out{writer.extension}"
    destination.write_bytes(OLD * 100)
    give(destination, mode=0o644)
    folder.chmod(0o555)  # takes no new entry: the content is copied in
    with open(destination, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)

        def write_as_user():
            os.close(holder.fileno())  # the forked child would share the test's hold on the lock
            _as_user(writer.write, destination, temp)()

        child = Child(write_as_user, user=OTHER_USER)
        while child.running() and not waits_for_lock(child.pid, destination):
            time.sleep(0.01)
        assert child.running(), child.outcome()
        assert destination.read_bytes() == OLD * 100
    assert child.outcome()[0] == "returned"
    assert destination.read_bytes() == reference.read_bytes()
    assert list(temp.iterdir()) == []


# Where a rename cannot replace a file, its content is copied in; a refusal never names the hidden entries.

# Vespane and Dravix rename a file of their own onto the path they are handed: they would meet the failure.
@pytest.mark.parametrize("writer", [w for w in WRITERS if w.name not in ("write-vespane", "write-dravix")], ids=repr)
def test_a_failed_rename_is_reported_for_the_destination(place, system_temp, writer):
    destination = _existing(place, writer)

    def write_where_renames_fail():
        refuse_system_calls({"rename": errno.EIO, "renameat": errno.EIO})
        writer.write(destination)

    kind, text = run_in_child(write_where_renames_fail)
    assert kind == writer.error.__name__
    assert text.endswith(f"[Errno 5] Input/output error: '{destination}'") and OWN_MARK not in text
    assert destination.read_bytes() == OLD
    assert [p.name for p in place.iterdir()] == [destination.name] and list(system_temp.iterdir()) == []


@pytest.fixture
def bind_mount():
    """`mount(source, target)` bind-mounts the file `source` on the file `target` until the test ends;
    skips the test where mounting is not permitted."""
    needs_superuser()
    mounted = []

    def mount(source, target):
        done = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot bind-mount a file here: {done.stderr.strip()}")
        mounted.append(target)

    try:
        yield mount
    finally:
        for target in reversed(mounted):
            subprocess.run(["umount", str(target)], capture_output=True)


@pytest.mark.parametrize("write, named, mounted", [
    *[pytest.param(writer.write, f"out{writer.extension}", f"out{writer.extension}", id=repr(writer))
      for writer in WRITERS],
    pytest.param(_write_meshio, "m.xdmf", "m.h5", id="xdmf-companion"),
    pytest.param(_write_meshio, "m.node", "m.ele", id="tetgen-companion"),
])
def test_a_bind_mounted_file_is_copied_into(tmp_path, place, system_temp, bind_mount, write, named, mounted):
    if named == mounted:
        (place / named).write_bytes(OLD)
    else:
        _write_meshio(place / named, _tetrahedra(2))  # a pair of the destination's own
    old = {name: (place / name).read_bytes() for name in {named, mounted}}
    source = tmp_path / mounted  # on the same file system
    source.write_bytes(old[mounted])
    bind_mount(source, place / mounted)
    write(place / named)
    assert (place / named).read_bytes() != old[named]
    assert (place / mounted).read_bytes() not in (b"", old[mounted])
    assert source.read_bytes() == (place / mounted).read_bytes()
    assert sorted(p.name for p in place.iterdir()) == sorted({named, mounted}) and list(system_temp.iterdir()) == []


@pytest.mark.parametrize("named, companion", [("m.xdmf", "m.h5"), ("m.ele", "m.node")])
def test_a_companion_linked_into_a_bind_mounted_folder_is_copied_into(tmp_path, place, system_temp, bind_mount,
                                                                      named, companion):
    """No rename reaches another mount of the same file system (EXDEV)."""
    store, mounted = tmp_path / "store", tmp_path / "mounted"
    store.mkdir()
    mounted.mkdir()
    bind_mount(store, mounted)
    _write_meshio(place / named, _tetrahedra(2))
    os.replace(place / companion, store / companion)
    (place / companion).symlink_to(mounted / companion)
    inode = (store / companion).stat().st_ino
    _write_meshio(place / named, _tetrahedra(1))
    assert _read_counts(place / named) == OLD_PAIR
    assert (place / companion).is_symlink() and (store / companion).stat().st_ino == inode
    assert sorted(os.listdir(place)) == sorted([named, companion]) and os.listdir(store) == [companion]
    assert list(system_temp.iterdir()) == []


@pytest.mark.parametrize("named, companion", [("m.xdmf", "m.h5"), ("m.node", "m.ele"), ("m.ele", "m.node")])
def test_a_companion_linked_into_a_folder_that_takes_no_new_entry_is_copied_into(user_place, named, companion):
    folder, temp = user_place
    store = folder / "store"
    store.mkdir()
    _write_meshio(folder / named, _tetrahedra(2))  # a pair of the destination's own, its companion then moved
    give(folder / named)
    os.replace(folder / companion, store / companion)
    give(store / companion, mode=0o644)
    give(store, mode=0o555)
    (folder / companion).symlink_to(store / companion)
    inode = (store / companion).stat().st_ino
    assert run_in_child(_as_user(_write_meshio, folder / named, temp), user=OTHER_USER) == ("returned", "None")
    assert (folder / companion).is_symlink() and (store / companion).stat().st_ino == inode
    assert len(meshio.read(folder / named).points) == 4
    assert sorted(p.name for p in folder.iterdir()) == sorted([named, companion, "store"])
    assert [p.name for p in store.iterdir()] == [companion] and list(temp.iterdir()) == []


# A destination whose path is near the system's limit, with no room beside it for a longer one.

def _path_of_length(folder, length, name):
    """A path of `length` bytes in `folder` (its folders made) ending in the file name `name`."""
    path = str(folder)
    while length - len(path) - len(name) - 2 > 255:
        path = os.path.join(path, "d" * 200)
    path = os.path.join(path, "e" * (length - len(path) - len(name) - 2), name)
    os.makedirs(os.path.dirname(path))
    assert len(os.fsencode(path)) == length
    return pathlib.Path(path)


def _tetrahedra(count, corners=4):
    """A mesh of `count` tetrahedra (triangles for 3 `corners`), each on nodes of its own."""
    kind = {4: ED.ElementType.Tetrahedron_4, 3: ED.ElementType.Triangle_3}[corners]
    mesh = Mesh()
    mesh.SetNodes(np.random.default_rng(count).random((corners * count, 3)))
    mesh.elements.GetElementsOfType(kind).AddNewElements(np.arange(corners * count).reshape(-1, corners))
    return MeshDocument(mesh=mesh)


@pytest.mark.parametrize("name", ["n" * 96 + ".vtu", "out.vtu", "m.xdmf"],
                         ids=["file-beside-too-long", "folder-beside-too-long", "pair"])
def test_a_destination_near_the_path_limit_survives_a_failed_write(tmp_path, system_temp, name):
    destination = _path_of_length(tmp_path, 4081, name)
    _write_meshio(destination)
    old = {path: path.read_bytes() for path in destination.parent.iterdir()}

    def write_beyond_the_file_size_limit():
        limit = max(len(content) for content in old.values()) + 100
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        _write_meshio(destination, _tetrahedra(200))

    kind, text = run_in_child(write_beyond_the_file_size_limit)
    assert kind == "MeshWriteError" and "File too large" in text and OWN_MARK not in text
    assert {path: path.read_bytes() for path in destination.parent.iterdir()} == old
    assert list(system_temp.iterdir()) == []

    _write_meshio(destination, _tetrahedra(200))
    assert len(meshio.read(destination).points) == 800
    assert sorted(destination.parent.iterdir()) == sorted(old)


# Writers racing on one pair of files: each pair left is one writer's.

RACERS = 3
STEP = 0.03  # seconds between the racers' moves, far more than the system takes to make them


def _writers_of_pair(folder, named):
    """The writers (by their tetrahedra count) the files of the pair `named` in `folder` came from."""
    if named.endswith(".xdmf"):
        declared = re.search(r'Dimensions="(\d+) 3"', (folder / named).read_text()).group(1)
        with h5py.File(folder / "m.h5") as data:
            stored = [item.shape[0] for item in data.values() if item.ndim == 2 and item.shape[1] == 3]
        return {int(declared) // 4, *(count // 4 for count in stored)}
    nodes, elements = (next(int(line.split()[0]) for line in (folder / name).read_text().splitlines()
                            if line.strip() and not line.startswith("#")) for name in ("m.node", "m.ele"))
    return {nodes // 4, elements}


def _racer(index, count, destination, companion, temp, arrived, go, umask=None):
    """A writer of `index + 1` tetrahedra to `destination` (of `count` racers) that waits, its files
    written, for `go` to be readable, then waits `index` steps before it moves its companion and twice
    `count - 1 - index` before it moves the named file: unless something keeps writes apart, the last
    companion moved is one writer's and the last named file another's."""
    def write():
        tempfile.tempdir = str(temp)
        if umask is not None:
            os.umask(umask)
        pauses = {companion: index * STEP, destination.name: 2 * (count - 1 - index) * STEP}
        released = []
        real_listdir, real_open = os.listdir, os.open

        def listdir(path):
            if not released and os.path.basename(os.fspath(path)).startswith(OWN_MARK):
                os.write(arrived, b"x")
                select.select([go], [], [], 30)
                released.append(True)
            return real_listdir(path)

        def open_pausing(path, *args, **kwargs):
            if released:
                time.sleep(pauses.pop(os.path.basename(os.fspath(path)), 0))
            return real_open(path, *args, **kwargs)

        os.listdir, os.open = listdir, open_pausing
        _write_meshio(destination, _tetrahedra(index + 1))

    return write


def _race(destination, companion, temp, users=(OTHER_USER,) * RACERS, umask=None):
    """Starts a racer as each of `users`, releases them together once each has its files written, and gives
    their outcomes."""
    arrived_read, arrived = os.pipe()
    go, go_write = os.pipe()
    try:
        try:
            racers = [Child(_racer(index, len(users), destination, companion, temp, arrived, go, umask), user=user)
                      for index, user in enumerate(users)]
        finally:
            os.close(arrived)  # the racers' alone now: it reads as ended once they all have
        waiting = 0
        while waiting < len(users) and select.select([arrived_read], [], [], 30)[0]:
            got = os.read(arrived_read, len(users))
            if not got:
                break
            waiting += len(got)
        os.write(go_write, b"go")
        return [racer.outcome() for racer in racers]
    finally:
        for descriptor in (arrived_read, go, go_write):
            os.close(descriptor)


@pytest.mark.parametrize("copied_in", [False, True], ids=["renamed", "copied-in"])
@pytest.mark.parametrize("named, companion", [("m.xdmf", "m.h5"), ("m.node", "m.ele")])
def test_writers_racing_on_a_pair_leave_one_writers_pair(user_place, named, companion, copied_in):
    folder, temp = user_place
    _write_meshio(folder / named)
    for path in folder.iterdir():
        give(path)
    if copied_in:
        folder.chmod(0o555)  # takes no new entry
    for _ in range(3):
        assert _race(folder / named, companion, temp) == [("returned", "None")] * RACERS
        assert len(_writers_of_pair(folder, named)) == 1
        assert sorted(p.name for p in folder.iterdir()) == sorted([named, companion])
        assert list(temp.iterdir()) == []


OWNER = 1000  # an ordinary user other than OTHER_USER, whose pair the other one writes too


@pytest.mark.parametrize("case", ["umask-077", "stale-entry", "unlistable"])
@pytest.mark.parametrize("named, companion", [("m.xdmf", "m.h5"), ("m.node", "m.ele")])
def test_writers_of_two_users_racing_on_a_pair_leave_one_writers_pair(user_place, named, companion, case):
    folder, temp = user_place
    _write_meshio(folder / named)
    for path in folder.iterdir():
        give(path, OWNER, mode=0o666)
    left = []
    if case == "umask-077":
        give(folder, OWNER, mode=0o777)
    elif case == "unlistable":
        give(folder, OWNER, mode=0o733)  # OTHER_USER may put entries there but not open it for reading
    else:
        # The lock entry a killed write of OTHER_USER left when it could still put entries in the folder:
        # now neither user may remove it, and only OTHER_USER may open it.
        (folder / MOVES_ENTRY).touch()
        give(folder / MOVES_ENTRY, OTHER_USER, mode=0o600)
        give(folder, OWNER, mode=0o755)
        left = [MOVES_ENTRY]
    for _ in range(3):
        outcomes = _race(folder / named, companion, temp, users=(OWNER, OTHER_USER),
                         umask=0o077 if case == "umask-077" else None)
        assert outcomes == [("returned", "None")] * 2
        assert len(_writers_of_pair(folder, named)) == 1
        assert sorted(p.name for p in folder.iterdir()) == sorted([named, companion, *left])
        assert list(temp.iterdir()) == []


# Reading a pair of files while a writer replaces it: the read gives one write's pair, whole.

WINDOW = 1.0  # seconds a slowed writer waits between its companion's move and its named file's
OLD_PAIR = (4, 1)  # the (nodes, elements) of _tetrahedra(1)
# A new pair of each kind, and its (nodes, elements): read with the other's named file, each gives
# something else (an XDMF file of tetrahedra with the HDF5 file of these triangles fails).
NEW_PAIRS = {"m.xdmf": (3, (6, 2)), "m.node": (4, (8, 2)), "m.ele": (4, (8, 2))}


def _read_counts(path):
    """What "load-meshio" reads from `path`: its (nodes, elements), or its error as (class name, text)."""
    try:
        mesh = readers._load_meshio({"path": str(path)}, {})["mesh"].mesh
    except Exception as error:
        return type(error).__name__, str(error)
    return mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()


def _awaited(descriptor, byte):
    """Whether `byte` arrives on the pipe `descriptor` within 30 seconds."""
    return bool(select.select([descriptor], [], [], 30)[0]) and os.read(descriptor, 1) == byte


def _pair_writer_slowed_between_moves(destination, moving):
    """Writes the new pair of `NEW_PAIRS` to `destination`, waiting `WINDOW` between its companion's move
    (the moves before the last one swap the files in one system call) and its named file's
    (`os.replace`), which it tells `moving` it has reached."""
    def write():
        real_replace = os.replace

        def replace_slowly(source, target):
            if os.path.basename(target) == destination.name:
                os.write(moving, b"m")
                time.sleep(WINDOW)
            return real_replace(source, target)

        os.replace = replace_slowly
        _write_meshio(destination, _tetrahedra(2, NEW_PAIRS[destination.name][0]))

    return write


@pytest.mark.parametrize("named", ["m.xdmf", "m.node", "m.ele"])
def test_a_read_between_a_writers_moves_waits_and_gives_the_new_pair_whole(place, named):
    destination = place / named
    _write_meshio(destination, _tetrahedra(1))
    assert _read_counts(destination) == OLD_PAIR
    moving_read, moving = os.pipe()
    try:
        writer = Child(_pair_writer_slowed_between_moves(destination, moving))
        os.close(moving)
        assert _awaited(moving_read, b"m")
        reads = [_read_counts(destination)]
        while writer.running():
            reads.append(_read_counts(destination))
    finally:
        os.close(moving_read)
    assert writer.outcome() == ("returned", "None")
    assert set(reads) == {NEW_PAIRS[named][1]}


def _reader_paused(path, paused, go_read, go_convert):
    """A "load-meshio" read of `path` that tells `paused` (b"r") once meshio has read the files and waits
    for `go_read`, then tells it again (b"c") before it makes its mesh of them and waits for `go_convert`."""
    def read():
        bridge = Vespane.Bridges.MeshIOBridge
        real_read, real_convert = bridge.ReadMeshIOFile, bridge.MeshIOToMesh

        def read_then_wait(name):
            read = real_read(name)
            os.write(paused, b"r")
            select.select([go_read], [], [], 30)
            return read

        def wait_then_convert(*args, **kwargs):
            os.write(paused, b"c")
            select.select([go_convert], [], [], 30)
            return real_convert(*args, **kwargs)

        bridge.ReadMeshIOFile, bridge.MeshIOToMesh = read_then_wait, wait_then_convert
        return _read_counts(path)

    return read


def _finished(child, seconds=30):
    deadline = time.monotonic() + seconds
    while child.running() and time.monotonic() < deadline:
        time.sleep(0.01)
    return not child.running()


@pytest.fixture
def reader_place():
    """A folder of the superuser that OTHER_USER may read but not change."""
    needs_superuser()
    top = open_folder()
    folder = top / "place"
    folder.mkdir(mode=0o755)
    yield folder
    shutil.rmtree(top)


# A reader may not list a folder of mode 0711: it reads without holding writers off.
@pytest.mark.parametrize("folder_mode, held", [(0o755, True), (0o711, False)], ids=["readable", "unlistable"])
@pytest.mark.parametrize("named", ["m.xdmf", "m.node"])
def test_a_writer_of_a_pair_waits_for_a_read_only_while_it_reads(reader_place, named, folder_mode, held):
    folder = reader_place
    destination = folder / named
    _write_meshio(destination, _tetrahedra(1))
    folder.chmod(folder_mode)
    before = _contents(folder)
    paused_read, paused = os.pipe()
    go_read, go_read_write = os.pipe()
    go_convert, go_convert_write = os.pipe()
    children = []
    try:
        children.append(Child(_reader_paused(destination, paused, go_read, go_convert), user=OTHER_USER))
        os.close(paused)
        assert _awaited(paused_read, b"r")
        assert _contents(folder) == before  # the reader put nothing there
        children.append(Child(lambda: _write_meshio(destination, _tetrahedra(2, NEW_PAIRS[named][0]))))
        reader, writer = children
        if held:
            while writer.running() and not waits_for_lock(writer.pid, folder):
                time.sleep(0.01)
            assert writer.running(), "the writer moved the files while the reader read them"
        else:
            assert _finished(writer)
        os.write(go_read_write, b"r")
        # The read is done: the writer goes on while the reader makes its mesh.
        assert _awaited(paused_read, b"c")
        assert _finished(writer)
    finally:
        os.write(go_read_write, b"r")
        os.write(go_convert_write, b"c")
        outcomes = [child.outcome() for child in children]
        for descriptor in (paused_read, go_read, go_read_write, go_convert, go_convert_write):
            os.close(descriptor)
    assert outcomes == [("returned", repr(OLD_PAIR)), ("returned", "None")]
    assert _read_counts(destination) == NEW_PAIRS[named][1]
    assert sorted(_contents(folder)) == sorted(before)
