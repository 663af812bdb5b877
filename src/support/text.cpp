// Printable forms through the host.
#include "corvane/text.h"

namespace corvane {

std::string repr(nb::handle value) { return nb::repr(value).c_str(); }

std::string str(nb::handle value) { return nb::str(value).c_str(); }

std::string type_name(nb::handle value) {
    return nb::borrow<nb::str>(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__")).c_str();
}

nb::str join_text(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto &p : parts) out += p;
    return nb::str(out.data(), out.size());
}

}  // namespace corvane
