import io
import os
import struct
import subprocess
import sys
import zipfile
import zlib

import numpy as np
import pytest

import dravix


@pytest.fixture
def data():
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.5]])
    cells = [("tri3", np.array([[0, 1, 2], [1, 3, 2]])), ("bar2", np.array([[0, 1]]))]
    return dravix.MeshData(
        points,
        cells,
        point_data={"temperature": np.array([1.0, 2.0, 3.0, 4.0]),
                    "velocity": np.asfortranarray(np.arange(12.0).reshape(4, 3), dtype=">f8")},
        cell_data={"material": [np.array([7, 8], dtype=np.int32), np.array([9], dtype=np.int32)]},
        point_tags={"corner": [0, 3]},
        cell_tags={"inner": [np.array([1]), np.array([], dtype=np.int64)]},
    )


def test_round_trip_keeps_everything(tmp_path, data):
    target = tmp_path / "part.dvx"
    dravix.write(target, data)
    back = dravix.read(target)
    check_round_trip(back, data)


def check_round_trip(back, data):
    np.testing.assert_array_equal(back.points, data.points)
    assert [name for name, _ in back.cells] == ["tri3", "bar2"]
    for (_, a), (_, b) in zip(back.cells, data.cells):
        np.testing.assert_array_equal(a, b)
    assert list(back.point_data) == ["temperature", "velocity"]
    np.testing.assert_array_equal(back.point_data["velocity"], data.point_data["velocity"])
    assert back.point_data["velocity"].dtype == ">f8"
    assert back.cell_data["material"][0].dtype == np.int32
    np.testing.assert_array_equal(back.cell_data["material"][1], [9])
    np.testing.assert_array_equal(back.point_tags["corner"], [0, 3])
    np.testing.assert_array_equal(back.cell_tags["inner"][0], [1])
    assert back.cell_tags["inner"][1].size == 0
    assert repr(back) == "MeshData(4 points (dim 3), 3 cells [tri3: 2, bar2: 1])"
    assert back.number_of_cells == 3


def test_write_accepts_text_paths_and_leaves_no_temporary(tmp_path, data):
    target = tmp_path / "part.DVX"
    dravix.write(str(target), data)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["part.DVX"]
    assert zipfile.is_zipfile(target)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"points": [[0.0], [1.0]], "cells": [("hex8", [[0, 1]])]}, ValueError,
         "Dravix hex8 connectivity must have shape (k, 8), got (1, 2)"),
        ({"points": [[0.0], [1.0]], "cells": [("line", [[0, 1]])]}, ValueError, "Unknown Dravix cell type 'line'"),
        ({"points": [[0.0], [1.0]], "cells": [("bar2", [[0, 2]])]}, ValueError,
         "Dravix bar2 connectivity refers to an index outside 0..1"),
        ({"points": [0.0, 1.0], "cells": []}, ValueError, "Dravix points must be a 2-D array, got 1 dimension(s)"),
        ({"points": [["a"]], "cells": []}, TypeError, "Dravix points must be numeric, got dtype <U1"),
        # Points a mesh cannot have: a file would keep them only to be refused when read.
        ({"points": [[1j], [0.0]], "cells": []}, TypeError, "Dravix points must be real, got dtype complex128"),
        ({"points": np.zeros((2, 0)), "cells": []}, ValueError, "Dravix points must have 1, 2 or 3 coordinates, got 0"),
        ({"points": np.zeros((2, 5)), "cells": []}, ValueError, "Dravix points must have 1, 2 or 3 coordinates, got 5"),
        # two cells without nodes, not an empty block
        ({"points": [[0.0], [1.0]], "cells": [("tri3", np.zeros((2, 0), dtype=np.int64))]}, ValueError,
         "Dravix tri3 connectivity must have shape (k, 3), got (2, 0)"),
        ({"points": [[0.0], [1.0]], "cells": [], "point_data": {"t": [1.0]}}, ValueError,
         "Dravix point data 't' must have 2 rows"),
        ({"points": [[0.0], [1.0]], "cells": [("bar2", [[0, 1]])], "cell_data": {"m": []}}, ValueError,
         "Dravix cell data 'm' must give one array per cell block, with one row per cell"),
        ({"points": [[0.0], [1.0]], "cells": [], "point_tags": {"t": [5]}}, ValueError,
         "Dravix point tag 't' refers to an index outside 0..1"),
        ({"points": [[0.0], [1.0]], "cells": [("bar2",)]}, TypeError,
         "Dravix cells must be (type name, connectivity) pairs"),
        # Names a file cannot keep apart or as they are: numpy's text arrays drop trailing NULs.
        ({"points": [[0.0], [1.0]], "cells": [], "point_data": {5: [1.0, 2.0], "5": [1.0, 2.0]}}, ValueError,
         "Dravix point data 5 and '5' have one name, '5', which Dravix files cannot tell apart"),
        ({"points": [[0.0], [1.0]], "cells": [("bar2", [[0, 1]])], "cell_tags": {"1": [[0]], 1: [[0]]}}, ValueError,
         "Dravix cell tag '1' and 1 have one name, '1', which Dravix files cannot tell apart"),
        ({"points": [[0.0], [1.0]], "cells": [("bar2", [[0, 1]])], "cell_data": {"a": [[1]], "a\0": [[2]]}},
         ValueError, "Dravix cell data 'a\\x00' ends with a NUL character, which Dravix files cannot keep: numpy's "
         "text arrays drop it"),
        ({"points": [[0.0], [1.0]], "cells": [], "point_tags": {"\0": [0]}}, ValueError,
         "Dravix point tag '\\x00' ends with a NUL character, which Dravix files cannot keep: numpy's text arrays "
         "drop it"),
    ],
)
def test_mesh_data_refuses_inconsistent_input(kwargs, error, text):
    with pytest.raises(error) as info:
        dravix.MeshData(**kwargs)
    assert str(info.value) == text


def test_write_refuses_other_extensions_and_values(tmp_path, data):
    with pytest.raises(ValueError) as info:
        dravix.write(tmp_path / "part.vtu", data)
    assert str(info.value) == f"Dravix reads and writes only '.dvx' files, not {str(tmp_path / 'part.vtu')!r}"
    with pytest.raises(TypeError) as info:
        dravix.write(tmp_path / "part.dvx", {"points": []})
    assert str(info.value) == "Dravix writes MeshData, not dict"
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_the_existing_file(tmp_path, data, monkeypatch):
    target = tmp_path / "part.dvx"
    target.write_bytes(b"old")

    def broken(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(np, "savez", broken)
    with pytest.raises(OSError, match="disk full"):
        dravix.write(target, data)
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["part.dvx"]


def test_read_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        dravix.read(tmp_path / "missing.dvx")
    corrupt = tmp_path / "corrupt.dvx"
    corrupt.write_bytes(b"not an archive")
    with pytest.raises(ValueError) as info:
        dravix.read(corrupt)
    assert str(info.value).startswith(f"Not a Dravix file: {str(corrupt)!r}")
    other = tmp_path / "other.dvx"
    np.savez(os.fspath(tmp_path / "other.npz"), points=np.zeros((1, 3)))
    (tmp_path / "other.npz").rename(other)
    with pytest.raises(ValueError) as info:
        dravix.read(other)
    assert str(info.value).startswith(f"Not a Dravix file: {str(other)!r}")


def directory_offset(data, field, value):
    """Sets a field of the archive's end-of-directory record: 12 is the directory's size, 16 its offset."""
    end = data.rindex(b"PK\x05\x06")
    data[end + field:end + field + 4] = value.to_bytes(4, "little")


@pytest.mark.parametrize("field, cause, detail", [
    # zipfile then seeks before the file's start: "[Errno 22] Invalid argument" on its own said nothing.
    (16, OSError, "an offset in its archive points outside the file ([Errno 22] Invalid argument)"),
    (12, zipfile.BadZipFile, "Bad offset for central directory"),
])
def test_damaged_archives_name_the_file_and_the_damage(tmp_path, data, field, cause, detail):
    target = tmp_path / "part.dvx"
    dravix.write(target, data)
    raw = bytearray(target.read_bytes())
    directory_offset(raw, field, 4 * len(raw))
    target.write_bytes(bytes(raw))
    with pytest.raises(ValueError) as info:
        dravix.read(target)
    assert str(info.value) == f"Damaged Dravix file {str(target)!r}: {detail}"
    assert type(info.value.__cause__) is cause


def npy(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def entries_of(tmp_path, data):
    """(name, bytes) of each entry of the archive Dravix writes for `data`."""
    dravix.write(tmp_path / "source.dvx", data)
    with zipfile.ZipFile(tmp_path / "source.dvx") as archive:
        return [(info.filename, archive.read(info)) for info in archive.infolist()]


def stored(name, content):
    return name, content, zipfile.ZIP_STORED, len(content), zlib.crc32(content)


def deflated(name, content):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    stream = compressor.compress(content) + compressor.flush()
    return name, stream, zipfile.ZIP_DEFLATED, len(content), zlib.crc32(content)


def archive_bytes(entries):
    """A zip archive of (name, stored bytes, method, declared size, CRC) entries, written field by field, so
    that it may hold what zipfile would not write (two entries of one name, sizes the bytes do not give)."""
    files, directory = bytearray(), bytearray()
    for name, content, method, size, crc in entries:
        name = name.encode()
        # version 2.0, no flags, 1980-01-01
        fields = struct.pack("<5H3L2H", 20, 0, method, 0, 0x21, crc, len(content), size, len(name), 0)
        place = struct.pack("<3H2L", 0, 0, 0, 0, len(files))
        directory += b"PK\x01\x02" + struct.pack("<H", 20) + fields + place + name
        files += b"PK\x03\x04" + fields + name + content
    end = struct.pack("<4H2LH", 0, 0, len(entries), len(entries), len(directory), len(files), 0)
    return bytes(files + directory + b"PK\x05\x06" + end)


def refusal(path):
    with pytest.raises(ValueError) as info:
        dravix.read(path)
    return str(info.value)


def test_deflated_archives_read_as_stored_ones(tmp_path, data):
    # as numpy's savez_compressed writes them
    (tmp_path / "part.dvx").write_bytes(archive_bytes([deflated(*entry) for entry in entries_of(tmp_path, data)]))
    check_round_trip(dravix.read(tmp_path / "part.dvx"), data)


@pytest.mark.parametrize("changes, added, detail", [
    ({"dravix_version.npy": np.array([], dtype=np.int64)}, [],
     "its version entry 'dravix_version.npy' must hold one integer, not an array of shape (0,) and type int64"),
    ({"dravix_version.npy": np.array([1, 1])}, [],
     "its version entry 'dravix_version.npy' must hold one integer, not an array of shape (2,) and type int64"),
    ({"dravix_version.npy": np.array([2])}, [], "unsupported format version 2 (this Dravix reads version 1)"),
    # of two arrays of one name, one would be dropped
    ({"point_data_names.npy": np.array(["t", "t"])}, [],
     "two of its point data have one name, 't' (point_data_0 and point_data_1)"),
    ({"cell_data_names.npy": np.array(["m", "m"])}, [("cell_data_1_0.npy", np.array([1, 2])),
                                                     ("cell_data_1_1.npy", np.array([3]))],
     "two of its cell data have one name, 'm' (cell_data_0 and cell_data_1)"),
    ({"point_tag_names.npy": np.array(["c", "c"])}, [("point_tag_1.npy", np.array([1]))],
     "two of its point tags have one name, 'c' (point_tag_0 and point_tag_1)"),
    ({"cell_tag_names.npy": np.array(["i", "i"])}, [("cell_tag_1_0.npy", np.array([0])),
                                                    ("cell_tag_1_1.npy", np.array([0]))],
     "two of its cell tags have one name, 'i' (cell_tag_0 and cell_tag_1)"),
    ({}, [("points.npy", np.zeros((4, 3)))], "its archive holds two entries named 'points.npy'"),
    # points no mesh has
    ({"points.npy": np.zeros((4, 3)) + 1j}, [], "Dravix points must be real, got dtype complex128"),
    ({"points.npy": np.zeros((4, 0))}, [], "Dravix points must have 1, 2 or 3 coordinates, got 0"),
    ({"points.npy": np.zeros((4, 5))}, [], "Dravix points must have 1, 2 or 3 coordinates, got 5"),
    # entries the lists of names do not account for, and lists that are not names
    ({}, [("cells_2.npy", np.array([[0, 1]]))], "its archive holds an entry no list of names calls for: 'cells_2.npy'"),
    ({"cells_1.npy": None}, [], "its archive has no entry 'cells_1.npy'"),
    ({"point_tag_names.npy": np.array([7])}, [],
     "entry 'point_tag_names.npy' must hold a list of names, not an array of shape (1,) and type int64"),
    # entries that are not the arrays they declare
    ({"points.npy": np.full((4, 3), None)}, [],
     "entry 'points.npy' holds Python objects, which Dravix files never hold"),
    ({"points.npy": npy(np.zeros((4, 3))) + bytes(8)}, [],
     "entry 'points.npy' holds 104 bytes of data, not those of an array of shape (4, 3) and type float64"),
    ({"points.npy": b"\x93NUMPY\x02\x00" + struct.pack("<L", 1 << 20)}, [],
     "entry 'points.npy' has an array header of 1048576 bytes, more than numpy reads"),
    # arrays that do not fit together
    ({"cells_1.npy": np.array([[0, 9]])}, [], "Dravix bar2 connectivity refers to an index outside 0..3"),
], ids=["empty-version", "two-versions", "version-2", "point-data-of-one-name", "cell-data-of-one-name",
        "point-tags-of-one-name", "cell-tags-of-one-name", "entries-of-one-name", "complex-points", "no-coordinates",
        "five-coordinates", "entry-without-name", "missing-entry", "numbers-for-names", "objects",
        "bytes-after-the-array", "long-header", "connectivity-past-the-points"])
def test_archives_that_are_not_what_dravix_writes_are_refused_naming_the_entry(tmp_path, data, changes, added,
                                                                                 detail):
    entries = [(name, changes.get(name, content)) for name, content in entries_of(tmp_path, data)] + added
    entries = [stored(name, content if isinstance(content, bytes) else npy(content))
               for name, content in entries if content is not None]
    (tmp_path / "part.dvx").write_bytes(archive_bytes(entries))
    assert refusal(tmp_path / "part.dvx") == f"Damaged Dravix file {str(tmp_path / 'part.dvx')!r}: {detail}"


def directory_field(raw, name, offset, width, value):
    """Sets a field of the directory record of the entry `name` (it starts at 46)."""
    record = raw.index(b"PK\x01\x02")
    while raw[record + 46:record + 46 + len(name)] != name.encode():
        record = raw.index(b"PK\x01\x02", record + 1)
    raw[record + offset:record + offset + width] = value.to_bytes(width, "little")


def size_past_deflate(entries):
    # 2 GB declared from a deflate stream of the array's header alone (one stored block): no stream of its
    # length inflates so far, and reading it would take what the directory claims before failing.
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"shape": (500_000_000,), "fortran_order": False, "descr": "<f4"})
    header = header.getvalue()
    stream = b"\x01" + struct.pack("<2H", len(header), 0xFFFF ^ len(header)) + header
    lie = ("point_data_0.npy", stream, zipfile.ZIP_DEFLATED, len(header) + 2_000_000_000, zlib.crc32(header))
    return archive_bytes([lie if entry[0] == lie[0] else entry for entry in entries])


def spoiled_directory(name, offset, width, value):
    def spoil(entries):
        raw = bytearray(archive_bytes(entries))
        directory_field(raw, name, offset, width, value)
        return raw
    return spoil


@pytest.mark.parametrize("spoil, detail", [
    (size_past_deflate, "entry 'point_data_0.npy' declares 2000000128 bytes, more than its 133 stored bytes can hold"),
    # entries whose stored bytes overlap, as zip bombs have them
    (spoiled_directory("points.npy", 20, 4, 1 << 20),
     "its entries declare 1050928 stored bytes, more than the file's 4320"),
    (spoiled_directory("points.npy", 10, 2, zipfile.ZIP_BZIP2),
     "entry 'points.npy' is compressed with method 12; Dravix archives hold entries stored or deflated"),
], ids=["size-past-deflate", "stored-bytes-past-the-file", "bzip2"])
def test_entries_the_archive_cannot_hold_are_refused_unread(tmp_path, data, spoil, detail):
    (tmp_path / "part.dvx").write_bytes(spoil([stored(*entry) for entry in entries_of(tmp_path, data)]))
    assert refusal(tmp_path / "part.dvx") == f"Damaged Dravix file {str(tmp_path / 'part.dvx')!r}: {detail}"


# In a child process whose address space ends 256 MiB past what it holds once it has imported Dravix.
READ_UNDER_LIMIT = """
import resource, sys
import dravix
with open('/proc/self/statm') as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    dravix.read(sys.argv[1])
except ValueError as error:
    print(error)
"""


def zeros_deflated(header, mebibytes):
    """A deflate stream of `header` and that many MiB of zero bytes, made without compressing them all:
    after a full flush, a compressed MiB of zeros is the same bytes each time."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    start = compressor.compress(header) + compressor.flush(zlib.Z_FULL_FLUSH)
    mebibyte = compressor.compress(bytes(1 << 20)) + compressor.flush(zlib.Z_FULL_FLUSH)
    return start + mebibyte * mebibytes + compressor.flush()


def test_shapes_are_compared_before_any_data_is_inflated_bounded_memory(tmp_path, data):
    # 400 MiB of zeros where the temperature's 4 values belong, in a file of about 400 KiB.
    mebibytes = 400
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"shape": (mebibytes << 17,), "fortran_order": False, "descr": "<f8"})
    header = header.getvalue()
    crc = zlib.crc32(header)
    for _ in range(mebibytes):
        crc = zlib.crc32(bytes(1 << 20), crc)
    big = ("point_data_0.npy", zeros_deflated(header, mebibytes), zipfile.ZIP_DEFLATED,
           len(header) + (mebibytes << 20), crc)
    target = tmp_path / "part.dvx"
    target.write_bytes(archive_bytes([big if name == big[0] else stored(name, content)
                                      for name, content in entries_of(tmp_path, data)]))
    run = subprocess.run([sys.executable, "-c", READ_UNDER_LIMIT, str(target)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"Damaged Dravix file {str(target)!r}: Dravix point data 'temperature' must have 4 rows\n"
