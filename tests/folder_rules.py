"""The system's answers for a folder and a file an ordinary user may not change, for tests that run as the
superuser too (who may change anything): the calls the file-replacing writers make are refused as the
system refuses them for an ordinary user."""
import errno
import os
import tempfile


def _denied(path):
    return PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fspath(path))


def _in_folder(path, folder):
    return os.path.dirname(os.path.abspath(os.fspath(path))) == os.path.abspath(os.fspath(folder))


def refuse_new_entries(monkeypatch, folder):
    """Makes `folder` one that takes no new entry (no write permission on it): a new folder or a new file
    in it is refused; its files may still be written."""
    real_mkdtemp, real_open = tempfile.mkdtemp, os.open

    def mkdtemp(suffix=None, prefix=None, dir=None):
        if dir is not None and os.path.abspath(os.fspath(dir)) == os.path.abspath(os.fspath(folder)):
            raise _denied(os.path.join(os.fspath(dir), (prefix or "") + "new" + (suffix or "")))
        return real_mkdtemp(suffix, prefix, dir)

    def open_refusing_new_files(path, flags, mode=0o777, *, dir_fd=None):
        if flags & os.O_CREAT and _in_folder(path, folder) and not os.path.lexists(path):
            raise _denied(path)
        return real_open(path, flags, mode, dir_fd=dir_fd)

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    monkeypatch.setattr(os, "open", open_refusing_new_files)


def protect_file(monkeypatch, path):
    """Makes the file `path` one the process may not write (mode 0444 for an ordinary user)."""
    real_access, real_open = os.access, os.open
    protected = os.path.abspath(os.fspath(path))

    def access(name, mode, *args, **kwargs):
        if mode & os.W_OK and os.path.abspath(os.fspath(name)) == protected:
            return False
        return real_access(name, mode, *args, **kwargs)

    def open_read_only(name, flags, mode=0o777, *, dir_fd=None):
        if flags & (os.O_WRONLY | os.O_RDWR) and os.path.abspath(os.fspath(name)) == protected:
            raise _denied(name)
        return real_open(name, flags, mode, dir_fd=dir_fd)

    monkeypatch.setattr(os, "access", access)
    monkeypatch.setattr(os, "open", open_read_only)


# Real situations rather than answers: a child process of the test, as an ordinary user where asked.
# The interpreter cannot be started again as an ordinary user here (its library lies in a folder only the
# superuser may enter), so the child is the test process forked after its imports.

OTHER_USER = 65534  # "nobody", and "nogroup" as its group
_SYSTEM_TEMP = tempfile.gettempdir()  # taken before a test points the temporary folder elsewhere


def needs_superuser():
    """Skips the calling test unless it may make files of another user."""
    import pytest

    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("making another user's files takes the superuser")


def open_folder():
    """A new folder in the system's temporary folder that an ordinary user may enter (pytest's own
    folders are the superuser's alone); the caller removes it."""
    import pathlib

    folder = pathlib.Path(tempfile.mkdtemp(prefix="corvane-test-", dir=_SYSTEM_TEMP))
    folder.chmod(0o755)
    return folder


def give(path, uid=OTHER_USER, gid=None, mode=None):
    """Makes `path` belong to `uid` (and `gid`, by default the user's own group)."""
    os.chown(path, uid, uid if gid is None else gid, follow_symlinks=False)
    if mode is not None:
        os.chmod(path, mode)


class Child:
    """`function()` run in a forked child of the test process, as `user` (with no other groups) when
    given. `outcome()` waits for it: what it returned or raised, as (class name, text), or the signal
    that ended it."""

    def __init__(self, function, user=None):
        import warnings

        read_end, write_end = os.pipe()
        with warnings.catch_warnings():
            # Native libraries may have started threads; the child only writes files and leaves through
            # os._exit, without waiting for anything those threads hold.
            warnings.simplefilter("ignore", DeprecationWarning)
            self.pid = os.fork()
        if self.pid == 0:
            os.close(read_end)
            self._run(function, user, write_end)
        os.close(write_end)
        self._reader = os.fdopen(read_end)

    @staticmethod
    def _run(function, user, write_end):
        import json

        try:
            if user is not None:
                os.setgroups([])
                os.setresgid(user, user, user)
                os.setresuid(user, user, user)
            result = ("returned", repr(function()))
        except BaseException as error:  # everything goes to the parent, which judges it
            result = (type(error).__name__, str(error))
        os.write(write_end, json.dumps(result).encode())
        os._exit(0)

    _status = None

    def running(self):
        if self._status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self._status = status
        return self._status is None

    def outcome(self):
        import json

        text = self._reader.read()
        self._reader.close()
        if self._status is None:
            self._status = os.waitpid(self.pid, 0)[1]
        if os.WIFSIGNALED(self._status):
            return ("signal", os.WTERMSIG(self._status))
        return tuple(json.loads(text))


def run_in_child(function, user=None):
    return Child(function, user).outcome()


def waits_for_lock(pid, path):
    """Whether the process `pid` waits for a lock on the file `path` (the system lists each waiter)."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as locks:
        return any("->" in line and f" {pid} " in line and f":{inode} " in line for line in locks)


# System call numbers by machine, for refuse_system_calls.
_SYSTEM_CALLS = {
    "x86_64": {"rename": 82, "renameat": 264, "link": 86, "linkat": 265, "renameat2": 316},
    "aarch64": {"renameat": 38, "linkat": 37, "renameat2": 276},
}


def refuse_system_calls(refusals):
    """Makes every later call of the system calls in `refusals` (name to error number) fail with that
    error in this process, for its life, as a file system refuses what it cannot do (no exchanging
    rename: NFS; no hard links: FAT). For a forked child; skips the test where the numbers are unknown."""
    import ctypes
    import platform

    import pytest

    numbers = _SYSTEM_CALLS.get(platform.machine())
    if numbers is None or not hasattr(os, "fork"):
        pytest.skip("needs the system call numbers of this machine")

    class Instruction(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Instruction))]

    load_number, jump_if_equal, give_back = 0x20, 0x15, 0x06
    allow, fail_with = 0x7FFF0000, 0x00050000
    steps = [(load_number, 0, 0, 0)]
    for name, error in refusals.items():
        if name in numbers:
            steps += [(jump_if_equal, 0, 1, numbers[name]), (give_back, 0, 0, fail_with | error)]
    steps.append((give_back, 0, 0, allow))
    instructions = (Instruction * len(steps))(*[Instruction(*step) for step in steps])
    program = Program(len(steps), instructions)
    libc = ctypes.CDLL(None, use_errno=True)
    no_new_privileges, set_filter, filter_mode = 38, 22, 2
    if libc.prctl(no_new_privileges, 1, 0, 0, 0) != 0 or \
            libc.prctl(set_filter, filter_mode, ctypes.byref(program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
