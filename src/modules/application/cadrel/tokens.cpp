// Test-data path tokens: paths inside the packaged test data are stored behind "{testdata}" so that
// saved workflows stay valid wherever the package is installed.
#include "cadrel.h"

#include "corvane/replace_file.h"

#include <unordered_set>
#include <vector>

namespace corvane::cadrel {

namespace {

constexpr const char *token = "{testdata}";
constexpr Py_ssize_t token_length = 10;

/// Containers on the path from the value being converted up to the parameter itself: a container met
/// again on its own path holds itself and cannot be stored.
class OpenContainers {
public:
    class Entry {
    public:
        Entry(OpenContainers &owner, nb::handle container) : owner_(owner), key_(container.ptr()) {
            if (!owner_.open_.insert(key_).second) fail_circular(container);
        }
        ~Entry() { owner_.open_.erase(key_); }
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;

    private:
        OpenContainers &owner_;
        PyObject *key_;
    };

private:
    std::unordered_set<PyObject *> open_;
};

bool caught(const nb::python_error &err, PyObject *cls) { return PyErr_GivenExceptionMatches(err.value().ptr(), cls); }

/// A text as stored: the token form when it is an absolute path (after "~" expansion) inside the
/// resolved test-data directory, else the text itself. Relative text is never tried as a path, so
/// what is stored does not depend on the working directory.
nb::object serialize_text(nb::handle text, nb::handle root) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::borrow(text);
    Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0);
    nb::handle path_class(host().path_class);
    nb::object path;
    if (first == '~') {
        try {
            path = path_class(text).attr("expanduser")();
        } catch (nb::python_error &err) {
            // No home directory for this text (an unknown user, or a user name the system cannot
            // even look up): it is no usable path, so it is kept like any other.
            if ((caught(err, PyExc_RuntimeError) && !caught(err, PyExc_RecursionError)) ||
                caught(err, PyExc_ValueError) || caught(err, PyExc_OSError))
                return nb::borrow(text);
            throw;
        }
    } else {
#ifndef _WIN32
        if (first != '/') return nb::borrow(text);
#endif
        path = path_class(text);
    }
    if (!truthy(path.attr("is_absolute")())) return nb::borrow(text);
    try {
        nb::object relative = resolved_path(path).attr("relative_to")(root);
        return join_texts({nb::str("{testdata}/"), relative.attr("as_posix")()});
    } catch (nb::python_error &err) {
        if (caught(err, PyExc_OSError) || caught(err, PyExc_ValueError)) return nb::borrow(text);
        throw;
    }
}

/// A text as used: a token expanded against the directory exactly as the locator returned it.
nb::object resolve_text(nb::handle text, nb::handle root) {
    static PyObject *token_text = PyUnicode_InternFromString(token);
    if (PyUnicode_GET_LENGTH(text.ptr()) < token_length ||
        PyUnicode_Tailmatch(text.ptr(), token_text, 0, token_length, -1) != 1)
        return nb::borrow(text);
    nb::object rest = nb::steal(PyUnicode_Substring(text.ptr(), token_length, PyUnicode_GET_LENGTH(text.ptr())));
    if (!rest.is_valid()) throw nb::python_error();
    rest = rest.attr("lstrip")("/\\");
    PyObject *joined = PyNumber_TrueDivide(root.ptr(), rest.ptr());
    if (!joined) throw nb::python_error();
    return nb::str(nb::steal(joined));
}

using TextRule = nb::object (*)(nb::handle, nb::handle);

/// Rebuilds lists and dicts, converting every text inside them with `rule`; other values are shared.
nb::object convert(nb::handle value, nb::handle root, TextRule rule, OpenContainers &open) {
    PyObject *o = value.ptr();
    if (PyUnicode_Check(o)) return rule(value, root);
    bool is_list = PyList_Check(o);
    if (!is_list && !PyDict_Check(o)) return nb::borrow(value);

    OpenContainers::Entry entry(open, value);
    RecursionGuard guard(" while converting workflow parameters");
    if (is_list) {
        nb::list out;
        if (PyList_CheckExact(o)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
                out.append(convert(item, root, rule, open));
            }
        } else {
            for (nb::handle item : value) out.append(convert(item, root, rule, open));
        }
        return std::move(out);
    }
    nb::dict out;
    for_each_item(value, [&](nb::handle key, nb::handle item) { dict_set(out, key, convert(item, root, rule, open)); });
    return std::move(out);
}

/// Refuses a document whose nested documents (followed as the resolution pass follows them) reach
/// deeper than the nesting limit. Level by level, each nested mapping once, so shared and
/// self-containing documents cost no more than their distinct mappings.
void check_nesting(nb::handle payload, Py_ssize_t depth) {
    std::vector<nb::object> level{nb::borrow(payload)};
    for (Py_ssize_t at = depth; !level.empty(); ++at) {
        if (at > max_nesting_depth) fail_too_deep();
        std::vector<nb::object> next;
        std::unordered_set<PyObject *> seen;
        for (const nb::object &document : level) {
            if (!is_mapping(document)) continue;
            nb::object nodes = mapping_get(document, CADREL_KEY(nodes), nb::none());
            if (!PyList_Check(nodes.ptr())) continue;
            for (nb::handle node : nodes) {
                if (!PyDict_Check(node.ptr())) continue;
                nb::object sub = mapping_get(node, CADREL_KEY(subworkflow), nb::none());
                if (is_mapping(sub) && seen.insert(sub.ptr()).second) next.push_back(sub);
            }
        }
        level = std::move(next);
    }
}

/// Nested documents of one copy already resolved: a document shared by several nodes (the copy
/// keeps the sharing) is resolved once.
using ResolvedDocuments = std::unordered_set<PyObject *>;

/// Resolves, in place, the node parameters of a document that is already a private deep copy, and
/// those of every nested document inside it: the copy was made once for the whole tree, so no level
/// is copied again. Each nested document asks the locator afresh for the directory.
void resolve_copied_document(nb::handle document, nb::handle root, ResolvedDocuments &done) {
    if (!done.insert(document.ptr()).second) return;
    nb::object nodes = mapping_get(document, CADREL_KEY(nodes), nb::none());
    if (!PyList_Check(nodes.ptr())) return;
    RecursionGuard guard(" while resolving nested workflows");
    for (nb::handle node : nodes) {
        if (!PyDict_Check(node.ptr())) continue;
        nb::object parameters = mapping_get(node, CADREL_KEY(parameters), nb::none());
        if (PyDict_Check(parameters.ptr())) dict_set(node, CADREL_KEY(parameters), resolve_testdata_value(parameters, root));
        nb::object sub = mapping_get(node, CADREL_KEY(subworkflow), nb::none());
        if (!is_mapping(sub)) continue;
        // Already copied with the rest: only a mapping of another kind still becomes a plain dict.
        nb::object plain = PyDict_CheckExact(sub.ptr()) ? sub : plain_dict(sub);
        resolve_copied_document(plain, testdata_root(), done);
        dict_set(node, CADREL_KEY(subworkflow), plain);
    }
}

}  // namespace

nb::object testdata_root() { return module_global("package_resource_path")("testdata"); }

nb::object serialize_testdata_value(nb::handle value, nb::handle root) {
    OpenContainers open;
    return convert(value, root, serialize_text, open);
}

nb::object resolve_testdata_value(nb::handle value, nb::handle root) {
    OpenContainers open;
    return convert(value, root, resolve_text, open);
}

nb::dict resolve_testdata_paths(nb::handle payload, Py_ssize_t depth) {
    nb::object root = testdata_root();
    check_nesting(payload, depth);
    nb::dict document = deep_copy_as_dict(payload);
    ResolvedDocuments done;
    resolve_copied_document(document, root, done);
    return document;
}

}  // namespace corvane::cadrel
