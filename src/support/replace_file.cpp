// Replacing a file through a complete new one, and resolving links (see corvane/replace_file.h).
#include "corvane/replace_file.h"

#include "corvane/errors.h"
#include "corvane/imports.h"
#include "corvane/values.h"

#include <cerrno>
#include <vector>

namespace corvane {

namespace {

/// Where the new content goes: `target`, the file a rename would replace (the destination, or the file
/// its links name), and whether a rename may replace it; when not, the content is copied in.
struct Placement {
    nb::object target;
    bool by_rename;
};

/// `text` as a path of `like`'s type.
nb::object path_like(nb::handle like, nb::handle text) {
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(like.ptr())))(text);
}

nb::object open_flags(nb::handle os, const char *access) {
    return os.attr(access) | nb::getattr(os, "O_CLOEXEC", nb::int_(0)) | nb::getattr(os, "O_BINARY", nb::int_(0));
}

/// Whether an existing `path` can be replaced by a rename without changing what writing it in place
/// would do: a regular file that this process may write and owns (a new file would change its owner).
bool replaceable(nb::handle os, nb::handle path) {
    if (!truthy(path.attr("is_file")())) return false;
    if (!truthy(os.attr("access")(path, os.attr("W_OK")))) return false;
    if (!nb::hasattr(os, "geteuid")) return true;
    return path.attr("stat")().attr("st_uid").equal(os.attr("geteuid")());
}

Placement placement_of(nb::handle os, nb::handle destination) {
    nb::object target = nb::borrow(destination);
    if (truthy(destination.attr("is_symlink")())) {
        target = resolved_path(destination);
        // A loop of links resolves to a link again: opening the destination meets the loop and reports
        // it, where a rename would replace a link with a file.
        if (truthy(target.attr("is_symlink")())) return {nb::borrow(destination), false};
    }
    bool by_rename = !truthy(target.attr("exists")()) || replaceable(os, target);
    return {target, by_rename};
}

/// A new folder of its own (mode 0700) in `parent`, as a path of `like`'s type.
nb::object new_folder(nb::handle like, nb::handle parent) {
    nb::object made = import_from("tempfile", "mkdtemp")(nb::arg("prefix") = ".", nb::arg("suffix") = ".tmp",
                                                       nb::arg("dir") = parent);
    return path_like(like, made);
}

/// A new folder beside `target`; an invalid object when its folder takes no new entry.
nb::object new_folder_beside(nb::handle target) {
    try {
        return new_folder(target, target.attr("parent"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return nb::object();
    }
}

void remove_folder(nb::handle folder) {
    import_from("shutil", "rmtree")(folder, nb::arg("ignore_errors") = true);
}

/// Removes `folder`, which is empty once its files moved into place (what else a writer left there is
/// removed with it).
void remove_emptied_folder(nb::handle os, nb::handle folder) {
    try {
        os.attr("rmdir")(folder);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
        remove_folder(folder);
    }
}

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

/// Writes all of `parts`, an iterable of byte buffers, to the open `descriptor` one after the other,
/// however little each system write takes.
void write_all(nb::handle descriptor, nb::handle parts) {
    nb::object os = import_module("os");
    for (nb::handle part : parts) {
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
}

/// Copies the content of the file `source` to the open `descriptor`, from where it stands.
void copy_content(nb::handle os, nb::handle source, nb::handle descriptor) {
    nb::object input = os.attr("open")(source, open_flags(os, "O_RDONLY"));
    closing(os, input, [&] {
        for (;;) {
            nb::object block = os.attr("read")(input, nb::int_(1 << 20));
            if (nb::len(block) == 0) return;
            write_all(descriptor, nb::make_tuple(block));
        }
    });
}

/// Writes `size` bytes, which `fill(descriptor)` writes, into `final` as a plain write would reach it
/// (through its links, creating a new file with the usual permissions), without ever truncating it
/// first: the room is reserved, the content written over the old, and the file then cut to its length.
void write_into(nb::handle os, nb::handle final, Py_ssize_t size, const std::function<void(nb::handle)> &fill) {
    nb::object descriptor = os.attr("open")(final, open_flags(os, "O_WRONLY") | os.attr("O_CREAT"), nb::int_(0666));
    closing(os, descriptor, [&] {
        nb::object info = os.attr("fstat")(descriptor);
        bool regular = truthy(import_from("stat", "S_ISREG")(info.attr("st_mode")));
        if (regular) reserve_room(os, descriptor, nb::cast<Py_ssize_t>(info.attr("st_size")), size);
        fill(descriptor);
        if (!regular) return;
        os.attr("ftruncate")(descriptor, size);
        os.attr("fsync")(descriptor);
    });
}

/// Copies the file `source` into `final` (see `write_into`).
void copy_into(nb::handle os, nb::handle source, nb::handle final) {
    auto size = nb::cast<Py_ssize_t>(os.attr("path").attr("getsize")(source));
    write_into(os, final, size, [&](nb::handle descriptor) { copy_content(os, source, descriptor); });
}

/// `os.replace(source, target)`; false when the target's name is one no folder can hold (the rename
/// reports it for both names; writing it in place reports it for the destination alone).
bool renamed(nb::handle os, nb::handle source, nb::handle target) {
    try {
        os.attr("replace")(source, target);
        return true;
    } catch (nb::python_error &error) {
        if (refused_name(error)) return false;
        throw;
    }
}

/// Puts the file `source` in the place of `final`: by a rename onto the file `final` names, with that
/// file's permission bits, or, where a rename cannot replace it faithfully, by copying it in.
void put_file(nb::handle os, nb::handle source, nb::handle final) {
    nb::object target = nb::borrow(final);
    if (truthy(final.attr("is_symlink")())) {
        target = resolved_path(final);
        if (truthy(target.attr("is_symlink")())) return copy_into(os, source, final);
    }
    if (truthy(target.attr("exists")())) {
        if (!replaceable(os, target)) return copy_into(os, source, final);
        os.attr("chmod")(source, import_from("stat", "S_IMODE")(target.attr("stat")().attr("st_mode")));
    }
    flush_to_disk(os, source);
    if (!renamed(os, source, target)) copy_into(os, source, final);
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

/// Puts what `write` left in `folder` in place: the companions first, so the main file never names
/// one that is not there yet, then the main file at `destination`.
void put_in_place(nb::handle os, nb::handle folder, nb::handle main, nb::handle destination, const Placement &where) {
    auto place = where.by_rename ? put_file : copy_into;
    nb::object destination_folder = where.target.attr("parent");
    for (const nb::object &companion : companions_of(os, folder, main))
        place(os, companion, destination_folder.attr("joinpath")(companion.attr("name")));
    place(os, main, destination);
}

/// A new empty file beside `target`, named ".<random>.tmp" (never after the destination, whose name may
/// already be as long as the folder allows); an invalid object when the folder takes no new file.
nb::object new_file_beside(nb::handle os, nb::handle target) {
    nb::object token_hex = import_from("secrets", "token_hex");
    for (int attempt = 0;; ++attempt) {
        nb::object path = target.attr("with_name")(nb::str(".{}.tmp").format(token_hex(6)));
        try {
            create_new_file(os, path);
            return path;
        } catch (nb::python_error &error) {
            if (attempt < 8 && error.matches(PyExc_FileExistsError)) continue;
            if (error.matches(PyExc_OSError)) return nb::object();
            throw;
        }
    }
}

void remove_quietly(nb::handle os, nb::handle path) {
    try {
        os.attr("unlink")(path);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

/// The number of bytes in `parts`, an iterable of byte buffers.
Py_ssize_t total_size(nb::handle parts) {
    Py_ssize_t total = 0;
    for (nb::handle part : parts) {
        nb::object view = nb::steal(PyMemoryView_FromObject(part.ptr()));
        if (!view.is_valid()) throw nb::python_error();
        total += PyMemoryView_GET_BUFFER(view.ptr())->len;
    }
    return total;
}

/// Whether `write` wrote the main file: a file left empty or removed was never written.
bool wrote_something(nb::handle main) {
    if (!truthy(main.attr("is_file")())) return false;
    return nb::cast<Py_ssize_t>(main.attr("stat")().attr("st_size")) > 0;
}

}  // namespace

nb::object resolved_path(nb::handle path) {
    nb::object real = import_module("os").attr("path").attr("realpath")(path);
    return path_like(path, real);
}

void write_replacing(nb::handle destination, const std::function<void(nb::handle path)> &write) {
    nb::object os = import_module("os");
    Placement where = placement_of(os, destination);
    nb::object folder = where.by_rename ? new_folder_beside(where.target) : nb::object();
    if (!folder.is_valid()) {
        // Nothing new fits beside the destination: the content is made elsewhere and copied in.
        where.by_rename = false;
        folder = new_folder(destination, import_from("tempfile", "gettempdir")());
    }
    nb::object main = folder.attr("joinpath")(destination.attr("name"));
    bool handed_over = false;
    try {
        if (!created_empty(os, main)) {
            handed_over = true;
        } else {
            write(main);
            if (wrote_something(main)) put_in_place(os, folder, main, destination, where);
        }
    } catch (...) {
        remove_folder(folder);
        throw;
    }
    remove_emptied_folder(os, folder);
    // A name no folder can hold: the writer meets it itself and reports it for the destination.
    if (handed_over) write(destination);
}

void write_content_replacing(nb::handle destination, nb::handle parts) {
    nb::object os = import_module("os");
    Placement where = placement_of(os, destination);
    nb::object stage = where.by_rename ? new_file_beside(os, where.target) : nb::object();
    if (!stage.is_valid()) {
        // The content is complete already: it is written into the destination as it stands.
        write_into(os, destination, total_size(parts), [&](nb::handle descriptor) { write_all(descriptor, parts); });
        return;
    }
    try {
        nb::object descriptor = os.attr("open")(stage, open_flags(os, "O_WRONLY"));
        closing(os, descriptor, [&] { write_all(descriptor, parts); });
        put_file(os, stage, destination);
    } catch (...) {
        remove_quietly(os, stage);
        throw;
    }
}

}  // namespace corvane
