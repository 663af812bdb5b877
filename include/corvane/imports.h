// Host imports by dotted name, resolved at call time so replaced modules and attributes are honoured.
#pragma once

#include "corvane/nb.h"

namespace corvane {

/// `import module` through the host's import machinery (honours sys.modules).
nb::object import_module(const char *module);

/// `from module import name`: ImportError (not AttributeError) when the name is missing,
/// exactly as the host statement reports it.
nb::object import_from(const char *module, const char *name);

/// `name` looked up in a module's `globals` dict now, as the module's own code would: NameError
/// ("name '<name>' is not defined") when it is missing.
nb::object global_in(PyObject *globals, const char *name);

}  // namespace corvane
