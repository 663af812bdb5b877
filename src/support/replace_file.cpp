// Replacing a file through a complete new file beside it, and resolving links (see corvane/replace_file.h).
#include "corvane/replace_file.h"

#include "corvane/errors.h"
#include "corvane/values.h"
#include "corvane/imports.h"
#include "corvane/unpack.h"

namespace corvane {

namespace {

/// Whether an existing `destination` can be replaced by a rename without changing what writing it
/// in place would do: a regular file that this process may write and owns.
bool replaceable(nb::handle os, nb::handle destination) {
    if (!truthy(destination.attr("is_file")())) return false;
    if (!truthy(os.attr("access")(destination, os.attr("W_OK")))) return false;
    if (!nb::hasattr(os, "geteuid")) return true;
    return destination.attr("stat")().attr("st_uid").equal(os.attr("geteuid")());
}

/// A new empty file named ".<random>.tmp<extension>" in `folder`, created with `mode` (the umask
/// applies), as a path of the destination's path type; an invalid object when the folder takes no
/// new file.
nb::object new_file_beside(nb::handle os, nb::handle target, nb::handle extension, nb::handle mode) {
    nb::object token_hex = import_from("secrets", "token_hex");
    nb::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") |
                       nb::getattr(os, "O_CLOEXEC", nb::int_(0));
    for (int attempt = 0;; ++attempt) {
        // A short name of its own, never derived from the destination's (which may already be as long
        // as the file system allows); only the extension is kept.
        nb::str name(nb::str(".{}.tmp{}").format(token_hex(6), extension));
        nb::object path = target.attr("with_name")(name);
        try {
            os.attr("close")(os.attr("open")(path, flags, mode));
            return path;
        } catch (nb::python_error &error) {
            if (attempt < 8 && error.matches(PyExc_FileExistsError)) continue;
            if (error.matches(PyExc_OSError)) return nb::object();
            throw;
        }
    }
}

/// Removes `path`, ignoring that it may already be gone.
void remove_quietly(nb::handle os, nb::handle path) {
    try {
        os.attr("unlink")(path);
    } catch (nb::python_error &cleanup) {
        if (!cleanup.matches(PyExc_OSError)) throw;
    }
}

/// Flushes `path` to the disk, so the destination is never a file still in flight.
void flush_to_disk(nb::handle os, nb::handle path) {
    nb::object descriptor = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(descriptor);
    } catch (nb::python_error &) {
        os.attr("close")(descriptor);
        throw;
    }
    os.attr("close")(descriptor);
}

/// `os.replace(source, target)`; false when the target's name is one the folder refuses.
bool replaced(nb::handle os, nb::handle source, nb::handle target) {
    try {
        os.attr("replace")(source, target);
        return true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

}  // namespace

nb::object resolved_path(nb::handle path) {
    nb::object real = import_module("os").attr("path").attr("realpath")(path);
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(path.ptr())))(real);
}

void write_replacing(nb::handle destination, const std::function<void(nb::handle path)> &write) {
    nb::object os = import_module("os");
    const bool exists = truthy(destination.attr("exists")());
    if (exists && !replaceable(os, destination)) {
        write(destination);
        return;
    }
    nb::object target = nb::borrow(destination);
    if (truthy(destination.attr("is_symlink")())) {
        target = resolved_path(destination);
        // A loop of links resolves to a link again: renaming over it would replace a link, so the
        // writer meets the loop and reports it as it would.
        if (truthy(target.attr("is_symlink")())) {
            write(destination);
            return;
        }
    }
    // The extension of the name the caller gave: a link to "b.jpg" written as "a.png" stays PNG.
    nb::object extension = unpack_exactly(os.attr("path").attr("splitext")(os.attr("fspath")(destination)), 2)[1];
    nb::object mode = exists ? import_from("stat", "S_IMODE")(target.attr("stat")().attr("st_mode"))
                             : nb::object(nb::int_(0666));
    nb::object temporary = new_file_beside(os, target, extension, mode);
    if (!temporary.is_valid()) {
        write(destination);
        return;
    }
    bool renamed = false;
    try {
        write(temporary);
        // A writer that left the new file empty never wrote the destination either: replacing would
        // only truncate what is there.
        if (nb::cast<Py_ssize_t>(os.attr("path").attr("getsize")(temporary)) == 0) {
            remove_quietly(os, temporary);
            return;
        }
        if (exists) os.attr("chmod")(temporary, mode);  // the umask may have narrowed it
        flush_to_disk(os, temporary);
        renamed = replaced(os, temporary, target);
    } catch (...) {
        remove_quietly(os, temporary);
        throw;
    }
    if (!renamed) {
        // A name the folder cannot hold (too long, a NUL inside): the writer meets it itself and reports
        // it for the destination, not for the new file's name.
        remove_quietly(os, temporary);
        write(destination);
    }
}

}  // namespace corvane
