// CORVANE_MODULE: NB_MODULE whose load-time failures reach the importer unchanged.
//
// nanobind wraps any error raised while a module initialises in a generic ImportError. A module
// whose body imports other modules must let the host's own ImportError (ModuleNotFoundError with
// its `name`, or the "cannot import name" error) propagate as it is, so this variant restores the
// original error instead. Use it exactly like NB_MODULE.
//
// It is NB_MODULE of nanobind 3.1.0 (NB_MODULE_IMPL2 in nanobind/nb_defs.h) without the wrapping
// step (the `chain_error` to ImportError), so it uses nanobind's internal start-up calls
// (nb_module_init, nb_backend_init, init_singletons, module_new, NB_ABI_MINOR_TAG), which any release
// may change. pyproject.toml therefore pins that exact release, and building with another stops here.
//
// Moving the pin: install the new release, compare its NB_MODULE_IMPL2 with the macro below line by
// line, carry over every change except the wrapping step, then set the new version in both places
// (the check below and `[build-system] requires`) and run the whole suite:
// tests/test_module_startup.py shows that load-time import errors still reach the importer
// unchanged, and every other test imports the modules through this start-up.
#pragma once

#include "corvane/nb.h"

#if NB_VERSION_MAJOR != 3 || NB_VERSION_MINOR != 1 || NB_VERSION_PATCH != 0 || NB_VERSION_DEV != 0
#error "CORVANE_MODULE follows nanobind 3.1.0's module start-up, the release pyproject.toml pins (module.h: moving it)"
#endif

#define CORVANE_MODULE_IMPL(name, variable)                                                       \
    static void corvane_##name##_exec_impl(nanobind::module_);                                    \
    static int corvane_##name##_exec(PyObject *m) {                                               \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                  \
        if (!nanobind::detail::internals) return -1;                                              \
        try {                                                                                     \
            corvane_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                   \
            return 0;                                                                             \
        } catch (nanobind::python_error &e) {                                                     \
            e.restore();                                                                          \
        } catch (const std::exception &e) {                                                       \
            PyErr_SetString(PyExc_ImportError, e.what());                                         \
        }                                                                                         \
        return -1;                                                                                \
    }                                                                                             \
    static PyObject *corvane_##name##_def = nullptr;                                              \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                          \
    extern "C" PyObject *PyInit_##name(void) {                                                    \
        nanobind::detail::init_singletons();                                                      \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                            \
        if (!corvane_##name##_def)                                                                \
            corvane_##name##_def = NB_CALL(module_new)(#name, nullptr,                            \
                                                       (void *) corvane_##name##_exec,            \
                                                       NB_ABI_MINOR_TAG);                         \
        return corvane_##name##_def;                                                              \
    }                                                                                             \
    void corvane_##name##_exec_impl(nanobind::module_ variable)
#define CORVANE_MODULE(name, variable) CORVANE_MODULE_IMPL(name, variable)
