"""Where in meshio a reader stands: its format module, its place and its local names, found in a
traceback or on the stack."""
import pathlib

import meshio

from ._formats import _meshio_formats


def _meshio_frames(frames):
    """The traceback `frames` that stand in meshio's package."""
    return [frame for frame in frames if _in_meshio(frame.filename)]


def _in_meshio(filename):
    """Whether the source file `filename` is one of meshio's package."""
    return pathlib.PurePath(meshio.__file__).parent in pathlib.PurePath(filename).parents


def _failed_reader(frames, fileName):
    """The meshio format module a failure was raised in (the innermost of the traceback `frames` in a
    format's folder of meshio's package), or else the formats of `fileName`."""
    package = pathlib.PurePath(meshio.__file__).parent
    for frame in reversed(_meshio_frames(frames)):
        folder = pathlib.PurePath(frame.filename).parent
        if folder.parent == package:
            return folder.name
    return "/".join(_meshio_formats(fileName)) or "meshio"


def _place(frame):
    """Where a failure was raised: the file (from meshio's package folder) and line of its frame."""
    if frame is None:
        return "nowhere known"
    path, root = pathlib.PurePath(frame.filename), pathlib.PurePath(meshio.__file__).parent.parent
    return f"{path.relative_to(root) if root in path.parents else path.name}, line {frame.lineno}"


def _frame_locals(error, qualified_name):
    """The local names of the innermost frame of meshio's function `qualified_name` that the traceback of
    `error` passes through (empty where it passes through none)."""
    found, tb = {}, error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_qualname == qualified_name and _in_meshio(code.co_filename):
            found = tb.tb_frame.f_locals
        tb = tb.tb_next
    return found
