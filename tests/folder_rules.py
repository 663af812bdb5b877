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
