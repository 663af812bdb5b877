// Walking the items of a host mapping exactly as the host's `for key, value in mapping.items()` does,
// whatever `items()` hands back.
#pragma once

#include "corvane/nb.h"

#include <type_traits>
#include <utility>

namespace corvane {

namespace detail {

/// Raises the host's RuntimeError for a dict whose size changed while its items were walked.
[[noreturn]] void raise_dict_changed_size();

/// The next item of an `items()` iterator unpacked into `key` and `value`; false once exhausted.
bool next_item(nb::handle iterator, nb::object &key, nb::object &value);

/// An iterator over `mapping.items()`, through the host's iteration protocol.
nb::object items_iterator(nb::handle mapping);

/// Calls `visit(key, value)`; a visit returning bool stops the walk by returning false.
template <typename Visit>
bool visit_continues(Visit &visit, nb::handle key, nb::handle value) {
    if constexpr (std::is_same_v<decltype(visit(key, value)), bool>)
        return visit(key, value);
    else
        return visit(key, value), true;
}

}  // namespace detail

/// Calls `visit(key, value)` for every item of `mapping.items()`, as the host's
/// `for key, value in mapping.items()` would: the items come through the host's iteration protocol
/// and each is unpacked with the host's own rules, so a mapping whose `items()` yields lists, short
/// tuples or no iterable at all gets the host's own error. Key and value are held for the whole
/// visit, so host code run meanwhile may change the mapping: an exact dict that changes size raises
/// the host's RuntimeError, as its own iteration does. A visit that returns bool stops the walk by
/// returning false.
template <typename Visit>
void for_each_item(nb::handle mapping, Visit &&visit) {
    PyObject *dict = mapping.ptr();
    if (PyDict_CheckExact(dict)) {
        // An exact dict's items() cannot be replaced: its entries are read directly.
        Py_ssize_t size = PyDict_GET_SIZE(dict), position = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &position, &key, &value)) {
            nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
            if (!detail::visit_continues(visit, held_key, held_value)) return;
            if (PyDict_GET_SIZE(dict) != size) detail::raise_dict_changed_size();
        }
        return;
    }
    nb::object iterator = detail::items_iterator(mapping);
    nb::object key, value;
    while (detail::next_item(iterator, key, value))
        if (!detail::visit_continues(visit, key, value)) return;
}

/// Refuses two keys of one mapping that are written as the same text (a JSON object's member names),
/// where a dict keeps only the later one's value. `written` is the caller's dict of what it wrote,
/// keyed by those texts; `clash` is called after each store into it.
class __attribute__((visibility("hidden"))) KeysWrittenAsText {
  public:
    explicit KeysWrittenAsText(nb::handle written) : written_(written) {}

    /// Called once `written[text]` has been stored for `key`: where that store replaced the value
    /// of an earlier key written as the same text (the dict did not grow), the refusal "keys
    /// <earlier> and <key> are both written as <text>" (each by its repr); otherwise an invalid
    /// object.
    nb::object clash(nb::handle key, nb::handle text);

  private:
    nb::handle written_;
    nb::list keys_;  // the keys stored, in the order of `written`'s texts
};

}  // namespace corvane
