// Depth accounting for recursive walks over host values.
#include "corvane/recursion.h"

namespace corvane {

namespace {
// Walks run with the host lock held, so one counter per module is enough.
int walk_depth = 0;
}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    if (walk_depth >= Py_GetRecursionLimit()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw nb::python_error();
    }
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    ++walk_depth;
}

RecursionGuard::~RecursionGuard() {
    --walk_depth;
    Py_LeaveRecursiveCall();
}

}  // namespace corvane
