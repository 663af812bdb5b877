"""The universal writer: writes a mesh in the format its file name's extension selects."""
from ._blocks import Extension
from .VtuFile import WriteVtu

_WRITERS = {}


def RegisterWriter(extension, writer):
    """Makes `WriteMesh` use `writer(fileName, mesh)` for the extension (case-insensitive)."""
    _WRITERS[extension.lower()] = writer


def InitAllWriters():
    """Registers the library's writers; calling it again changes nothing."""
    RegisterWriter(".vtu", WriteVtu)


def GetAvailableWriters():
    """The extensions that have a writer, in lower case."""
    return sorted(_WRITERS)


def WriteMesh(fileName, mesh):
    """Writes `mesh` to `fileName` (text or path) in the format of its extension."""
    extension = Extension(fileName)
    writer = _WRITERS.get(extension)
    if writer is None:
        raise ValueError(f"No Vespane writer for extension {extension!r}")
    writer(fileName, mesh)


InitAllWriters()
