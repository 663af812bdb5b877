// Depth accounting for recursive walks over host values.
#include "corvane/recursion.h"

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace corvane {

namespace {

// One counter per thread: a walk that calls host code may let another thread walk meanwhile, and the
// two depths must not add up.
thread_local int walk_depth = 0;

// Native stack kept free below a walk level: room for the host calls a level makes.
constexpr std::uintptr_t stack_reserve = 256 * 1024;

/// True when the calling thread's native stack is nearly used up. The host's own check counts levels,
/// not bytes, and a raised recursion limit lets levels outrun the stack; this measures the stack itself.
bool stack_nearly_exhausted() {
#if defined(__linux__)
    static thread_local std::uintptr_t stack_low = 0;
    if (stack_low == 0) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
        void *address = nullptr;
        size_t size = 0;
        int failed = pthread_attr_getstack(&attributes, &address, &size);
        pthread_attr_destroy(&attributes);
        if (failed != 0) return false;
        stack_low = reinterpret_cast<std::uintptr_t>(address);
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < stack_low + stack_reserve;
#else
    return false;
#endif
}

}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    if (walk_depth >= Py_GetRecursionLimit() || stack_nearly_exhausted()) {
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
