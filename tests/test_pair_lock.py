"""The lock that keeps the reads of a pair of files apart from a write's moves, as many processes and
threads share it: a forked child keeps none of its parent's locks, readers never keep a writer out, a
write never waits for a read of its own thread, and reads in several threads leave standard output as
they found it."""
import contextlib
import errno
import fcntl
import logging
import os
import select
import shutil
import signal
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import Vespane.Bridges.MeshIOBridge as bridge
from corvane.adapters import readers, writers
from folder_rules import OTHER_USER, Child, give, needs_superuser, open_folder, waits_for_lock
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


def test_a_child_forked_while_content_is_copied_in_keeps_none_of_the_files_lock(tmp_path):
    """A file the process does not own gets the new content copied in, under the file's own lock: a child
    forked meanwhile keeps none of it once the write is done."""
    needs_superuser()
    destination = tmp_path / "m.vtu"
    _write(destination, OLD)
    give(destination, mode=0o666)
    forked_read, forked = os.pipe()

    def write():
        real_fsync = os.fsync

        def fsync(descriptor):
            if os.path.realpath(f"/proc/self/fd/{descriptor}") == str(destination):
                os.fsync = real_fsync
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    grandchild = os.fork()
                if grandchild == 0:
                    select.select([], [], [], BOUND)
                    os._exit(0)
                os.write(forked, b"%d" % grandchild)
            return real_fsync(descriptor)

        os.fsync = fsync
        _write(destination, NEW)

    writer, grandchild = Child(write), None
    try:
        assert select.select([forked_read], [], [], BOUND)[0]
        grandchild = int(os.read(forked_read, 32))
        assert _until(lambda: not writer.running())
        with open(destination, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # BlockingIOError while the child keeps it
    finally:
        if grandchild:
            os.kill(grandchild, signal.SIGKILL)  # it holds the writer's end of its pipe too
        os.close(forked_read)
        os.close(forked)
    assert writer.outcome() == ("returned", "None")
    assert _read(destination) == NEW and destination.stat().st_uid == OTHER_USER


# Readers never keep a writer out.

def _reading_paused(path, pause):
    """A child's read of `path` that waits at `pause` once it holds the folders, before meshio reads."""
    def read():
        _pausing("ReadMeshIOFile", pause.here)
        return _read(path)

    return read


def test_a_read_that_begins_while_a_writer_waits_comes_after_its_moves(pair, pause):
    folder, reading = pair.parent, pause()
    first = Child(_reading_paused(pair, reading))
    assert reading.reached()
    writer = Child(lambda: _write(pair, NEW))
    assert _until(lambda: waits_for_lock(writer.pid, folder))
    second = Child(lambda: _read(pair))
    assert _until(lambda: not second.running() or _waits_at_entry(second.pid, folder))
    assert second.running(), "a read that began while the writer waited went ahead of it"
    assert writer.running()
    reading.release()
    assert _outcomes([first, writer, second]) == [("returned", repr(OLD)), ("returned", "None"),
                                                  ("returned", repr(NEW))]


def _reading_in_a_loop(path, started, stop):
    """A child reading `path` again and again, each read holding the folders 0.2 s, until `stop` is
    readable; it tells `started` after its first read."""
    def read():
        _wrapped("ReadMeshIOFile", lambda real, name: (time.sleep(0.2), real(name))[1])
        reads = [_read(path)]
        os.write(started, b"x")
        while not select.select([stop], [], [], 0)[0]:
            reads.append(_read(path))
        return sorted(set(reads))

    return read


def test_readers_reading_in_a_loop_let_a_writer_in(pair):
    """Four readers whose reads overlap without a gap: flock grants a new shared lock while an exclusive
    one waits, so a writer waiting for the folder alone would wait as long as they read."""
    started_read, started = os.pipe()
    stop, stop_write = os.pipe()
    try:
        readers_ = [Child(_reading_in_a_loop(pair, started, stop)) for _ in range(4)]
        for _ in readers_:
            assert select.select([started_read], [], [], BOUND)[0] and os.read(started_read, 1)
        writer = Child(lambda: [_write(pair, count) for count in (NEW, OLD, NEW)])
        written = _until(lambda: not writer.running())
        os.write(stop_write, b"x")
        outcomes = _outcomes([writer, *readers_])
    finally:
        for descriptor in (started_read, started, stop, stop_write):
            os.close(descriptor)
    assert written, "the writer waited for the readers as long as they went on reading"
    assert outcomes[0] == ("returned", repr([None] * 3))
    assert all(outcome[0] == "returned" and set(eval(outcome[1])) <= {OLD, NEW} for outcome in outcomes[1:])
    assert _read(pair) == NEW


def _xdmf_with_data_in(folder, other):
    """An XDMF file in `folder` whose data file is a link into `other`: reading it holds both folders."""
    _write(folder / "m.xdmf", OLD)
    (folder / "m.h5").rename(other / f"from-{folder.name}.h5")
    (folder / "m.h5").symlink_to(other / f"from-{folder.name}.h5")
    return folder / "m.xdmf"


def test_reads_of_two_folders_each_and_writers_waiting_for_them_never_wait_in_a_ring(tmp_path, pause):
    """Reader 1 holds A and then B, reader 2 B and then A, while a writer waits for each folder: a read
    holding a folder takes the other's lock directly, never waiting at the gate a writer holds there."""
    folders = [tmp_path / "a", tmp_path / "b"]
    for folder in folders:
        folder.mkdir()
    named = [_xdmf_with_data_in(folders[0], folders[1]), _xdmf_with_data_in(folders[1], folders[0])]
    pauses, children = [pause(), pause()], []

    def read_holding_one_folder(path, at):
        def read():
            # Its second listing of the files beside the named one is made holding the named one's folder.
            _pausing("MeshIOPartnerFiles", at.here, call=2)
            return _read(path)

        return read

    for path, at in zip(named, pauses):
        children.append(Child(read_holding_one_folder(path, at)))
        assert at.reached()
    for folder in folders:
        children.append(Child(lambda folder=folder: _write(folder / "t.node", NEW)))
        assert _until(lambda: waits_for_lock(children[-1].pid, folder))
    for at in pauses:
        at.release()
    assert _outcomes(children) == [("returned", repr(OLD))] * 2 + [("returned", "None")] * 2


@pytest.fixture
def shared_place():
    """A folder of the superuser that OTHER_USER may enter and put entries in but not list."""
    needs_superuser()
    top = open_folder()
    folder = top / "place"
    folder.mkdir()
    yield folder
    shutil.rmtree(top)


@pytest.mark.parametrize("mode, writer, reader", [(0o733, OTHER_USER, None), (0o711, None, OTHER_USER)],
                         ids=["writer-cannot-list", "reader-cannot-list"])
def test_a_read_that_begins_amid_moves_waits_for_them_where_either_side_cannot_list_the_folder(
        shared_place, pause, mode, writer, reader):
    """Such a writer holds the entry alone, and such a reader cannot hold the folder: a read passes the
    entry before it reads, so it waits for the moves of a writer that holds it."""
    folder, moving = shared_place, pause()
    pair = folder / "m.ele"
    _write(pair, OLD)
    for path in folder.iterdir():
        give(path, 0 if writer is None else writer, mode=0o644)  # the writer's: it renames the new files in
    folder.chmod(mode)
    children = [Child(lambda: _moving(pair)(moving.here), user=writer)]
    assert moving.reached()
    children.append(Child(lambda: _read(pair), user=reader))
    assert _until(lambda: not children[1].running() or _waits_at_entry(children[1].pid, folder))
    moving.release()
    assert _outcomes(children) == [("returned", "None"), ("returned", repr(NEW))]


LEFT = {  # what may have the entry's name while no writer holds it
    "dead-writers": lambda entry: entry.touch(),
    "pipe": os.mkfifo,
    "folder": lambda entry: entry.mkdir(),
    "another-users-unreadable": lambda entry: (entry.touch(), entry.chmod(0o600)),
}


@pytest.mark.parametrize("left", LEFT)
def test_a_read_goes_straight_past_an_entry_no_writer_holds(tmp_path, left):
    folder, user = tmp_path, None
    if left == "another-users-unreadable":  # read by another user than the entry's
        needs_superuser()
        folder, user = open_folder(), OTHER_USER
    try:
        _write(folder / "m.node", OLD)
        entry = folder / MOVES_ENTRY
        LEFT[left](entry)
        assert _outcomes([Child(lambda: _read(folder / "m.ele"), user=user)]) == [("returned", repr(OLD))]
        assert os.path.lexists(entry)
    finally:
        if folder != tmp_path:
            shutil.rmtree(folder)


# A write never waits for a read of its own thread.

def _loading_record_writes(pair):
    """A log handler that writes the pair being read when the reader says it loads it."""
    class Writing(logging.Handler):
        def emit(self, record):
            if record.msg.startswith("Loading mesh with meshio"):
                _write(pair, NEW)

    return Writing()


def _recorded_reading(pair, make_handler):
    """A read of `pair` with the handler `make_handler(pair)` and a recorder on the reader's logger:
    its outcome and the records."""
    def read():
        records = []

        class Recorder(logging.Handler):
            def emit(self, record):
                records.append((record.levelname, record.getMessage()))

        readers.LOGGER.setLevel(logging.DEBUG)
        readers.LOGGER.addHandler(make_handler(pair))
        readers.LOGGER.addHandler(Recorder())
        return _read(pair), records

    return read


def test_a_log_handler_writing_the_pair_being_read_writes_it(pair):
    """The reader logs with no folder held; the records, their order and their texts stay as they were."""
    child = Child(_recorded_reading(pair, _loading_record_writes))
    [(how, what)] = _outcomes([child])
    assert how == "returned"
    partner = pair.with_suffix(".node")
    assert eval(what) == (NEW, [
        ("DEBUG", f"Validating requested mesh path: {pair}"),
        ("DEBUG", f"Validating requested mesh path: {partner}"),
        ("INFO", f"Loading mesh with meshio: {pair}"),
        ("INFO", f"meshio loaded {pair} through the Vespane bridge (8 nodes, 2 elements)"),
    ])


def _writing_amid_the_read(pair, on_thread):
    """A read of `pair` in whose midst, the folders held, the pair is written on the reading thread or
    another thread: the read's outcome and the write's."""
    def read():
        written = []

        def write():
            try:
                _write(pair, NEW)
                written.append("written")
            except Exception as error:
                written.append((type(error).__name__, str(error), type(error.__cause__).__name__,
                                getattr(error.__cause__, "errno", None)))

        def amid(real, name):
            if on_thread == "reading":
                write()
            else:
                thread = threading.Thread(target=write)
                thread.start()
                written.append(_until(lambda: waits_for_lock(os.getpid(), pair.parent)))
            return real(name)

        _wrapped("ReadMeshIOFile", amid)
        outcome = _read(pair)
        for thread in threading.enumerate():
            if thread is not threading.current_thread():
                thread.join(BOUND)
        return outcome, written

    return read


def test_a_write_on_the_reading_thread_is_refused_and_one_on_another_waits_for_the_read(pair):
    reading, other = _outcomes([Child(_writing_amid_the_read(pair, "reading")),
                                Child(_writing_amid_the_read(pair, "other"))])
    folder = pair.parent
    refusal = (f"meshio could not write '{pair}': [Errno {errno.EDEADLK}] this thread of the process is reading "
               f"files of this folder, and moving files into it waits for that read to end: '{folder}'")
    assert reading == ("returned", repr((OLD, [("MeshWriteError", refusal, "OSError", errno.EDEADLK)])))
    assert other == ("returned", repr((OLD, [True, "written"])))
    assert _read(pair) == NEW


# Reads in several threads leave standard output as they found it.

class ThreadReads:
    """Reads of `pair` in threads whose meshio prints, then waits for the test, in the midst of reading."""

    def __init__(self, monkeypatch, pair):
        self.pair, self.arrived, self.go = pair, {}, {}
        real = bridge.ReadMeshIOFile

        def read(name):
            print("printed by meshio", threading.current_thread().name)
            me = threading.current_thread().name
            self.arrived[me].set()
            assert self.go[me].wait(BOUND)
            return real(name)

        monkeypatch.setattr(bridge, "ReadMeshIOFile", read)
        self.threads, self.results = {}, {}

    def start(self, name):
        self.arrived[name], self.go[name] = threading.Event(), threading.Event()
        self.threads[name] = threading.Thread(name=name, target=lambda: self.results.setdefault(name, _read(self.pair)))
        self.threads[name].start()
        assert self.arrived[name].wait(BOUND)

    def finish(self, name):
        self.go[name].set()
        self.threads[name].join(BOUND)
        assert self.results[name] == OLD


@pytest.mark.parametrize("order", [["a", "b"], ["b", "a"]], ids=["first-ends-first", "last-ends-first"])
def test_overlapping_reads_in_threads_hold_only_their_own_output(pair, monkeypatch, capsys, order):
    standard_output = sys.stdout
    reads = ThreadReads(monkeypatch, pair)
    reads.start("a")
    print("printed while one thread reads")
    reads.start("b")
    print("printed while two threads read")
    for name in order:
        reads.finish(name)
    print("printed after the reads")
    assert sys.stdout is standard_output
    assert capsys.readouterr().out == ("printed while one thread reads\nprinted while two threads read\n"
                                       "printed after the reads\n")


def test_a_read_within_a_read_holds_its_output_and_leaves_standard_output(pair, tmp_path, monkeypatch, capsys):
    standard_output = sys.stdout
    inner = tmp_path / "inner"
    inner.mkdir()
    _write(inner / "m.node", NEW)
    real, inner_reads = bridge.ReadMeshIOFile, []

    def read(name):
        if name == pair:
            inner_reads.append(_read(inner / "m.ele"))
        print("printed by meshio reading", name)
        return real(name)

    monkeypatch.setattr(bridge, "ReadMeshIOFile", read)
    assert _read(pair) == OLD
    assert inner_reads == [NEW]
    print("printed after the reads")
    assert sys.stdout is standard_output
    assert capsys.readouterr().out == "printed after the reads\n"
