"""What an HDF5 file holds, read without reading any data: its links, the paths its groups are
listed under, the files its datasets and links name, and the sources of its virtual datasets."""
import contextlib
import os


class _Hdf5Contents:
    """What the walk keeps of an HDF5 file, whatever name it was opened by: `key`, the file's device and
    inode; `links`, each link reached from the root through hard links, as HDF5 walks them, by its path
    from the root ("g/x", decoded as file names are): ("hard", address), ("soft", path) or ("external",
    file name, object path); `groups`, the path under which each group's links are listed, by the group's
    address (HDF5 lists them once, under the first path that reaches the group); `references`, each (kind,
    file name as stored) of `_REFERENCE_TEXTS` that its datasets and links name, with the path of the
    first that names it; and `virtual`, each virtual dataset's path and sources (`_virtual_sources_of`),
    by its address."""

    def __init__(self, key, root):
        self.key, self.root, self.links, self.groups = key, root, {}, {root: ""}
        self.references, self.virtual = {}, {}

    def refer(self, kind, file_name, path):
        """Keeps a reference of `kind` to the file `file_name` made by the object at `path`, where it is the
        first to name that file so."""
        if (kind, file_name) not in self.references:
            self.references[kind, file_name] = _object_text(path)


def _object_text(path):
    """An object's path within its file (decoded as file names are) as a refusal shows it, from the root."""
    return "/" + os.fsencode(path).decode("utf-8", "backslashreplace").lstrip("/")


def _hdf5_contents(name, key):
    """The `_Hdf5Contents` of the file `name` (its device and inode `key`), read without reading any data;
    None when HDF5 cannot open it as an HDF5 file. An object HDF5 cannot open is left for HDF5 to report
    where it is read."""
    from h5py import h5l, h5o

    handle = _open_hdf5(name)
    if handle is None:
        return None
    with handle:
        file, opened = handle.id, set()
        try:
            contents = _Hdf5Contents(key, h5o.get_info(file).addr)
        except _HDF5_ERRORS:
            return _Hdf5Contents(key, None)  # HDF5 finds nothing in a file whose root it cannot read

        def visit(link, info):
            try:
                path = os.fsdecode(link)
                if info.type == h5l.TYPE_EXTERNAL:
                    file_name, target = (os.fsdecode(part) for part in file.links.get_val(link))
                    contents.links[path] = ("external", file_name, target)
                    contents.refer("external link", file_name, path)
                elif info.type == h5l.TYPE_SOFT:
                    contents.links[path] = ("soft", os.fsdecode(file.links.get_val(link)))
                elif info.type == h5l.TYPE_HARD:
                    contents.links[path] = ("hard", info.u)
                    if info.u not in opened:
                        opened.add(info.u)
                        _take_object(contents, h5o.open(file, link), info.u, path)
            except _HDF5_ERRORS:
                pass
            return None  # go on

        with contextlib.suppress(*_HDF5_ERRORS):
            file.links.visit(visit, info=True)
    return contents


def _take_object(contents, item, address, path):
    """Adds to `contents` the group or dataset `item` at `address`, first reached at `path`: the path a
    group's links are listed under, the files a dataset's creation properties name."""
    from h5py import h5d, h5g

    if isinstance(item, h5g.GroupID):
        contents.groups.setdefault(address, path)
    elif isinstance(item, h5d.DatasetID):
        creation = item.get_create_plist()
        for index in range(creation.get_external_count()):
            contents.refer("external storage", os.fsdecode(creation.get_external(index)[0]), path)
        if creation.get_layout() == h5d.VIRTUAL:
            sources = _virtual_sources_of(creation)
            contents.virtual[address] = (_object_text(path), sources)
            for file_name, _ in sources:
                if file_name != ".":
                    contents.refer("virtual source", file_name, path)


def _virtual_sources_of(creation):
    """The (file name, dataset name) of each source of a virtual dataset's creation properties `creation`,
    each once, as path texts."""
    names = (creation.get_virtual_filename, creation.get_virtual_dsetname)
    sources = (tuple(_virtual_name(name, index) for name in names) for index in range(creation.get_virtual_count()))
    return list(dict.fromkeys(sources))


def _virtual_name(read, index):
    """The file or dataset name `read` gives of source `index` of a virtual dataset, as a path text. h5py
    decodes it as UTF-8; a name that is not UTF-8 is taken from the bytes it could not decode (the whole
    name)."""
    try:
        return read(index)
    except UnicodeDecodeError as err:
        return os.fsdecode(err.object)


def _open_hdf5(name):
    """h5py's read-only handle of the HDF5 file `name`, or None when HDF5 cannot open it as one."""
    import h5py

    try:
        return h5py.File(name, "r")
    except OSError:
        return None


# What h5py raises for an object or a file HDF5 cannot read.
_HDF5_ERRORS = (KeyError, OSError, RuntimeError, ValueError)
