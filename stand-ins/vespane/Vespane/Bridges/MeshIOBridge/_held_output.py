"""What meshio prints and warns while the bridge reads back a file it wrote, kept from the caller
(`_output_held`). Standard output, standard error and the warning filters belong to the whole process,
and a read-back that swapped them for its own while it read would, overlapping another in another thread,
put back what the other had set: the process would keep a buffer for each stream, and ignore every
warning, for good."""
import collections
import contextlib
import os
import sys
import threading
import warnings

# The threads reading a file back now (how many read-backs each), and the warning filters set aside
# while any does; both under the lock.
_LOCK = threading.Lock()
_HOLDING = collections.Counter()
_IGNORING = []

# Where the warning filters are the thread's own (Python's context-aware warnings), each read-back sets
# its own aside; elsewhere they are the process's, set aside by the first read-back to begin and put back
# by the last to end, whichever threads those are.
_FILTERS_PER_THREAD = bool(getattr(sys.flags, "context_aware_warnings", False))


class _ThreadsStream:
    """Standard output or standard error while read-backs run: what a reading thread writes is dropped,
    what another thread writes goes to the stream it stands in for (`stood_for`, None where the process
    had none)."""

    stood_for = None

    def __init__(self, stood_for):
        self.stood_for = stood_for

    def write(self, text):
        target = self._target()
        return len(text) if target is None else target.write(text)

    def flush(self):
        target = self._target()
        if target is not None:
            target.flush()

    def _target(self):
        return None if threading.get_ident() in _HOLDING else self.stood_for

    def __getattr__(self, name):
        return getattr(self.stood_for, name)


@contextlib.contextmanager
def _output_held():
    """Holds back, while it lasts, what the calling thread prints on standard output and standard error,
    and every warning; the streams of other threads reach where they did. The first read-back to begin puts
    a `_ThreadsStream` in front of each stream, the last to end puts back the stream it stood in for,
    unless something else has taken its place meanwhile (which then stands in front of it, and still
    reaches the streams through it)."""
    me = threading.get_ident()
    with _LOCK:
        if not _HOLDING:
            _hold()
        _HOLDING[me] += 1
    try:
        with warnings.catch_warnings(action="ignore") if _FILTERS_PER_THREAD else contextlib.nullcontext():
            yield
    finally:
        with _LOCK:
            _HOLDING[me] -= 1
            if not _HOLDING[me]:
                del _HOLDING[me]
            if not _HOLDING:
                _release()


def _hold():
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        if not isinstance(stream, _ThreadsStream):
            setattr(sys, name, _ThreadsStream(stream))
    if not _FILTERS_PER_THREAD:
        _IGNORING.append(warnings.catch_warnings(action="ignore"))
        _IGNORING[-1].__enter__()


def _release():
    if _IGNORING:
        _IGNORING.pop().__exit__(None, None, None)
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        if isinstance(stream, _ThreadsStream):
            setattr(sys, name, stream.stood_for)


def _in_forked_child():
    """A child forked while read-backs ran holds only those of the thread that forked, which go on in it:
    the other threads are not in the child, so what their read-backs set aside is put back there."""
    global _LOCK
    _LOCK = threading.Lock()  # (another thread may have held it as the process forked)
    me = threading.get_ident()
    mine = _HOLDING.get(me, 0)
    if _HOLDING and not mine:
        _release()
    _HOLDING.clear()
    if mine:
        _HOLDING[me] = mine


os.register_at_fork(after_in_child=_in_forked_child)
