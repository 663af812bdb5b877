// The items of host mappings, walked and unpacked with the host's own rules.
#include "corvane/items.h"

#include "corvane/text.h"
#include "corvane/unpack.h"
#include "corvane/values.h"

namespace corvane::detail {

void raise_dict_changed_size() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    throw nb::python_error();
}

namespace {

/// Unpacks one item of `items()` into exactly a key and a value with the host's rules and errors
/// (any iterable of two; "not enough values to unpack (expected 2, got 1)" and the like otherwise).
void unpack_item(nb::handle item, nb::object &key, nb::object &value) {
    PyObject *o = item.ptr();
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2) {
        key = nb::borrow(PyTuple_GET_ITEM(o, 0));
        value = nb::borrow(PyTuple_GET_ITEM(o, 1));
        return;
    }
    std::vector<nb::object> pair = unpack_exactly(item, 2);
    key = std::move(pair[0]);
    value = std::move(pair[1]);
}

}  // namespace

bool next_item(nb::handle iterator, nb::object &key, nb::object &value) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    unpack_item(nb::steal(item), key, value);
    return true;
}

nb::object items_iterator(nb::handle mapping) {
    PyObject *items = PyObject_CallMethod(mapping.ptr(), "items", nullptr);
    if (!items) throw nb::python_error();
    nb::object view = nb::steal(items);
    PyObject *iterator = PyObject_GetIter(view.ptr());
    if (!iterator) throw nb::python_error();
    return nb::steal(iterator);
}

}  // namespace corvane::detail

namespace corvane {

nb::object KeysWrittenAsText::clash(nb::handle key, nb::handle text) {
    if (PyDict_GET_SIZE(written_.ptr()) > PyList_GET_SIZE(keys_.ptr())) {
        keys_.append(key);
        return nb::object();
    }
    // Only now is the earlier key looked for: a replaced value keeps its text's place in the dict,
    // and the texts are in the order of `keys_`.
    Py_ssize_t position = 0;
    PyObject *written_text, *value;
    for (Py_ssize_t index = 0;
         index < PyList_GET_SIZE(keys_.ptr()) && PyDict_Next(written_.ptr(), &position, &written_text, &value); ++index)
        if (equals(written_text, text))
            return join_texts({nb::str("keys "), nb::repr(keys_[index]), nb::str(" and "), nb::repr(key),
                               nb::str(" are both written as "), nb::repr(text)});
    return join_texts({nb::str("two keys are both written as "), nb::repr(text)});  // not reached
}

}  // namespace corvane
