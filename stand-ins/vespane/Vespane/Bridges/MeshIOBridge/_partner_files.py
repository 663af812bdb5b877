"""The files meshio reads beside a mesh file (`MeshIOPartnerFiles`): the other file of a TetGen
pair, the data files an XDMF file names, the files an Abaqus file includes and a DOLFIN file's cell
data files; and which of the files a write puts beside the one it names it may replace
(`CheckMeshIOCompanions`)."""
import os
import pathlib
import re
import stat
from xml.etree import ElementTree

from ._formats import _format_of, _meshio_formats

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


def CheckMeshIOCompanions(fileName, companions):
    """Refuses (ValueError) to put the files meshio wrote beside the one it was given for `fileName` (XDMF's
    `.h5` file, the other file of a TetGen pair, DOLFIN's cell data files) in place, `companions`: each
    path where it would replace the file of its name, beside the file `fileName` names. A companion may
    replace only a file of the destination's own: one it keeps its data in (an XDMF file names its `.h5`
    file, a TetGen file pairs by name with the other of its pair), that no other file keeps its data in
    (`d.xdmf` and `d.xmf` both keep theirs in `d.h5`) and that is a regular file; a file no file of the
    format keeps its data in (a user's own HDF5 file `results.h5` beside a new `results.xdmf`) is not the
    destination's either. And meshio's reader of `fileName` must read the files written where it finds its
    partner files by name: a TetGen reader pairs a link with the file of the other suffix beside the
    link, not beside the file it names, and a DOLFIN reader reads every file beside it that its pattern
    of cell data files matches. Nothing is changed."""
    path = pathlib.Path(os.fspath(fileName))
    file_format, files = _format_of(path)
    placed = [pathlib.Path(os.fspath(companion)) for companion in companions]
    target = pathlib.Path(os.path.realpath(path))
    for companion in placed:
        fault = _companion_fault(file_format, target, companion)
        if fault:
            raise ValueError(f"{files} would replace {os.fspath(companion)!r}, {fault}")
    fault = _partner_not_written(file_format, path, placed)
    if fault:
        raise ValueError(f"{files} {fault}")


# How a refusal names the files of a format that keep their data in files beside them.
_KEEPERS_NAMED = {"xdmf": "XDMF", "tetgen": "TetGen", "dolfin-xml": "DOLFIN"}

# Why a write replaces only the files the destination keeps its data in.
_ONLY_OWN = "a write replaces only the files the destination keeps its data in"


def _companion_fault(file_format, target, companion):
    """Why the file `companion` is not the destination's own (`target`, the file it names, as it stands),
    or None where it is or there is none."""
    if not os.path.exists(companion):
        return None  # (a link to nothing: the new file is made where it points)
    if not _is_regular_file(companion):
        return "which is not a regular file: meshio's readers read none other beside a mesh file"
    keepers = _KEEPERS.get(file_format, _destination_keeps)(companion, target)
    others = [keeper for keeper in keepers if not _same_file(keeper, target)]
    if others:
        return f"where {os.fspath(others[0])!r} keeps its data: {_ONLY_OWN}"
    if not keepers:
        kind = _KEEPERS_NAMED.get(file_format, "such")
        return f"which no {kind} file keeps its data in, so it is not the destination's ({_ONLY_OWN})"
    return None


def _xdmf_keepers(companion, target):
    """The XDMF files that keep their data in `companion`: the destination where its data items name it,
    and beside the companion (and beside the file it names) those named as meshio names an XDMF file
    whose `.h5` file it is (`d.xdmf`, `d.xmf` of `d.h5`) that name it."""
    named = [target] + [folder / entry for folder, stem in _names_of(companion) for entry in _entries(folder)
                        if pathlib.PurePath(entry).stem == stem and "xdmf" in _meshio_formats(entry)]
    found = {}
    for candidate in named:
        if _is_regular_file(candidate) and any(_same_file(data, companion) for data in _xdmf_data_files(candidate)):
            found.setdefault(os.path.realpath(candidate), candidate)
    return list(found.values())


def _tetgen_keepers(companion, target):
    """The TetGen files that keep their data in `companion`: the other file of its pair, by name, beside
    it (and beside the file it names), where there is one."""
    found = {}
    for folder, stem in _names_of(companion):
        for part in _tetgen_pair(folder / (stem + companion.suffix)):
            if part.suffix != companion.suffix and os.path.exists(part):
                found.setdefault(os.path.realpath(part), part)
    return list(found.values())


def _destination_keeps(companion, target):
    """The files of formats whose companions are named after the destination alone (DOLFIN's cell data
    files): the destination, where there is one."""
    return [target] if os.path.exists(target) else []


_KEEPERS = {"xdmf": _xdmf_keepers, "tetgen": _tetgen_keepers}


def _partner_not_written(file_format, path, placed):
    """Why meshio's reader of `path` would not read the files written (`placed`): a file it reads beside
    `path`, found by name, that is none of them; None where it reads those. (An XDMF reader finds its
    `.h5` file beside the file a link names, by the name written into the file.)"""
    if file_format == "tetgen":
        partners = [part for part in _tetgen_pair(path) if part != path]
    elif file_format == "dolfin-xml":
        partners = _dolfin_data_files(path)
    else:
        return None
    written = {os.path.realpath(companion) for companion in placed}
    for partner in partners:
        if os.path.realpath(partner) in written:
            continue
        shown = os.fspath(partner)
        if file_format == "tetgen":
            beside = next((os.fspath(c) for c in placed if c.suffix == partner.suffix), None)
            return (f"cannot be written through the link: meshio's TetGen reader would pair it with {shown!r}, "
                    f"beside it, not with the {partner.suffix} file written beside the file it names, {beside!r}")
        return (f"cannot be written beside {shown!r}: meshio's DOLFIN reader would read it as cell data of the "
                f"file, which the mesh written does not have")
    return None


def _names_of(path):
    """(folder, stem) of `path` and of the file it names, where that is another."""
    real = pathlib.Path(os.path.realpath(path))
    return list(dict.fromkeys([(path.parent, path.stem), (real.parent, real.stem)]))


def _entries(folder):
    try:
        return os.listdir(folder)
    except OSError:
        return []


def _same_file(one, other):
    try:
        return os.path.samefile(one, other)
    except (OSError, ValueError):
        return False
