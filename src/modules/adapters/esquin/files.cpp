// Reading and writing image files with Pillow: the path checks and the two file nodes.
#include "esquin.h"

#include "corvane/adapter_io.h"
#include "corvane/errors.h"
#include "corvane/node_module.h"
#include "corvane/text.h"
#include "corvane/values.h"
#include "corvane/replace_file.h"

namespace corvane::esquin {

namespace {

/// Runs `body` with what `manager.__enter__()` gives, as the host's `with` statement does: `__exit__`
/// is called with the error when `body` fails (and the error passes on; Pillow's images never
/// suppress one), and without one when it succeeds.
template <typename Body>
nb::object with_context(nb::handle manager, Body &&body) {
    nb::handle type(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())));
    nb::object exit = type.attr("__exit__");
    nb::object entered = type.attr("__enter__")(manager);
    nb::object result;
    try {
        result = body(entered);
    } catch (nb::python_error &error) {
        HandledError handled(error.value());
        exit(manager, error.type(), error.value(), error.traceback());
        throw;
    }
    exit(manager, nb::none(), nb::none(), nb::none());
    return result;
}

/// `Path(parameters[key]).expanduser()`, with the path type the module holds now.
nb::object expanded_path(nb::handle module, nb::handle parameters, const char *key) {
    return module_attribute(module, "Path")(item(parameters, key)).attr("expanduser")();
}

/// Whether a caught error is one that a Pillow call reports for a file it cannot handle.
bool is_pillow_file_error(nb::handle module, const nb::python_error &error) {
    return error.matches(PyExc_OSError) || error_matches(error, module_attribute(module, "UnidentifiedImageError"));
}

/// Raises the ValueError Pillow gives for an empty image where its writers would not: WebP's fails
/// with a bare MemoryError, and SGI's and ICNS's report success for files that hold no such image.
void refuse_an_empty_image(nb::handle image) {
    nb::object width = image.attr("width"), height = image.attr("height");
    if (!truthy(width) || !truthy(height))
        raise_text(PyExc_ValueError, join_texts({nb::str("cannot write empty image ("), width, nb::str(" x "), height,
                                                 nb::str(" pixels)")}));
}

/// Reports a KeyError of Pillow's save as a write failure when the destination's extension names a
/// format Pillow reads but cannot write (the KeyError then holds only the format's name); returns
/// for any other KeyError. Looked up only then: listing every format loads all of Pillow's plugins.
void refuse_a_format_without_writer(nb::handle module, nb::handle destination, const nb::python_error &key_error) {
    nb::object pillow = module_attribute(module, "PillowImage");
    nb::object format = pillow.attr("registered_extensions")().attr("get")(path_suffix(destination).attr("lower")());
    if (format.is_none() || !pillow.attr("SAVE").attr("get")(format.attr("upper")()).is_none()) return;
    nb::object cause = error_value(key_error);
    HandledError handled(cause);
    try {
        raise_from(PyExc_ValueError, join_texts({nb::str("Pillow reads "), format, nb::str(" files but cannot write them")}),
                   cause);
    } catch (nb::python_error &explained) {
        raise_library_failure(module, "ImageWriteError", "Pillow", "write", "writing", destination, explained);
    }
}

}  // namespace

nb::object validate_source(nb::handle module, nb::handle parameters) {
    nb::object path = expanded_path(module, parameters, "path");
    if (!truthy(path.attr("is_file")()))
        raise_text(module_attribute(module, "ImageLoadError"), join_texts({nb::str("Image file does not exist or is not a file: "), path}));
    return path;
}

nb::object validate_destination(nb::handle module, nb::handle parameters) {
    nb::object destination = expanded_path(module, parameters, "filename");
    nb::object error_class = module_attribute(module, "ImageWriteError");
    if (!truthy(destination.attr("name"))) raise_text(error_class, nb::str("Image filename must not be empty"));
    if (nb::len(path_suffix(destination)) == 0)
        raise_text(error_class, join_texts({nb::str("Image filename has no extension; Pillow cannot select an "
                                                   "output format: "),
                                           destination}));
    nb::object parent = destination.attr("parent");
    if (!truthy(parent.attr("is_dir")()))
        raise_text(error_class,
                   join_texts({nb::str("Image output directory does not exist or is not a directory: "), parent}));
    return destination;
}

nb::object read_image(nb::handle module, nb::handle /*inputs*/, nb::handle parameters) {
    nb::object path = module_attribute(module, "_validate_source")(parameters);
    nb::object image;
    try {
        // The copy holds its own pixels, so the file is closed (and may change) once this returns.
        image = with_context(module_attribute(module, "PillowImage").attr("open")(path),
                             [](nb::handle opened) { return opened.attr("copy")(); });
    } catch (nb::python_error &error) {
        if (!is_pillow_file_error(module, error)) throw;
        raise_library_failure(module, "ImageLoadError", "Pillow", "load", "loading", path, error);
    }
    log(module_attribute(module, "LOGGER"), "info", "Pillow loaded image %s (%s, %s)",
        {path, image.attr("mode"), image.attr("size")});
    nb::dict result;
    result["image"] = image;
    return result;
}

nb::object write_image(nb::handle module, nb::handle inputs, nb::handle parameters) {
    // The destination first: a bad destination is reported whatever the input.
    nb::object destination = module_attribute(module, "_validate_destination")(parameters);
    nb::object image = item(inputs, "image");
    if (!is_image(module, image)) fail(module, "ImageWriteError", "Image input must be a PIL.Image.Image instance");
    try {
        refuse_an_empty_image(image);
        // Pillow truncates an existing file before encoding into it; saving into a new folder beside it
        // and moving the file into place keeps the old file whole when encoding fails.
        write_replacing(destination, [&](nb::handle path) { image.attr("save")(path); });
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_KeyError)) refuse_a_format_without_writer(module, destination, error);
        // Pillow reports an extension it does not know as a ValueError.
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
        raise_library_failure(module, "ImageWriteError", "Pillow", "write", "writing", destination, error);
    }
    log(module_attribute(module, "LOGGER"), "info", "Pillow wrote image to %s", {destination.attr("resolve")()});
    return nb::dict();
}

}  // namespace corvane::esquin
