"""The files meshio reads beside a mesh file (`MeshIOPartnerFiles`): the other file of a TetGen
pair, the data files an XDMF file names, the files an Abaqus file includes and a DOLFIN file's cell
data files."""
import os
import pathlib
import re
import stat
from xml.etree import ElementTree

from ._formats import _meshio_formats

# A TetGen mesh is a pair of files: its nodes and its elements.
_TETGEN_SUFFIXES = (".node", ".ele")


def MeshIOPartnerFiles(fileName):
    """The files meshio reads beside `fileName` when it reads that file, whether they exist or not: the
    other file of a TetGen pair (a `.node` file's `.ele` file and the reverse, named as meshio's TetGen
    reader names them), the data files an XDMF file's data items name, the files an Abaqus file
    includes (see `_abaqus_includes`) and the cell data files of a DOLFIN file."""
    path = pathlib.Path(os.fspath(fileName))
    formats = _meshio_formats(path)
    if "xdmf" in formats:
        return _xdmf_data_files(path)
    if "abaqus" in formats:
        return _abaqus_includes(path)
    if "dolfin-xml" in formats:
        return _dolfin_data_files(path)
    return [part for part in _tetgen_pair(path) if part != path]


def _abaqus_includes(path):
    """The files meshio's Abaqus reader (5.3.5) opens through the `*INCLUDE` lines of the Abaqus file
    `path` and of the files it includes, in turn, found as it finds them: the name after the line's
    last "=", as it stands where that names something, else beside the including file. Only regular
    files are looked into (the caller checks the others). Refuses (ValueError) a file that includes
    itself, through others or not: the reader would include it again and again."""
    found, chain, walked = {}, [], set()

    def walk(name):
        identity = _file_identity(name)
        if identity in [link for link, _ in chain]:
            loop = " includes ".join(repr(os.fspath(file)) for _, file in chain + [(identity, name)])
            raise ValueError(f"the Abaqus file {loop}: meshio's reader would include it without end")
        if identity in walked or not _is_regular_file(name):
            return
        walked.add(identity)
        chain.append((identity, name))
        for included in _abaqus_included_names(name):
            target = pathlib.Path(included)
            if target.exists() is False:
                target = pathlib.Path(name).parent / target
            found.setdefault(target, None)
            walk(target)
        chain.pop()

    walk(path)
    return list(found)


def _file_identity(name):
    """The file `name` names, with the folder the files it names by relative names are found from (the
    same file reached through another folder name may lead elsewhere); None when there is none."""
    try:
        status = os.stat(name)
    except OSError:
        return None
    return status.st_dev, status.st_ino, os.path.realpath(os.path.dirname(os.path.abspath(name)))


def _abaqus_included_names(name):
    """The names of the files the `*INCLUDE` lines of the Abaqus file `name` give, its lines read as
    meshio's Abaqus reader reads them: as text in the default encoding, the data lines after `*NODE`,
    `*ELEMENT`, `*NSET` and `*ELSET` up to the next line that starts with "*" and the comments ("**")
    passed over, every other line taken as a keyword line. Text that does not decode ends the list
    (meshio's reader stops there)."""
    names, in_data = [], False
    try:
        with open(name) as handle:
            for line in handle:
                if in_data and not line.startswith("*"):
                    continue
                in_data = False
                if line.startswith("**"):
                    continue
                keyword = line.partition(",")[0].strip().replace("*", "").upper()
                if keyword in ("NODE", "ELEMENT", "NSET", "ELSET"):
                    in_data = True
                elif keyword == "INCLUDE":
                    names.append(line.split("=")[-1].strip())
    except UnicodeDecodeError:
        pass
    return names


def _dolfin_data_files(path):
    """The cell data files meshio's DOLFIN reader (5.3.5) reads beside the file `path`: the files of its
    folder whose names its pattern "<name>_<data>.xml" matches (the name taken as a pattern, as that
    reader takes it)."""
    folder, name = path.resolve().parent, path.stem
    try:
        return [folder / entry for entry in os.listdir(folder) if re.match(f"{name}_([^\\.]+)\\.xml", entry)]
    except (OSError, re.error):
        return []


def _xdmf_data_files(path, formats=("HDF", "Binary")):
    """The files an XDMF file's data items of `formats` name, as meshio's XDMF reader (5.3.5) finds them:
    an HDF5 file ("<name>:<dataset>") beside the XDMF file, a raw binary file by its name as it stands. A
    file the XML parser refuses names none: meshio reports it."""
    found = {}
    try:
        items = [item for item in ElementTree.parse(path).iter("DataItem") if item.text]
    except (ElementTree.ParseError, UnicodeError, ValueError):
        return []
    folder = path.resolve().parent
    for item in items:
        text, data_format = item.text.strip(), item.get("Format")
        if data_format not in formats:
            continue
        if data_format == "HDF" and ":" in text:
            found.setdefault(folder / text.split(":")[0], None)
        elif data_format == "Binary" and text:
            found.setdefault(pathlib.Path(text), None)
    return list(found)


def _tetgen_pair(path):
    """The two files of the TetGen pair `path` belongs to, in the order meshio reads them; none for a
    path of another suffix."""
    if path.suffix not in _TETGEN_SUFFIXES:
        return []
    return [path.with_suffix(suffix) for suffix in _TETGEN_SUFFIXES]


def _is_regular_file(path):
    """Whether `path` is a regular file once symbolic links are followed (the check of the named file);
    None when nothing is there to open."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return None
