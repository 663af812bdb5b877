"""What an HDF5 file reaches outside itself: the files its external links, external storage and
virtual datasets lead HDF5 to, refused where one is not a regular file, and the virtual datasets HDF5
would read until the process dies."""
import itertools
import os
import re

from ._hdf5_contents import _hdf5_contents, _object_text
from ._partner_files import _file_identity, _is_regular_file


def _check_hdf5_files(first):
    """Refuses (ValueError) an HDF5 file (`first`, as the reader opens it) whose data, when read, would lead
    HDF5 to open a file that is not a regular file, or round a loop. Data may lead to other files through
    a dataset keeping its data in an external file (external storage), a virtual dataset taking them from
    other files' datasets, or an external link to an object of another file. Each such file is found as
    HDF5 finds it, without reading any data, is checked as the named file is (a regular file once
    symbolic links are followed), and is refused, naming the dataset or link and that file, where it is
    something else. The HDF5 files reached are looked into in turn, each opened once however many
    references name it. A file that is missing or not an HDF5 file is left for HDF5 to report (a virtual
    dataset reads a missing source as its fill value). Then a virtual dataset that HDF5 would read until the
    process dies is refused (`_Hdf5Walk.virtual_refusal`): one taking its data from itself, through links
    and other virtual datasets, one at the end of a chain of more virtual datasets than `_VIRTUAL_CHAIN`,
    and one whose source HDF5 reaches through an external link back into the source's file."""
    walk = _Hdf5Walk()
    walk.walk_files(first)
    refusal = walk.virtual_refusal()
    if refusal is not None:
        raise ValueError(refusal)


# How many soft and external links HDF5 follows from a name to the object it names: it gives up on the
# 17th (measured on HDF5 2.0).
_LINKS_FOLLOWED = 16

# How many virtual datasets, each taking its data from the next, HDF5 may read through. It reads each one
# a level deeper on the native stack, and the process dies of it past about 5,500 of them (measured on
# HDF5 2.0 with a stack of 8 MiB); a thread may have less.
_VIRTUAL_CHAIN = 1000


class _Hdf5Walk:
    """The HDF5 files reading one file leads HDF5 to, by the names it reaches each by, and what each holds,
    read once per file however many names and references reach it."""

    def __init__(self):
        self.contents = {}  # (device, inode) -> _Hdf5Contents, None for a file HDF5 cannot open
        self.names = {}  # (device, inode) -> the names the file was walked by, one for each folder

    def contents_of(self, name):
        """The `_Hdf5Contents` of the file `name`, None when there is none or HDF5 cannot open it."""
        identity = _file_identity(name)
        if identity is None:
            return None
        key = identity[:2]
        if key not in self.contents:
            self.contents[key] = _hdf5_contents(name, key)
        return self.contents[key]

    def walk_files(self, first):
        """Checks the file `first` and the HDF5 files it leads HDF5 to, in turn, each once for each folder
        it is named from (the files it names are found from there)."""
        pending, walked = [first], set()
        while pending:
            name = pending.pop()
            identity = _file_identity(name)
            if identity is None or identity in walked:
                continue
            walked.add(identity)
            contents = self.contents_of(name)
            if contents is not None:
                self.names.setdefault(contents.key, []).append(name)
                pending.extend(self.files_reached(contents, name))

    def files_reached(self, contents, name):
        """The HDF5 files the references of `contents` (the file HDF5 opened as `name`) lead HDF5 to, each
        checked by `target`; the raw files of external storage are checked and not walked."""
        reached = []
        for (kind, stored), where in contents.references.items():
            refusal = _reference_refusal(kind, where, name)
            if kind == "external storage":
                _check_external_storage(stored, name, refusal)
            elif kind == "external link":
                reached.append(self.target(stored, name, "HDF5_EXT_PREFIX", refusal))
            else:
                reached += self.series(stored, name, refusal)
        return [target for target in reached if target is not None]

    def series(self, stored, name, refusal):
        """The HDF5 files HDF5 finds (`target`) for a virtual dataset's source file `stored` of the file it
        opened as `name`. A name with "%b" names a series of files (block 0, 1, ...; `_is_series`), which
        HDF5 reads up to the first that is missing."""
        found = []
        for block in itertools.count() if _is_series(stored) else [None]:
            target = self.target(_in_block(stored, block), name, "HDF5_VDS_PREFIX", refusal)
            if target is None:
                break
            found.append(target)
        return found

    def target(self, stored, name, prefixes, refusal):
        """The file HDF5 opens for the file `stored` a reference of the file it opened as `name` names: the
        first of `_hdf5_candidates` it can open as an HDF5 file, or None. A candidate that is there but is
        not a regular file is refused (ValueError) with `refusal` and its path: HDF5 would open it as it
        goes down the list."""
        for candidate in _hdf5_candidates(stored, name, prefixes):
            regular = _is_regular_file(candidate)
            if regular is False:
                raise ValueError(f"{refusal} {os.path.abspath(candidate)!r}, which is not a regular file")
            if regular and self.contents_of(candidate) is not None:
                return candidate
        return None

    def virtual_refusal(self):
        """Why reading a virtual dataset of the files walked would kill the process, or None: the first one
        found taking its data from itself, or at the end of a chain longer than `_VIRTUAL_CHAIN`. Each
        leads to the datasets its sources name (`sources_read`) from each name its file was walked by: HDF5
        finds the files a file names from the name it first opened that file by. A source reached through
        a link back into its own file is refused (ValueError) as it is found (`source`)."""
        steps, named = {}, {}
        for key, names in self.names.items():
            for address, (where, sources) in self.contents[key].virtual.items():
                named[key, address] = (where, names[0])
                steps[key, address] = [step for name in names for step in self.sources_read(name, where, sources)]
        return _virtual_way_refusal(steps, named)

    def sources_read(self, name, where, sources):
        """(places, dataset) of each dataset (`resolve`) HDF5 reads for `sources` (`_virtual_sources_of`) of
        the virtual dataset `where` of the file it opened as `name`; a series ("%b" in either name) up to
        the first block HDF5 finds no dataset for, where HDF5 ends it."""
        found = []
        for file_name, dataset in sources:
            for block in itertools.count() if _is_series(file_name) or _is_series(dataset) else [None]:
                source = self.source(name, where, _in_block(file_name, block), _in_block(dataset, block))
                if source is None:
                    break
                found.append(source)
        return found

    def source(self, name, where, file_name, dataset):
        """(places, object) of `resolve` for the dataset `dataset` of the file `file_name` ("." the file itself)
        a source of the virtual dataset `where` of the file HDF5 opened as `name` names. Refuses (ValueError)
        a source HDF5 reaches through an external link back into the source's file: the process dies as
        HDF5 reads it (measured on HDF5 2.0, whatever the object; not where the link leads nowhere)."""
        source_name = name if file_name == "." else self.target(
            file_name, name, "HDF5_VDS_PREFIX", _reference_refusal("virtual source", where, name))
        resolved = None if source_name is None else self.resolve(source_name, dataset)
        if resolved is None:
            return None
        places, found, back = resolved
        if back:
            raise ValueError(f"the HDF5 dataset {_dataset_text((where, name))} takes its data from "
                             f"{_way_text(places)}: HDF5 would read it through an external link back into "
                             "the file of its source, which kills the process")
        return places, found

    def resolve(self, name, path):
        """(places, object, back) of the object HDF5 finds for `path` from the root of the file it opened as
        `name`, following soft and external links as it does, at most `_LINKS_FOLLOWED`: `places` the
        (path, file name) of `path` and of the target of each external link on the way, `object` its
        ((device, inode), address), `back` whether an external link on the way led back into the file
        `name`. None where HDF5 finds nothing there."""
        contents = self.contents_of(name)
        if contents is None:
            return None
        first, places, back, parts, links = contents.key, [(path, name)], False, _path_parts(path), _LINKS_FOLLOWED
        address, group = contents.root, ""  # the object reached, and the path its links are listed under
        while parts:
            if group is None:  # a dataset with names after it
                return None
            link_path = f"{group}/{parts.pop()}" if group else parts.pop()
            link = contents.links.get(link_path)
            if link is None:
                return None
            if link[0] == "hard":
                address, group = link[1], contents.groups.get(link[1])
                continue
            links -= 1
            if links < 0:
                return None
            if link[0] == "soft":
                target = link[1]
            else:
                refusal = _reference_refusal("external link", _object_text(link_path), name)
                name = self.target(link[1], name, "HDF5_EXT_PREFIX", refusal)
                contents = None if name is None else self.contents_of(name)
                if contents is None:
                    return None
                target, back = "/" + link[2], back or contents.key == first
                places.append((link[2], name))
            if target.startswith("/"):
                address, group = contents.root, ""
            parts += _path_parts(target)
        return places, (contents.key, address), back


def _path_parts(path):
    """The names along `path` (an object path within an HDF5 file), last first, without those HDF5 passes
    over: empty ones and "."."""
    return [part for part in reversed(path.split("/")) if part not in ("", ".")]


def _is_series(name):
    """Whether the source file or dataset name `name` of a virtual dataset names a series: whether it holds
    a "%b" that is not the end of a "%%" (which stands for "%")."""
    return any(sign[1] == "b" for sign in re.finditer("%([%b])", name))


def _in_block(name, block):
    """The source file or dataset name `name` of a virtual dataset for `block` of its series: "%b" the
    block's number, "%%" a "%"."""
    return re.sub("%([%b])", lambda sign: "%" if sign[1] == "%" else str(block), name)


def _virtual_way_refusal(steps, named):
    """The refusal of the first virtual dataset of `steps` (each one's (places, dataset) of `sources_read`;
    a dataset without steps of its own takes its data from no virtual dataset) found taking its data from
    itself, or through a chain of more than `_VIRTUAL_CHAIN`, walking them depth first from each in turn;
    None where there is none. `named` gives the path and the file of each."""
    chain = {}  # the longest chain of virtual datasets each dataset walked takes its data through
    for start in steps:
        if start in chain:
            continue
        way, on_way, ahead = [(start, None)], {start: 0}, [iter(steps[start])]
        while ahead:
            step = next(ahead[-1], None)
            if step is None:
                ahead.pop()
                dataset = way.pop()[0]
                del on_way[dataset]
                chain[dataset] = 1 + max((chain.get(source, 0) for _, source in steps[dataset]), default=0)
                if chain[dataset] > _VIRTUAL_CHAIN:
                    return _chain_refusal(named[dataset])
            elif step[1] in on_way:
                loop = way[on_way[step[1]]:] + [(step[1], step[0])]
                return f"the HDF5 dataset {_loop_text(named, loop)}: HDF5 would read it from itself without end"
            elif step[1] in steps and step[1] not in chain:
                if len(way) == _VIRTUAL_CHAIN:
                    return _chain_refusal(named[start])
                on_way[step[1]] = len(way)
                way.append((step[1], step[0]))
                ahead.append(iter(steps[step[1]]))
    return None


def _chain_refusal(dataset):
    return (f"the HDF5 dataset {_dataset_text(dataset)} takes its data through a chain of more than "
            f"{_VIRTUAL_CHAIN} virtual datasets: HDF5 would read them until the process dies")


def _loop_text(named, loop):
    """The way round a loop of virtual datasets (`loop`, each dataset with the places its data come from,
    the first again at the end): the first dataset, then each place on the way, with its file."""
    text = _dataset_text(named[loop[0][0]])
    for index, (_, places) in enumerate(loop[1:]):
        text += " takes its data from " if index == 0 else ", which takes its data from "
        text += _way_text(places)
    return text


def _way_text(places):
    """The way from a source's name to its object (`places`, see `_Hdf5Walk.resolve`) as a refusal tells it."""
    return ", which leads to ".join(_dataset_text(place) for place in places)


def _dataset_text(place):
    """An object (its path within its file and that file's name, as HDF5 opened it) as a refusal names it."""
    path, name = place
    return f"{_object_text(path)!r} of {os.path.abspath(name)!r}"


def _hdf5_folder(name):
    """The folder HDF5 finds the files named in the file it opened as `name` from: its folder, made
    absolute from the working folder."""
    return os.path.join(os.getcwd(), os.path.dirname(name))


# How a refusal names each kind of reference to another file.
_REFERENCE_TEXTS = {
    "external link": "link {where!r} of {file!r} leads to",
    "external storage": "dataset {where!r} of {file!r} keeps its data in",
    "virtual source": "dataset {where!r} of {file!r} takes its data from",
}


def _reference_refusal(kind, where, name):
    """The start of the refusal of the file a reference of `kind` at `where` of the file HDF5 opened as `name`
    leads to."""
    return "the HDF5 " + _REFERENCE_TEXTS[kind].format(where=where, file=os.path.abspath(name))


def _check_external_storage(stored, name, refusal):
    """Refuses (ValueError, `refusal` and the path) an external storage file `stored` of a dataset of the
    file opened as `name` that is there but is not a regular file. HDF5 opens it by its name, relative to
    the working folder, or below the prefix HDF5_EXTFILE_PREFIX sets ("${ORIGIN}" standing for the folder
    of the file holding the dataset)."""
    prefix = os.environ.get("HDF5_EXTFILE_PREFIX", "")
    if prefix.startswith("${ORIGIN}"):
        prefix = _hdf5_folder(name) + prefix[len("${ORIGIN}"):]
    path = os.path.join(prefix, stored) if prefix else stored
    if _is_regular_file(path) is False:
        raise ValueError(f"{refusal} {os.path.abspath(path)!r}, which is not a regular file")


def _hdf5_candidates(target, name, prefixes):
    """The paths HDF5 tries, in order, for the file `target` named by an external link or a virtual
    dataset of the file it opened as `name` (measured on HDF5 2.0 as h5py 3.16 brings it, as HDF5's
    documentation describes): an absolute name as it stands, then, by its last component, the name below
    each prefix of the environment variable `prefixes` (separated by colons), below the folder of the
    file holding the reference, and relative to the working folder."""
    candidates = []
    if os.path.isabs(target):
        candidates.append(target)
        target = os.path.basename(target)
    prefixed = [prefix for prefix in os.environ.get(prefixes, "").split(os.pathsep) if prefix]
    candidates += [os.path.join(prefix, target) for prefix in prefixed]
    return candidates + [os.path.join(_hdf5_folder(name), target), target]
