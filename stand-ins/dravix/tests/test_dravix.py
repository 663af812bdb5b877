import io
import os
import zipfile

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
        point_data={"temperature": np.array([1.0, 2.0, 3.0, 4.0]), "velocity": np.arange(12.0).reshape(4, 3)},
        cell_data={"material": [np.array([7, 8], dtype=np.int32), np.array([9], dtype=np.int32)]},
        point_tags={"corner": [0, 3]},
        cell_tags={"inner": [np.array([1]), np.array([], dtype=np.int64)]},
    )


def test_round_trip_keeps_everything(tmp_path, data):
    target = tmp_path / "part.dvx"
    dravix.write(target, data)
    back = dravix.read(target)
    np.testing.assert_array_equal(back.points, data.points)
    assert [name for name, _ in back.cells] == ["tri3", "bar2"]
    for (_, a), (_, b) in zip(back.cells, data.cells):
        np.testing.assert_array_equal(a, b)
    assert list(back.point_data) == ["temperature", "velocity"]
    np.testing.assert_array_equal(back.point_data["velocity"], data.point_data["velocity"])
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


def connectivity_past_the_points(tmp_path, data):
    """A well-formed archive whose bars name a point the mesh does not have."""
    dravix.write(tmp_path / "src.dvx", data)
    with zipfile.ZipFile(tmp_path / "src.dvx") as source, zipfile.ZipFile(tmp_path / "x.dvx", "w") as target:
        for item in source.infolist():
            payload = source.read(item)
            if item.filename == "cells_1.npy":
                buffer = io.BytesIO()
                np.save(buffer, np.array([[0, 9]]))
                payload = buffer.getvalue()
            target.writestr(item, payload)
    return (tmp_path / "x.dvx").read_bytes()


def test_archive_with_inconsistent_arrays_names_the_file(tmp_path, data):
    (tmp_path / "part.dvx").write_bytes(connectivity_past_the_points(tmp_path, data))
    with pytest.raises(ValueError) as info:
        dravix.read(tmp_path / "part.dvx")
    assert str(info.value) == (f"Damaged Dravix file {str(tmp_path / 'part.dvx')!r}: "
                               "Dravix bar2 connectivity refers to an index outside 0..3")
    assert isinstance(info.value.__cause__, ValueError)
