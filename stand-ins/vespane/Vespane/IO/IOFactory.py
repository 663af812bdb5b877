"""The reader factory: a reader object for a file extension."""
from .VtuFile import VtuReader

_READERS = {}


def RegisterReader(extension, readerClass):
    """Makes `CreateReader(extension)` return `readerClass()` (extensions compare case-insensitively)."""
    _READERS[extension.lower()] = readerClass


def InitAllReaders():
    """Registers the library's readers; calling it again changes nothing."""
    RegisterReader(".vtu", VtuReader)


def GetAvailableReaders():
    """The extensions that have a reader, in lower case."""
    return sorted(_READERS)


def CreateReader(extension):
    """A new reader for files with the given extension (dot included, any letter case)."""
    if not isinstance(extension, str):
        raise TypeError(f"CreateReader needs an extension text, not {type(extension).__name__}")
    reader_class = _READERS.get(extension.lower())
    if reader_class is None:
        raise ValueError(f"No Vespane reader for extension {extension!r}")
    return reader_class()


InitAllReaders()
