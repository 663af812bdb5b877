"""The lock that keeps the reads of a pair of files apart from a write's moves, as many processes and
threads share it: a forked child keeps none of its parent's locks."""
import contextlib
import os
import select
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import Vespane.Bridges.MeshIOBridge as bridge
from corvane.adapters import readers, writers
from folder_rules import Child, waits_for_lock
from mesh_builders import ET, document, mesh_of

MOVES_ENTRY = ".corvane-replacing-moves"  # the entry whose lock a writer of a pair holds
OLD, NEW = 1, 2  # the tetrahedra of the pair before and after a write
BOUND = 30  # seconds within which what the lock lets through must be done, many times what it takes


def _tetrahedra(count):
    """`count` tetrahedra, each on nodes of its own: read back, (4 * count, count)."""
    nodes = np.random.default_rng(count).random((4 * count, 3))
    return document(mesh_of(nodes, {ET.Tetrahedron_4: np.arange(4 * count).reshape(-1, 4)}))


def _write(destination, count):
    writers._write_meshio({"filename": str(destination), "mesh": _tetrahedra(count)}, {})


def _read(path):
    """What "load-meshio" reads from `path`: its tetrahedra count, or its error as (class name, text)."""
    try:
        mesh = readers._load_meshio({"path": str(path)}, {})["mesh"].mesh
    except Exception as error:
        return type(error).__name__, str(error)
    assert mesh.GetNumberOfNodes() == 4 * mesh.GetNumberOfElements()
    return mesh.GetNumberOfElements()


def _until(condition, seconds=BOUND):
    """Whether `condition()` comes true within `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def _waits_at_entry(pid, folder):
    """Whether the process `pid` waits for the lock of the entry a writer holds in `folder` (where there is
    one)."""
    try:
        return waits_for_lock(pid, folder / MOVES_ENTRY)
    except FileNotFoundError:
        return False


def _own_entries(folder):
    return [path.name for path in folder.iterdir() if path.name.startswith(".corvane-replacing-")]


def _outcomes(children):
    """The outcomes of `children` once each ended or was killed `BOUND` seconds on (a hang)."""
    for child in children:
        if not _until(lambda: not child.running()):
            os.kill(child.pid, signal.SIGKILL)
    return [child.outcome() for child in children]


class Pause:
    """A point where a child process waits, its arrival told to the test: `here()` in the child,
    `reached()` then `release()` in the test."""

    def __init__(self):
        self._arrived_read, self._arrived = os.pipe()
        self._go, self._go_write = os.pipe()

    def here(self):
        os.write(self._arrived, b"x")
        select.select([self._go], [], [], BOUND)

    def reached(self):
        return bool(select.select([self._arrived_read], [], [], BOUND)[0]) and os.read(self._arrived_read, 1) == b"x"

    def release(self):
        os.write(self._go_write, b"x")

    def close(self):
        for descriptor in (self._arrived_read, self._arrived, self._go, self._go_write):
            os.close(descriptor)


@pytest.fixture
def pause():
    made = []

    def make():
        made.append(Pause())
        return made[-1]

    yield make
    for each in made:
        each.release()
        each.close()


def _wrapped(name, wrap):
    """Makes the bridge's `name` (in a child) run as `wrap(real, *args)`."""
    real = getattr(bridge, name)
    setattr(bridge, name, lambda *args: wrap(real, *args))


def _pausing(name, here, call=1):
    """Makes the bridge's `name` call `here()` on its `call`-th call: a read holds its folders from
    `ReadMeshIOFile`'s first call and `MeshIOPartnerFiles`'s second."""
    calls = []

    def wrap(real, *args):
        calls.append(1)
        if len(calls) == call:
            here()
        return real(*args)

    _wrapped(name, wrap)


@pytest.fixture
def pair(tmp_path):
    """A TetGen pair of `OLD` tetrahedra; its `.ele` file."""
    _write(tmp_path / "m.node", OLD)
    return tmp_path / "m.ele"


# A forked child keeps none of its parent's locks.

def _forking_amid(action, at, forked):
    """A child that runs `action(here)` in a thread and, once the action reached `here()` (which waits at
    the pause `at`), forks a grandchild that lives `BOUND` seconds and does nothing; it tells `forked`
    the grandchild's number and lets the action end."""
    def run():
        reached = threading.Event()

        def here():
            reached.set()
            at.here()

        thread = threading.Thread(target=action, args=(here,))
        thread.start()
        assert reached.wait(BOUND)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # forking beside a thread
            grandchild = os.fork()
        if grandchild == 0:
            select.select([], [], [], BOUND)
            os._exit(0)
        os.write(forked, b"%d" % grandchild)
        thread.join()

    return run


def _reading(pair):
    def read(here):
        _pausing("ReadMeshIOFile", here)
        _read(pair)

    return read


def _moving(pair):
    def write(here):
        real_replace = os.replace

        def replace(source, target):
            if os.path.basename(target) == "m.node":
                here()  # the companion is in place, the named file not yet
            return real_replace(source, target)

        os.replace = replace
        _write(pair.with_suffix(".node"), NEW)

    return write


def _writing(pair):
    def write(here):
        _pausing("WriteMeshIOFile", here)
        _write(pair, NEW)

    return write


@contextlib.contextmanager
def _forked_amid(action, at):
    """A child running `action` (see `_forking_amid`) until it waits at the pause `at` and has forked;
    the grandchild it forked is killed at the end."""
    forked_read, forked = os.pipe()
    child, grandchild = Child(_forking_amid(action, at, forked)), None
    try:
        assert at.reached()
        assert select.select([forked_read], [], [], BOUND)[0]
        grandchild = int(os.read(forked_read, 32))
        yield child
    finally:
        at.release()
        if grandchild:
            os.kill(grandchild, signal.SIGKILL)  # it holds the children's ends of their pipes too
        os.close(forked_read)
        os.close(forked)


@pytest.mark.parametrize("action, waiting, waited", [
    (_reading, lambda pair: _write(pair, NEW), None),
    (_moving, _read, NEW),
], ids=["read", "moves"])
def test_a_child_forked_amid_a_read_or_a_writes_moves_keeps_none_of_its_locks(pair, pause, action, waiting, waited):
    """Another process waits while the parent holds the lock, and goes on once the parent let go of it,
    though the child forked meanwhile lives on."""
    at, children = pause(), []
    try:
        with _forked_amid(action(pair), at) as parent:
            children += [parent, Child(lambda: waiting(pair))]
            assert _until(lambda: waits_for_lock(children[1].pid, pair.parent)
                          or _waits_at_entry(children[1].pid, pair.parent))
            at.release()
            assert _until(lambda: not children[1].running()), "the child forked amid it kept the lock"
    finally:
        outcomes = _outcomes(children)
    assert outcomes == [("returned", "None"), ("returned", repr(waited))]


def test_the_next_write_removes_what_a_write_killed_after_it_forked_left(pair, pause):
    """The new folder of a write is locked while the write lives: once it is killed, the next write
    removes the folder, though a child it forked lives on."""
    with _forked_amid(_writing(pair), pause()) as writer:
        os.kill(writer.pid, signal.SIGKILL)
        assert _until(lambda: not writer.running())
        assert _own_entries(pair.parent) != []
        _write(pair, NEW)
        left = _own_entries(pair.parent)
    assert writer.outcome() == ("signal", signal.SIGKILL)
    assert left == []
    assert _read(pair) == NEW


