"""Named id sets: node tags of a mesh, element tags of an element container."""
import numpy

from .. import _kernels
from .._arrays import as_ids, empty_ids, frozen


class Tag:
    """A named, sorted set of ids (node indices or local element indices)."""

    def __init__(self, name):
        self._name = name
        self._ids = empty_ids()

    @property
    def name(self):
        return self._name

    def GetIds(self):
        """The ids, sorted and unique, as a read-only VespaneIndex array."""
        return self._ids

    def SetIds(self, ids, name=None):
        """Replaces the ids. The second argument is accepted for call compatibility and ignored."""
        self._ids = frozen(_kernels.sorted_unique(as_ids(ids, "tag ids")))

    def AddToTag(self, ids):
        """Adds ids to the tag (set union)."""
        new = _kernels.sorted_unique(as_ids(ids, "tag ids"))
        self._ids = frozen(_kernels.union_sorted(self._ids, new))

    def Merge(self, other):
        """Adds the ids of another tag."""
        self._ids = frozen(_kernels.union_sorted(self._ids, other.GetIds()))

    def __len__(self):
        return int(self._ids.shape[0])

    def __repr__(self):
        return f"Tag({self._name!r}, {len(self)} ids)"

    def _copy(self):
        # The id array is read-only and replaced on change, so the copy may share it.
        twin = Tag(self._name)
        twin._ids = self._ids
        return twin


class Tags:
    """Tags by name, in insertion order."""

    def __init__(self):
        self._tags = {}

    def __contains__(self, name):
        return name in self._tags

    def __getitem__(self, name):
        return self._tags[name]

    def __iter__(self):
        return iter(list(self._tags.values()))

    def __len__(self):
        return len(self._tags)

    def keys(self):
        return list(self._tags)

    def CreateTag(self, name, errorIfAlreadyCreated=False):
        """The tag `name`, created empty when absent.

        An existing tag is returned as it is, unless `errorIfAlreadyCreated` is true (ValueError).
        """
        if not isinstance(name, str):
            raise TypeError(f"tag names must be text, not {type(name).__name__}")
        tag = self._tags.get(name)
        if tag is not None:
            if errorIfAlreadyCreated:
                raise ValueError(f"tag {name!r} already exists")
            return tag
        tag = self._tags[name] = Tag(name)
        return tag

    def RenameTag(self, old, new):
        """Files the tag `old` under `new`, keeping its ids and its position."""
        if old not in self._tags:
            raise KeyError(old)
        if old == new:
            return
        if not isinstance(new, str):
            raise TypeError(f"tag names must be text, not {type(new).__name__}")
        if new in self._tags:
            raise ValueError(f"tag {new!r} already exists")
        renamed = {}
        for name, tag in self._tags.items():
            if name == old:
                tag._name = new
                name = new
            renamed[name] = tag
        self._tags = renamed

    def DeleteTags(self, names):
        """Removes the named tags (one name as text, or an iterable of names); absent names are ignored."""
        if isinstance(names, str):
            names = [names]
        for name in list(names):
            self._tags.pop(name, None)

    def __repr__(self):
        return "Tags(" + ", ".join(self._tags) + ")"

    def _copy(self):
        twin = Tags()
        twin._tags = {name: tag._copy() for name, tag in self._tags.items()}
        return twin
