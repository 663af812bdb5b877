"""Every writer replaces an existing file by the same rules: the new content takes the file's place only
once it is complete, whether it can be put beside the file and renamed over it or has to be copied in."""
import errno
import json
import os
import stat
import tempfile

import numpy as np
import pytest
from PIL import Image

import dravix
import Vespane.IO.UniversalWriter
from corvane.adapters import esquin, writers
from corvane.application import brontis, cadrel
from corvane.application.arvelle import WorkflowGraph
from corvane.domain.lomberd import MeshDocument
from folder_rules import protect_file, refuse_new_entries
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh


def _document():
    mesh = Mesh()
    mesh.SetNodes(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]))
    mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(np.array([[0, 1, 2, 3]]))
    return MeshDocument(mesh=mesh)


def _failing_midway(path, *args):
    """A library that opens the file it is given, writes part of its content, then meets a full disk."""
    with open(path, "wb") as stream:
        stream.write(b"half a file")
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def _disk_full_midway(monkeypatch):
    """Every system write takes part of what it is given, the next one finds the disk full."""
    real_write = os.write
    calls = []

    def write(descriptor, data):
        calls.append(1)
        if len(calls) > 1:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_write(descriptor, bytes(data)[: max(1, len(data) // 2)])

    monkeypatch.setattr(os, "write", write)


class Writer:
    """One writer: `write(path)` with good content; `break_it(monkeypatch)` makes its next write fail
    after the library has begun writing; `error` the error class it reports failures with."""

    def __init__(self, name, extension, write, break_it, error):
        self.name, self.extension, self.write, self.break_it, self.error = name, extension, write, break_it, error

    def __repr__(self):
        return self.name


def _mesh_writer(node):
    return lambda path: node({"filename": str(path), "mesh": _document()}, {})


WRITERS = [
    Writer("write-image", ".jpg",
           lambda path: esquin._write_image({"image": Image.new("RGB", (3, 2))}, {"filename": str(path)}),
           lambda monkeypatch: monkeypatch.setattr(Image.Image, "save", lambda self, path, *a, **k:
                                                   _failing_midway(path)),
           esquin.ImageWriteError),
    Writer("json-output", ".json", lambda path: brontis.write_json_output({"x": 1}, path), _disk_full_midway,
           brontis.WorkflowCliError),
    Writer("save-workflow", ".json", lambda path: cadrel.save_workflow(WorkflowGraph(), path), _disk_full_midway,
           cadrel.WorkflowPersistenceError),
    Writer("write-vespane", ".vtu", _mesh_writer(writers._write_vespane),
           lambda monkeypatch: monkeypatch.setattr(Vespane.IO.UniversalWriter, "WriteVtu", _failing_midway),
           writers.MeshWriteError),
    Writer("write-dravix", ".dvx", _mesh_writer(writers._write_dravix),
           lambda monkeypatch: monkeypatch.setattr(dravix, "write", _failing_midway), writers.MeshWriteError),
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


@pytest.mark.parametrize("writer", WRITERS, ids=repr)
def test_a_write_failing_midway_leaves_the_file_whole(place, system_temp, monkeypatch, writer):
    destination = _existing(place, writer)
    writer.break_it(monkeypatch)
    with pytest.raises(writer.error):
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
        writer.break_it(monkeypatch)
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


def test_files_written_beside_the_named_one_are_moved_with_it_companions_first(place, monkeypatch):
    moved = []
    real_replace = os.replace
    monkeypatch.setattr(os, "replace", lambda source, target: (moved.append(os.path.basename(target)),
                                                              real_replace(source, target)))
    (place / "mesh.h5").write_bytes(b"old companion")
    (place / "mesh.h5").chmod(0o600)

    def write_pair(path, data):
        path.with_suffix(".h5").write_bytes(b"heavy data")
        path.write_text(json.dumps({"data": path.with_suffix(".h5").name}))

    monkeypatch.setattr(dravix, "write", write_pair)
    writers._write_dravix({"filename": str(place / "mesh.dvx"), "mesh": _document()}, {})
    assert moved == ["mesh.h5", "mesh.dvx"]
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
    assert b"picture" in header and b".tmp" not in header
