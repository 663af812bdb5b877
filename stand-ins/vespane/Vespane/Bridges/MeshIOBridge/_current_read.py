"""The read "load-meshio" is making on this thread: the file it reads, the memory meshio's readers may
take for what the files declare, and how a refusal names the file and the reader."""
import functools
import os
import stat
import threading
import traceback

import meshio

from ._partner_files import MeshIOPartnerFiles
from ._reader_frames import _failed_reader, _meshio_frames, _place


class MeshIOFileRefused(Exception):
    """Raised inside meshio's reading of a file "load-meshio" refuses: one its reader would read on at
    the end of without end, or whose cells it would leave out. Not one of the errors meshio's readers
    catch, so it reaches the caller as it is."""


# The file "load-meshio" is reading with meshio on each thread (None outside such a read): meshio's
# reading is bounded there only, other callers of meshio are left as they are. Beside it, what the read
# holds to: its memory budget, the refusals of the readers meshio tried, and the data arrays of a VTU
# file with what each must hold (`_vtk_reading._VtuArrays`).
_READING = threading.local()


def _reader_and_place():
    """The meshio reader reading now (found on the stack) and where in meshio it stands."""
    frames = traceback.extract_stack()
    reader = f"meshio {meshio.__version__}'s {_failed_reader(frames, _READING.named)} reader"
    return reader, _place((_meshio_frames(frames) or [None])[-1])


def _which_file(name):
    """How to name the file `name` in a refusal of the file "load-meshio" reads: "the file" where it
    is that file, else by its name."""
    if name is None or os.path.abspath(name) == os.path.abspath(_READING.named):
        return "the file"
    return f"the file {os.fspath(name)!r}"


# What meshio's readers may take for arrays of the sizes the files they read declare (before they read
# what the files hold): this many times the bytes of those files, and never less than the floor, which
# the arrays of a small file numbered sparsely take (meshio's gmsh reader makes a table as long as the
# highest node number).
_DECLARED_PER_BYTE = 16
_DECLARED_FLOOR = 64 << 20


class _DeclaredMemory:
    """The memory meshio's readers may take, while "load-meshio" reads `fileName`, for arrays whose sizes
    the files read declare (see `_NumpyWithinBounds`): `_DECLARED_PER_BYTE` times the bytes of the named
    file and of the files read beside it, at least `_DECLARED_FLOOR`."""

    def __init__(self, fileName):
        self.fileName = fileName
        self.taken = 0
        self.exempt = 0  # while meshio builds a grid the size of data it has read

    @functools.cached_property
    def held(self):
        """The bytes of the named file and of the files read beside it, found when a reader first takes
        memory for what a file declares: the readers of most formats never do."""
        return sum(_regular_file_size(name) for name in [self.fileName, *MeshIOPartnerFiles(self.fileName)])

    @property
    def allowed(self):
        return max(_DECLARED_FLOOR, _DECLARED_PER_BYTE * self.held)

    def take(self, size, what):
        """Counts `size` bytes that meshio's reader asks for `what`, refusing the file
        (`MeshIOFileRefused`) once what it took passes what it may take."""
        if self.exempt:
            return
        self.taken += size
        if self.taken > self.allowed:
            reader, place = _reader_and_place()
            raise MeshIOFileRefused(f"{reader} would take {self.taken} bytes for what the file declares ({what}, "
                                    f"{place}), more than the {self.allowed} bytes it may take for files of "
                                    f"{self.held} bytes")


def _regular_file_size(name):
    """The size of the regular file `name`; 0 for anything else."""
    try:
        status = os.stat(name)
    except (OSError, ValueError):
        return 0
    return status.st_size if stat.S_ISREG(status.st_mode) else 0


def _budget():
    """The `_DeclaredMemory` of the file "load-meshio" is reading on this thread, or None: whether meshio's
    reading is bounded here."""
    return getattr(_READING, "budget", None)


def _meshio_module(dotted):
    """meshio's module `dotted` (below the package), or None."""
    module = meshio
    for part in dotted.split("."):
        module = getattr(module, part, None)
    return module
