// Hand-over of the creation core's tables (uninitialised, huge-page backed storage) to numpy, shared by
// the binding modules that make large arrays.
#pragma once

#include <exception>

#include "creation.h"
#include "numpy_arrays.h"

namespace vespane::bindings {

/// Hands a core table to numpy without copying (2-D, or 1-D when `flat`); the capsule frees it with
/// the array.
template <typename T>
nb::object to_numpy(core::Table<T> &&table, bool flat = false) {
    auto *heap = new core::Table<T>(std::move(table));
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<core::Table<T> *>(p); });
    const std::size_t shape[2] = {heap->rows, heap->cols};
    return nb::ndarray<nb::numpy, T>(heap->values.get(), flat ? 1 : 2, shape, owner).cast();
}

/// Reports the cores' TooLarge (a table or working set beyond the memory available) as MemoryError, as
/// the host reports its own failed allocations. Call once in each module that makes core tables.
inline void translate_too_large() {
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const core::TooLarge &error) {
            PyErr_SetString(PyExc_MemoryError, error.what());
        }
    });
}

}  // namespace vespane::bindings
