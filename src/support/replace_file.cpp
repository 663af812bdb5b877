// Replacing a file through a complete new one, and resolving links (see corvane/replace_file.h).
#include "corvane/replace_file.h"

#include "corvane/adapter_io.h"
#include "corvane/errors.h"
#include "corvane/held_descriptors.h"
#include "corvane/imports.h"
#include "corvane/values.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

namespace {

/// How every entry this home makes beside a destination or in the system's temporary folder is named
/// at its start: a later write removes what a dead writer left under such a name, and nothing else.
constexpr const char *kOwnMark = ".corvane-replacing-";

/// How often a new name is drawn before giving up on it.
constexpr int kAttempts = 8;

/// The entry beside a destination whose lock a write holds while it moves a pair of files into place.
constexpr const char *kMovesLockName = ".corvane-replacing-moves";

/// How an entry is opened to be locked: never through a link, never waiting on a pipe nor taking a
/// terminal.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/// How a folder is opened to be locked.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// ---- The file system's own calls, their errors raised as the host's OSError

/// An open file descriptor, closed with its owner. A descriptor held for a lock is a `HeldDescriptor`,
/// which no forked child keeps.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

/// Raises the host's OSError (its subclass for `code`) with the system's text and `filename`, named as
/// the host's own file calls name a path (its `os.fspath`).
[[noreturn]] void raise_os_error(int code, nb::handle filename) {
    nb::object named = nb::steal(PyOS_FSPath(filename.ptr()));
    if (!named.is_valid()) throw nb::python_error();
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, named.ptr());
    throw nb::python_error();
}

/// Raises the host's OSError for `code` with `text` in place of the system's, where the system's says
/// less than is known (ENXIO of a pipe: "No such device or address").
[[noreturn]] void raise_os_error(int code, const char *text, nb::handle filename) {
    nb::object named = nb::steal(PyOS_FSPath(filename.ptr()));
    if (!named.is_valid()) throw nb::python_error();
    raise_instance(nb::handle(PyExc_OSError)(nb::int_(code), nb::str(text), named));
}

/// `path` as the file system names it (the host's `os.fsencode`). A NUL inside is refused with the
/// host's own ValueError, where the system call would read a shorter name.
std::string file_name(nb::handle path) {
    nb::object encoded = import_from("os", "fsencode")(path);
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) throw nb::python_error();
    std::string name(data, static_cast<size_t>(size));
    if (name.find('\0') != std::string::npos) raise_text(PyExc_ValueError, "embedded null byte");
    return name;
}

/// `name`, as the file system names it, as the host's text (its `os.fsdecode`).
nb::object host_name(const std::string &name) {
    nb::object decoded = nb::steal(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!decoded.is_valid()) throw nb::python_error();
    return decoded;
}

/// Takes a lock on `fd`, exclusive (`LOCK_EX`) or shared (`LOCK_SH`), waiting for whoever holds one it
/// cannot share; the host's signal handlers run while it waits (Ctrl-C ends the wait). False where the
/// file system keeps no locks.
bool lock_waiting(int fd, int kind = LOCK_EX) {
    for (;;) {
        int result = 0, code = 0;
        {
            nb::gil_scoped_release unlocked;
            result = ::flock(fd, kind);
            code = errno;
        }
        if (result == 0) return true;
        if (code != EINTR) return false;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

/// Takes an exclusive lock on `fd` if nobody holds one.
bool lock_taken(int fd) {
    int result = 0;
    do result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

/// Whether `fd` is still the entry named `name`: a write that met the entry before it was locked took it
/// for a dead writer's and removed it.
bool still_named(int fd, const std::string &name) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0) return false;
    return held.st_nlink > 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/// Swaps the files named `one` and `other` in one step; false where the file system cannot.
bool exchanged(const std::string &one, const std::string &other, nb::handle shown) {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned kRenameExchange = 1u << 1;  // RENAME_EXCHANGE, which older C libraries do not name
    if (::syscall(SYS_renameat2, AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), kRenameExchange) == 0) return true;
    int code = errno;
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) return false;
    raise_os_error(code, shown);
#else
    (void)one, (void)other, (void)shown;
    return false;
#endif
}

void rename_or_raise(const std::string &from, const std::string &to, nb::handle shown) {
    if (::rename(from.c_str(), to.c_str()) != 0) raise_os_error(errno, shown);
}

// ---- What a file has besides its bytes

#if defined(__linux__)
/// The names `list(buffer, size)` gives (an extended attribute call); false when they cannot be read.
/// A file system without extended attributes gives none.
template <typename List>
bool attribute_names(List &&list, std::vector<std::string> &names) {
    for (;;) {
        ssize_t size = list(nullptr, 0);
        if (size < 0) return errno == EOPNOTSUPP;
        std::string buffer(static_cast<size_t>(size), '\0');
        ssize_t got = size == 0 ? 0 : list(buffer.data(), buffer.size());
        if (got < 0 && errno == ERANGE) continue;  // an attribute was added meanwhile
        if (got < 0) return false;
        names.clear();
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            size_t end = buffer.find('\0', at);
            if (end == std::string::npos || end > static_cast<size_t>(got)) end = static_cast<size_t>(got);
            names.emplace_back(buffer, at, end - at);
            at = end + 1;
        }
        return true;
    }
}

/// The value of the extended attribute `attribute` of the file `name`; false when it cannot be read.
bool attribute_value(const std::string &name, const std::string &attribute, std::string &value) {
    for (;;) {
        ssize_t size = ::lgetxattr(name.c_str(), attribute.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.assign(static_cast<size_t>(size), '\0');
        ssize_t got = size == 0 ? 0 : ::lgetxattr(name.c_str(), attribute.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return false;
        value.resize(static_cast<size_t>(got));
        return true;
    }
}

/// Gives the new file open at `fd` the extended attributes of the file `old` and no others (a folder's
/// default ACL gives a new file one of its own). False where one cannot be read, set or removed.
bool attributes_copied(int fd, const std::string &old) {
    std::vector<std::string> wanted, present;
    if (!attribute_names([&](char *buffer, size_t size) { return ::llistxattr(old.c_str(), buffer, size); }, wanted))
        return false;
    if (!attribute_names([&](char *buffer, size_t size) { return ::flistxattr(fd, buffer, size); }, present))
        return false;
    for (const std::string &attribute : present) {
        if (std::find(wanted.begin(), wanted.end(), attribute) != wanted.end()) continue;
        if (::fremovexattr(fd, attribute.c_str()) != 0 && errno != ENODATA) return false;
    }
    std::string value;
    for (const std::string &attribute : wanted) {
        if (!attribute_value(old, attribute, value)) return false;
        if (::fsetxattr(fd, attribute.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}
#endif

/// Gives the new file open at `fd` what the regular file `old` (named `old_name`) has besides its bytes,
/// in this order: its group (a new group clears the set-id bits), its extended attributes (an ACL sets
/// the group's permission bits) and its permission bits. False where the process may not give it all of
/// them: the old file's owner is the process, but its group may be one the process is not in.
bool took_what_else_it_had(int fd, const std::string &old_name, const struct stat &old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    if (now.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) return false;
#if defined(__linux__)
    if (!attributes_copied(fd, old_name)) return false;
#else
    (void)old_name;
#endif
    mode_t bits = old.st_mode & 07777;
    if (::fchmod(fd, bits) != 0 || ::fstat(fd, &now) != 0) return false;
    // The system drops a set-group-id bit silently for a group the process is not in.
    return (now.st_mode & 07777) == bits && now.st_gid == old.st_gid;
}

// ---- Entries of this home's naming, locked while a write uses them

/// An entry of this home's naming (a write's folder, or the file content in memory is staged in) with
/// the descriptor through which the write holds its lock; no path where none could be made.
struct HeldEntry {
    nb::object path;
    HeldDescriptor lock;
};

void remove_folder(nb::handle folder) {
    import_from("shutil", "rmtree")(folder, nb::arg("ignore_errors") = true);
}

/// The names in the folder `folder` that begin with this home's mark.
std::vector<std::string> marked_names(const std::string &folder) {
    std::vector<std::string> names;
    DIR *listing = ::opendir(folder.c_str());
    if (listing == nullptr) return names;
    size_t mark = std::strlen(kOwnMark);
    while (const dirent *entry = ::readdir(listing))
        if (std::strncmp(entry->d_name, kOwnMark, mark) == 0) names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

/// `text` as a path of `like`'s type.
nb::object path_like(nb::handle like, nb::handle text) {
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(like.ptr())))(text);
}

/// Removes the entry `name` of `folder` (`path` in full) when a dead writer left it: a folder or file of
/// the process's user that nobody holds locked. The lock is held while it is removed, so two writes
/// never remove one entry, and one whose name is reused meanwhile is another entry and stays.
void remove_if_abandoned(nb::handle folder, const std::string &path, const std::string &name) {
    // Only a folder or regular file of the process's user is opened: opening a device may act on it.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return;
    HeldDescriptor entry = HeldDescriptor::opened(path, kEntryFlags);
    if (!entry.valid() || ::fstat(entry.get(), &info) != 0 || info.st_uid != ::geteuid()) return;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return;
    if (!lock_taken(entry.get()) || !still_named(entry.get(), path)) return;
    if (S_ISREG(info.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    remove_folder(folder.attr("joinpath")(host_name(name)));
}

/// Removes what writers that died (killed, or their machine stopped) left in `folder`.
void remove_what_dead_writers_left(nb::handle folder) {
    std::string where = file_name(folder);
    for (const std::string &name : marked_names(where)) remove_if_abandoned(folder, where + "/" + name, name);
}

/// Locks the entry `held` made, waiting for a write that is removing it; false when such a write
/// removed it (a new one is made then).
bool locked_in_place(HeldEntry &held) {
    return !lock_waiting(held.lock.get()) || still_named(held.lock.get(), file_name(held.path));
}

/// A new folder of this home's naming (mode 0700) in `parent`, as a path of `like`'s type, locked, once
/// what dead writers left there is removed. Raises the host's OSError when `parent` takes no new entry.
HeldEntry new_held_folder(nb::handle like, nb::handle parent) {
    nb::object where = path_like(like, parent);
    remove_what_dead_writers_left(where);
    nb::object mkdtemp = import_from("tempfile", "mkdtemp");
    for (int attempt = 0;; ++attempt) {
        nb::object made = mkdtemp(nb::arg("prefix") = kOwnMark, nb::arg("suffix") = "", nb::arg("dir") = where);
        HeldEntry folder{path_like(like, made), HeldDescriptor()};
        std::string name = file_name(folder.path);
        folder.lock = HeldDescriptor::opened(name, kFolderFlags);
        if (!folder.lock.valid()) {
            int code = errno;
            // Another write removed it before it was locked, taking it for a dead writer's: a new one.
            if (code == ENOENT && attempt < kAttempts) continue;
            ::rmdir(name.c_str());
            raise_os_error(code, folder.path);
        }
        if (locked_in_place(folder) || attempt == kAttempts) return folder;
    }
}

/// A new folder beside `target`; no path when its folder takes no new entry.
HeldEntry new_held_folder_beside(nb::handle target) {
    try {
        return new_held_folder(target, target.attr("parent"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return {};
    }
}

/// The lock entry `name` (made where there is none, read-only: nothing is ever written to it), open;
/// none where its folder takes no new entry or something other than a regular file has its name. A
/// made entry is readable by all whatever the umask, so every user's writer can open it and lock it,
/// and every reader pass it (`pass_moves_gate`).
HeldDescriptor opened_lock_entry(const std::string &name) {
    for (int attempt = 0; attempt <= kAttempts; ++attempt) {
        HeldDescriptor entry = HeldDescriptor::opened(name, kEntryFlags);
        if (!entry.valid() && errno == ENOENT) {
            entry = HeldDescriptor::opened(name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
            if (entry.valid()) ::fchmod(entry.get(), 0444);
        }
        if (entry.valid()) {
            struct stat info {};
            if (::fstat(entry.get(), &info) == 0 && S_ISREG(info.st_mode)) return entry;
            return {};
        }
        if (errno != EEXIST && errno != ENOENT) return {};  // else removed or made meanwhile: again
    }
    return {};
}

/// The folder `folder`, open and locked shared for a read, waiting for a writer that holds it; none
/// where the process may not open it (no read permission) or the file system keeps no locks.
HeldDescriptor folder_held_for_reading(const std::string &folder) {
    HeldDescriptor held = HeldDescriptor::opened(folder, kFolderFlags, 0, LockUse::read_folder);
    if (held.valid() && !lock_waiting(held.get(), LOCK_SH)) held.reset();
    return held;
}

/// Waits while a writer holds the entry of `folder` whose lock it takes before it waits for the folder's
/// (see `MovesLock`), so a read that begins while a writer waits comes after its moves, and readers that
/// keep coming never keep it out. Goes straight on where there is no entry (no writer is moving files
/// there) or none the process may open.
void pass_moves_gate(const std::string &folder) {
    std::string name = folder + "/" + kMovesLockName;
    struct stat info {};
    // Only a regular file is opened: opening a device may act on it.
    if (::lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    HeldDescriptor entry = HeldDescriptor::opened(name, kEntryFlags);
    if (entry.valid() && ::fstat(entry.get(), &info) == 0 && S_ISREG(info.st_mode)) lock_waiting(entry.get(), LOCK_SH);
}

/// Refuses to wait for the folder open at `opened` (named `folder`) where the calling thread holds it
/// for reading: a call made while it reads (a log handler) cannot wait for that read to end. A writer
/// on another thread of the process waits for the read, as one in another process does.
void refuse_waiting_for_own_read(const HeldDescriptor &opened, const std::string &folder) {
    struct stat info {};
    if (!opened.valid() || ::fstat(opened.get(), &info) != 0 || !thread_reads_folder(info.st_dev, info.st_ino)) return;
    raise_os_error(EDEADLK,
                   "this thread of the process is reading files of this folder, and moving files into it waits "
                   "for that read to end",
                   host_name(folder));
}

/// The entry of this home's naming whose lock a write holds while it waits for a folder and moves a pair
/// of files into it (see `MovesLock`). The entry is one nothing renames: the write that holds it removes
/// it when its moves are done, still holding it, and a writer that finds the entry gone once it has the
/// lock takes the new one's (so two writers never hold two entries of one name). Nothing is held where
/// it cannot be opened or made, nor where the file system keeps no locks.
class MovesEntry {
public:
    explicit MovesEntry(const std::string &folder) {
        std::string name = folder + "/" + kMovesLockName;
        for (int attempt = 0; attempt <= kAttempts && !lock_.valid(); ++attempt) {
            HeldDescriptor entry = opened_lock_entry(name);
            if (!entry.valid() || !lock_waiting(entry.get())) break;
            if (still_named(entry.get(), name)) {
                lock_ = std::move(entry);
                name_ = name;
            }
        }
    }
    MovesEntry(const MovesEntry &) = delete;
    MovesEntry &operator=(const MovesEntry &) = delete;
    ~MovesEntry() {
        if (!name_.empty()) ::unlink(name_.c_str());
    }

private:
    HeldDescriptor lock_;
    std::string name_;  ///< the entry held, removed before its lock is let go; empty where none is held
};

/// The locks a write holds on a folder while it moves a pair of files into it: first that of an entry of
/// this home's naming there (`MovesEntry`), which readers pass (`pass_moves_gate`) before they take the
/// folder's, then the folder's own, which readers share (see `ReplacingHeldOff`). So while the write
/// waits for the reads under way, no new one begins, and once they end it moves its files. A writer that
/// may not open the folder for reading holds the entry's alone, which keeps it apart from the other
/// writers and from the reads that begin while it holds it. The lock of a writer killed meanwhile goes
/// with it; its entry is then a dead writer's, which the next write of its user removes or takes over.
class MovesLock {
public:
    explicit MovesLock(const std::string &folder) : folder_(HeldDescriptor::opened(folder, kFolderFlags)) {
        refuse_waiting_for_own_read(folder_, folder);
        entry_.emplace(folder);
        if (folder_.valid() && !lock_waiting(folder_.get(), LOCK_EX)) folder_.reset();
    }
    MovesLock(const MovesLock &) = delete;
    MovesLock &operator=(const MovesLock &) = delete;

private:
    HeldDescriptor folder_;            ///< let go of last
    std::optional<MovesEntry> entry_;  ///< taken first, before the folder's lock is waited for
};

nb::object open_flags(nb::handle os, const char *access) {
    return os.attr(access) | nb::getattr(os, "O_CLOEXEC", nb::int_(0)) | nb::getattr(os, "O_BINARY", nb::int_(0));
}

/// A new empty file of this home's naming beside `target` (never named after the destination, whose name
/// may already be as long as the folder allows), open for writing and locked, once what dead writers
/// left there is removed; no path when the folder takes no new file.
HeldEntry new_held_file_beside(nb::handle os, nb::handle target) {
    remove_what_dead_writers_left(target.attr("parent"));
    nb::object token_hex = import_from("secrets", "token_hex");
    nb::object flags = open_flags(os, "O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    for (int attempt = 0;; ++attempt) {
        nb::object path = target.attr("with_name")(nb::str("{}{}").format(kOwnMark, token_hex(6)));
        nb::object descriptor;
        try {
            descriptor = os.attr("open")(path, flags, nb::int_(0666));
        } catch (nb::python_error &error) {
            if (attempt < kAttempts && error.matches(PyExc_FileExistsError)) continue;
            if (error.matches(PyExc_OSError)) return {};
            throw;
        }
        HeldEntry stage{path, HeldDescriptor::adopted(nb::cast<int>(descriptor))};
        if (locked_in_place(stage) || attempt == kAttempts) return stage;
    }
}

/// Removes `folder`, which is empty once its files moved into place (what else a writer left there, and
/// the old files kept aside, is removed with it), then lets go of its lock.
void remove_held_folder(nb::handle os, HeldEntry &folder) {
    try {
        os.attr("rmdir")(folder.path);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
        remove_folder(folder.path);
    }
    folder.lock.reset();
}

void remove_quietly(nb::handle os, nb::handle path) {
    try {
        os.attr("unlink")(path);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// ---- Writing content

/// The error number of an OSError (0 for other errors and an OSError without one).
int error_number(const nb::python_error &error) {
    if (!error.matches(PyExc_OSError)) return 0;
    nb::object number = error.value().attr("errno");
    return number.is_none() ? 0 : nb::cast<int>(number);
}

/// Whether `error` refuses a file's name, one no folder can hold: too long, a NUL inside, an encoding
/// the file system refuses.
bool refused_name(const nb::python_error &error) {
    if (error.matches(PyExc_ValueError)) return true;
    int code = error_number(error);
    return code == ENAMETOOLONG || code == EILSEQ || code == EINVAL;
}

/// Creates `path`, a new empty file with the usual permissions (0666 less the umask).
void create_new_file(nb::handle os, nb::handle path) {
    nb::object flags = open_flags(os, "O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    os.attr("close")(os.attr("open")(path, flags, nb::int_(0666)));
}

/// Creates `path` empty; false when its name is refused.
bool created_empty(nb::handle os, nb::handle path) {
    try {
        create_new_file(os, path);
        return true;
    } catch (nb::python_error &error) {
        if (refused_name(error)) return false;
        throw;
    }
}

/// Runs `body`, then closes `descriptor`, also when `body` fails.
template <typename Body>
void closing(nb::handle os, nb::handle descriptor, Body &&body) {
    try {
        body();
    } catch (...) {
        os.attr("close")(descriptor);
        throw;
    }
    os.attr("close")(descriptor);
}

void flush_to_disk(nb::handle os, nb::handle path) {
    nb::object descriptor = os.attr("open")(path, open_flags(os, "O_RDONLY"));
    closing(os, descriptor, [&] { os.attr("fsync")(descriptor); });
}

/// Reserves the room a file growing from `old_size` to `new_size` bytes needs, so a full disk refuses
/// the content before any of it is written. A file system that cannot reserve room is written as it is.
void reserve_room(nb::handle os, nb::handle descriptor, Py_ssize_t old_size, Py_ssize_t new_size) {
    if (new_size <= old_size || !nb::hasattr(os, "posix_fallocate")) return;
    try {
        os.attr("posix_fallocate")(descriptor, old_size, new_size - old_size);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
        int code = error_number(error);
        if (code == EOPNOTSUPP || code == ENOSYS || code == EINVAL) return;
        try {
            os.attr("ftruncate")(descriptor, old_size);  // what was reserved before the refusal
        } catch (nb::python_error &cleanup) {
            if (!cleanup.matches(PyExc_OSError)) throw;
        }
        throw;
    }
}

/// Content already in memory: byte buffers taken once from the caller's iterable, and their size.
struct Buffers {
    std::vector<nb::object> views;
    Py_ssize_t size = 0;
};

Buffers buffers_of(nb::handle parts) {
    Buffers content;
    for (nb::handle part : parts) {
        nb::object view = nb::steal(PyMemoryView_FromObject(part.ptr()));
        if (!view.is_valid()) throw nb::python_error();
        content.size += PyMemoryView_GET_BUFFER(view.ptr())->len;
        content.views.push_back(std::move(view));
    }
    return content;
}

/// Writes all of the byte buffer `part` to the open `descriptor`, however little each system write takes.
void write_buffer(nb::handle os, nb::handle descriptor, nb::handle part) {
    nb::object view = nb::steal(PyMemoryView_FromObject(part.ptr()));
    if (!view.is_valid()) throw nb::python_error();
    Py_ssize_t total = PyMemoryView_GET_BUFFER(view.ptr())->len, done = 0;
    while (done < total) {
        nb::object rest = nb::steal(PySequence_GetSlice(view.ptr(), done, total));
        if (!rest.is_valid()) throw nb::python_error();
        auto written = nb::cast<Py_ssize_t>(os.attr("write")(descriptor, rest));
        if (written <= 0) {
            nb::object eio = import_from("errno", "EIO");
            raise_instance(nb::handle(PyExc_OSError)(eio, os.attr("strerror")(eio)));
        }
        done += written;
    }
}

void write_all(nb::handle os, nb::handle descriptor, const Buffers &content) {
    for (const nb::object &view : content.views) write_buffer(os, descriptor, view);
}

/// Copies the content of the file `source` to the open `descriptor`, from where it stands.
void copy_content(nb::handle os, nb::handle source, nb::handle descriptor) {
    nb::object input = os.attr("open")(source, open_flags(os, "O_RDONLY"));
    closing(os, input, [&] {
        for (;;) {
            nb::object block = os.attr("read")(input, nb::int_(1 << 20));
            if (nb::len(block) == 0) return;
            write_buffer(os, descriptor, block);
        }
    });
}

/// Writes `size` bytes, which `fill(descriptor)` writes, into `final` open at `descriptor` (see
/// `write_into`).
void fill_opened(nb::handle os, nb::handle final, nb::handle descriptor, Py_ssize_t size,
                 const std::function<void(nb::handle)> &fill) {
    int fd = nb::cast<int>(descriptor);
    struct stat info {};
    if (::fstat(fd, &info) != 0) raise_os_error(errno, final);
    if (!S_ISREG(info.st_mode)) return fill(descriptor);
    if (lock_waiting(fd) && ::fstat(fd, &info) != 0) raise_os_error(errno, final);
    reserve_room(os, descriptor, static_cast<Py_ssize_t>(info.st_size), size);
    fill(descriptor);
    os.attr("ftruncate")(descriptor, size);
    os.attr("fsync")(descriptor);
}

/// Writes `size` bytes, which `fill(descriptor)` writes, into `final` as a plain write would reach it
/// (through its links, creating a new file with the usual permissions), without ever truncating it
/// first: the room is reserved, the content written over the old, and the file then cut to its length.
/// A regular file is locked meanwhile, so that writers copying into it take turns and it ends as one
/// of them wrote it. `opened`: `final` opened ahead (a pipe, see `opened_pipe`), which the caller closes.
void write_into(nb::handle os, nb::handle final, Py_ssize_t size, const std::function<void(nb::handle)> &fill,
                int opened = -1) {
    if (opened >= 0) return fill_opened(os, final, nb::int_(opened), size, fill);
    nb::object descriptor = os.attr("open")(final, open_flags(os, "O_WRONLY") | os.attr("O_CREAT"), nb::int_(0666));
    // Held as a lock's descriptor: a child forked while the content is copied in keeps no copy of the
    // file's lock, which would keep other writers copying into the file waiting for the child's life.
    HeldDescriptor held = HeldDescriptor::adopted(nb::cast<int>(descriptor));
    fill_opened(os, final, descriptor, size, fill);
}

/// Copies the file `source` into `final` (see `write_into`).
void copy_into(nb::handle os, nb::handle source, nb::handle final, int opened = -1) {
    auto size = nb::cast<Py_ssize_t>(os.attr("path").attr("getsize")(source));
    write_into(os, final, size, [&](nb::handle descriptor) { copy_content(os, source, descriptor); }, opened);
}

/// `os.replace(source, target)`; false when the target's name is one no folder can hold (the rename
/// reports it for both names; writing it in place reports it for the destination alone). Its other
/// errors name the file replaced as the caller names it, `shown`, never the new file's hidden folder.
bool renamed(nb::handle os, nb::handle source, nb::handle target, nb::handle shown) {
    try {
        os.attr("replace")(source, target);
        return true;
    } catch (nb::python_error &error) {
        if (refused_name(error)) return false;
        int code = error_number(error);
        if (code == 0 || error.value().attr("filename").is_none()) throw;
        raise_os_error(code, shown);
    }
}

// ---- Where each file goes, decided for all before any moves

enum class Kind { absent, regular, other };

/// The file a write named `shown` (as the caller names it) replaces: `target`, which is `shown` or the
/// file its links name, and what is there now.
struct Place {
    nb::object shown, target;
    Kind kind = Kind::absent;
    struct stat info {};
    bool ours = false;  ///< a regular file the process owns and may write: a new file may take its place
};

/// Raises what writing `shown` meets (a folder, a loop of links, a file the process may not write),
/// naming it as the caller does.
void check_writable(nb::handle os, nb::handle shown) {
    nb::object flags = open_flags(os, "O_WRONLY") | nb::getattr(os, "O_NOCTTY", nb::int_(0));
    os.attr("close")(os.attr("open")(shown, flags));
}

/// `target`'s status; false when it cannot be had (the write then meets and reports why).
bool status_of(nb::handle target, struct stat &info) {
    try {
        return ::stat(file_name(target).c_str(), &info) == 0;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

bool owned_by_process(nb::handle os, const struct stat &info) {
    if (!nb::hasattr(os, "geteuid")) return true;
    return nb::int_(info.st_uid).equal(os.attr("geteuid")());
}

Place place_of(nb::handle os, nb::handle shown) {
    Place place{nb::borrow(shown), nb::borrow(shown)};
    if (truthy(shown.attr("is_symlink")())) {
        place.target = resolved_path(shown);
        if (truthy(place.target.attr("is_symlink")())) {  // a loop: opening it reports the loop
            check_writable(os, shown);
            place.kind = Kind::other;
            return place;
        }
    }
    if (!status_of(place.target, place.info)) return place;
    if (!S_ISREG(place.info.st_mode)) {
        if (S_ISDIR(place.info.st_mode)) check_writable(os, shown);
        place.kind = Kind::other;
        return place;
    }
    place.kind = Kind::regular;
    place.ours = owned_by_process(os, place.info) && truthy(os.attr("access")(place.target, os.attr("W_OK")));
    if (!place.ours) check_writable(os, shown);
    return place;
}

/// The pipe of `place` opened for writing, ahead of the moves that copy content into it; none for a file
/// of another kind. A pipe that no process reads is refused at once: a plain open would wait for a reader
/// without end. Writing into it then waits for the reader, as a plain write does.
Descriptor opened_pipe(const Place &place) {
    if (place.kind != Kind::other || !S_ISFIFO(place.info.st_mode)) return {};
    Descriptor pipe(::open(file_name(place.shown).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!pipe.valid() && errno == ENXIO) raise_os_error(ENXIO, "No process reads the pipe", place.shown);
    if (!pipe.valid()) raise_os_error(errno, place.shown);
    int flags = ::fcntl(pipe.get(), F_GETFL);
    if (flags == -1 || ::fcntl(pipe.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) raise_os_error(errno, place.shown);
    return pipe;
}

/// One file of a write on its way: the new file `source`, in the write's folder, and its place.
struct Move {
    nb::object source;
    Place place;
    bool by_rename = false;  ///< else the content is copied in
    nb::object aside;        ///< the old file, kept until every file of the write is in place
    Descriptor pipe;         ///< the pipe copied into, opened ahead (see `opened_pipe`)
    bool done = false;
};

/// Whether the new file `source` lies on the file system of the file it replaces (of its folder, when
/// there is none): a rename cannot cross to another.
bool same_file_system(const std::string &source, const Place &place) {
    struct stat made {}, there {};
    if (::stat(source.c_str(), &made) != 0) return false;
    if (place.kind == Kind::regular) return made.st_dev == place.info.st_dev;
    return status_of(place.target.attr("parent"), there) && made.st_dev == there.st_dev;
}

/// Whether the folder of the file of `place` takes a new entry from the process: a rename puts one there.
/// A companion may be a link into another folder than the named file's.
bool folder_takes_entries(const Place &place) {
    std::string folder = file_name(place.target.attr("parent"));
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

/// Whether the new file `source` could be given all that the old file of `place` has besides its bytes.
bool given_what_else_it_had(const std::string &source, const Place &place) {
    Descriptor made(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    return made.valid() && took_what_else_it_had(made.get(), file_name(place.target), place.info);
}

/// How the new file `source` takes the place of `shown`: in one rename where it can be all the old file
/// was (it is given that here), else by copying its content in.
Move planned_move(nb::handle os, nb::handle source, nb::handle shown, bool rename_possible) {
    Move move;
    move.source = nb::borrow(source);
    move.place = place_of(os, shown);
    if (!rename_possible || move.place.kind == Kind::other) return move;
    std::string made = file_name(source);
    if (!same_file_system(made, move.place) || !folder_takes_entries(move.place)) return move;
    move.by_rename = move.place.kind == Kind::absent || (move.place.ours && given_what_else_it_had(made, move.place));
    return move;
}

/// A copy of the old file of `move` in the write's folder `folder`, given what else it had.
nb::object copied_aside(nb::handle os, const Move &move, nb::handle folder) {
    nb::object token = import_from("secrets", "token_hex")(6);
    nb::object aside = folder.attr("joinpath")(nb::str("{}old-{}").format(kOwnMark, token));
    create_new_file(os, aside);
    nb::object descriptor = os.attr("open")(aside, open_flags(os, "O_WRONLY"));
    closing(os, descriptor, [&] {
        copy_content(os, move.place.shown, descriptor);
        took_what_else_it_had(nb::cast<int>(descriptor), file_name(move.place.target), move.place.info);
    });
    return aside;
}

/// A second name in `folder` for the old file of `move`; a copy of it where the file system has no
/// hard links.
nb::object linked_aside(nb::handle os, const Move &move, nb::handle folder) {
    std::string old = file_name(move.place.target);
    for (int attempt = 0; attempt <= kAttempts; ++attempt) {
        nb::object aside = folder.attr("joinpath")(nb::str("{}old-{}").format(kOwnMark, attempt));
        if (::link(old.c_str(), file_name(aside).c_str()) == 0) return aside;
        if (errno != EEXIST) break;
    }
    return copied_aside(os, move, folder);
}

/// Renames the new file of `move` onto the old one, which stays in `folder`: the two swapped in one
/// step, or where the file system cannot, the old one first given a second name there.
void swap_in(nb::handle os, Move &move, nb::handle folder) {
    std::string made = file_name(move.source), old = file_name(move.place.target);
    if (exchanged(made, old, move.place.shown)) {
        move.aside = move.source;
        return;
    }
    move.aside = linked_aside(os, move, folder);
    rename_or_raise(made, old, move.place.shown);
}

/// Renames the new file of `move` into its place (see `swap_in` for `keep_old`); false where no rename
/// can put it there: a name no folder can hold, a mount point (a file bind-mounted on the destination,
/// or a companion), which the system never lets a rename replace, or a file in another mount of the
/// same file system (a link into a bind-mounted folder), which no rename reaches (EXDEV).
bool renamed_into_place(nb::handle os, Move &move, nb::handle folder, bool keep_old) {
    try {
        if (keep_old) {
            swap_in(os, move, folder);
            return true;
        }
        return renamed(os, move.source, move.place.target, move.place.shown);
    } catch (nb::python_error &error) {
        int code = error_number(error);
        if (code != EBUSY && code != EXDEV) throw;
        move.aside = nb::object();
        return false;
    }
}

/// Puts the new file of `move` in its place; `keep_old`: keeps the file it replaces aside in `folder`
/// until the write is complete, so that `put_back` can restore it.
void carry_out(nb::handle os, Move &move, nb::handle folder, bool keep_old) {
    keep_old = keep_old && move.place.kind == Kind::regular;
    if (move.by_rename) {
        flush_to_disk(os, move.source);
        move.by_rename = renamed_into_place(os, move, folder, keep_old);
    }
    if (!move.by_rename) {
        if (keep_old) move.aside = copied_aside(os, move, folder);
        copy_into(os, move.source, move.place.shown, move.pipe.get());
    }
    move.done = true;
}

/// Undoes a completed `move`: the old file kept aside back in its place, or no file where there was
/// none. As far as it goes: the error that stopped the write is the one reported.
void put_back(nb::handle os, const Move &move) {
    if (!move.done) return;
    try {
        if (move.by_rename && move.aside.is_valid())
            rename_or_raise(file_name(move.aside), file_name(move.place.target), move.place.shown);
        else if (move.by_rename)
            rename_or_raise(file_name(move.place.target), file_name(move.source), move.place.shown);
        else if (move.aside.is_valid())
            copy_into(os, move.aside, move.place.shown);
        else if (move.place.kind == Kind::absent)
            os.attr("unlink")(move.place.target);
    } catch (nb::python_error &) {
    }
}

/// The regular files `write` left in `folder` beside `main`, by name.
std::vector<nb::object> companions_of(nb::handle os, nb::handle folder, nb::handle main) {
    std::vector<nb::object> found;
    nb::object names = os.attr("listdir")(folder);
    names.attr("sort")();
    nb::object main_name = main.attr("name");
    for (nb::handle name : names) {
        if (name.equal(main_name)) continue;
        nb::object path = folder.attr("joinpath")(name);
        if (truthy(path.attr("is_symlink")()) || !truthy(path.attr("is_file")())) continue;
        found.push_back(path);
    }
    return found;
}

/// The places of the companions `moves` put in place, as `write_replacing`'s check is handed them.
nb::list places_of(const std::vector<Move> &moves) {
    nb::list places;
    for (const Move &move : moves) places.append(move.place.shown);
    return places;
}

/// Puts what `write` left in `folder` in place, all of it or none: where each file goes is decided (and
/// a file that cannot be placed, or that `check` refuses, refuses the write) before any moves; the
/// companions move first, so the main file never names one that is not there yet, and a failed move
/// puts back those moved before it. A single file's rename is one step for other writers already; a
/// pair's moves are made under the lock of its folder, one write at a time, and planned only once the
/// write holds it (what the write before it put there is what it replaces). `pipe`: the destination,
/// opened ahead where it is a pipe.
void put_in_place(nb::handle os, nb::handle folder, nb::handle main, nb::handle destination, bool rename_possible,
                  Descriptor pipe, const std::function<void(nb::handle)> &check) {
    std::vector<nb::object> companions = companions_of(os, folder, main);
    std::optional<MovesLock> lock;
    if (!companions.empty()) lock.emplace(file_name(place_of(os, destination).target.attr("parent")));
    Move main_move = planned_move(os, main, destination, rename_possible);
    nb::object beside = main_move.place.target.attr("parent");
    std::vector<Move> moves;
    for (const nb::object &companion : companions)
        moves.push_back(planned_move(os, companion, beside.attr("joinpath")(companion.attr("name")), rename_possible));
    if (check) check(places_of(moves));
    for (Move &move : moves) move.pipe = opened_pipe(move.place);
    main_move.pipe = std::move(pipe);
    moves.push_back(std::move(main_move));
    size_t done = 0;
    try {
        for (; done < moves.size(); ++done) carry_out(os, moves[done], folder, done + 1 < moves.size());
    } catch (...) {
        while (done-- > 0) put_back(os, moves[done]);
        throw;
    }
}

/// The name `write` is handed: that of the file replaced, so a library names its companions after it;
/// through a link whose extension that file's name lacks, with the link's extension added, since the
/// library chooses the format by it.
nb::object handed_name(nb::handle destination, nb::handle target) {
    nb::object name = destination.attr("name"), target_name = target.attr("name");
    if (name.equal(target_name)) return name;
    nb::object extension = path_suffix(destination).attr("lower")();
    if (truthy(target_name.attr("lower")().attr("endswith")(extension))) return target_name;
    return nb::str("{}{}").format(target_name, path_suffix(destination));
}

/// Whether `write` wrote the main file: a file left empty or removed was never written.
bool wrote_something(nb::handle main) {
    if (!truthy(main.attr("is_file")())) return false;
    return nb::cast<Py_ssize_t>(main.attr("stat")().attr("st_size")) > 0;
}

/// The new folder of a write and the empty file in it that `write` is handed (none for a name no folder
/// can hold).
struct WriteFolder {
    HeldEntry held;
    nb::object main;
    bool beside = false;  ///< the folder lies beside the file replaced, so a rename can put files in place
};

/// Makes the folder of a write to `destination` (see `WriteFolder`): beside the file replaced, or where
/// nothing new fits there (a folder that takes no new entry, a path longer than the system takes), in
/// the system's temporary folder, whence the files are copied in.
WriteFolder new_write_folder(nb::handle os, nb::handle destination, const Place &named) {
    nb::object name = handed_name(destination, named.target);
    WriteFolder folder;
    if (named.kind != Kind::other) folder.held = new_held_folder_beside(named.target);
    try {
        if (folder.held.path.is_valid()) {
            nb::object main = folder.held.path.attr("joinpath")(name);
            if (created_empty(os, main)) {
                folder.main = main;
                folder.beside = true;
                return folder;
            }
            remove_held_folder(os, folder.held);
        }
        folder.held = new_held_folder(destination, import_from("tempfile", "gettempdir")());
        nb::object main = folder.held.path.attr("joinpath")(name);
        if (created_empty(os, main)) folder.main = main;
        return folder;
    } catch (...) {
        if (folder.held.path.is_valid()) remove_folder(folder.held.path);
        throw;
    }
}

}  // namespace

ReplacingHeldOff::~ReplacingHeldOff() { release(); }

void ReplacingHeldOff::add(nb::handle file) {
    nb::object path = import_module("os").attr("path");
    std::string name;
    try {
        name = file_name(path.attr("dirname")(path.attr("realpath")(file)));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return;  // a name no folder can hold (a NUL inside): reading the file reports it
    }
    // A thread that holds a folder never waits at another's gate: two reads each holding one folder
    // and waiting at the other's, where writers wait for those folders, would wait for ever. The
    // folder's shared lock alone is granted at once while a writer only waits for it.
    if (!thread_reads_a_folder()) pass_moves_gate(name);
    // A folder held already is shared again at once: no writer can hold it meanwhile.
    HeldDescriptor folder = folder_held_for_reading(name);
    struct stat info {}, other {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0) return;
    for (const HeldDescriptor &held : folders_)
        if (::fstat(held.get(), &other) == 0 && other.st_dev == info.st_dev && other.st_ino == info.st_ino) return;
    folders_.push_back(std::move(folder));
}

void ReplacingHeldOff::release() { folders_.clear(); }

nb::object resolved_path(nb::handle path) {
    nb::object real = import_module("os").attr("path").attr("realpath")(path);
    return path_like(path, real);
}

void write_replacing(nb::handle destination, const std::function<void(nb::handle path)> &write,
                     const std::function<void(nb::handle companions)> &check) {
    nb::object os = import_module("os");
    Place named = place_of(os, destination);
    Descriptor pipe = opened_pipe(named);  // first: one no process reads is refused before anything is written
    WriteFolder folder = new_write_folder(os, destination, named);
    try {
        if (folder.main.is_valid()) {
            write(folder.main);
            if (wrote_something(folder.main))
                put_in_place(os, folder.held.path, folder.main, destination, folder.beside, std::move(pipe), check);
        }
    } catch (...) {
        remove_folder(folder.held.path);
        throw;
    }
    remove_held_folder(os, folder.held);
    // A name no folder can hold: the writer meets it itself and reports it for the destination.
    if (!folder.main.is_valid()) write(destination);
}

void write_content_replacing(nb::handle destination, nb::handle parts) {
    nb::object os = import_module("os");
    Buffers content = buffers_of(parts);
    Place named = place_of(os, destination);
    HeldEntry stage;
    if (named.kind != Kind::other) stage = new_held_file_beside(os, named.target);
    auto fill = [&](nb::handle descriptor) { write_all(os, descriptor, content); };
    if (!stage.path.is_valid()) {
        // The content is complete already: it is written into the destination as it stands.
        write_into(os, destination, content.size, fill);
        return;
    }
    bool renamed_away = false;
    try {
        fill(nb::int_(stage.lock.get()));
        Move move = planned_move(os, stage.path, destination, true);
        carry_out(os, move, nb::none(), false);
        renamed_away = move.by_rename;
    } catch (...) {
        remove_quietly(os, stage.path);
        throw;
    }
    if (!renamed_away) remove_quietly(os, stage.path);
}

}  // namespace corvane
