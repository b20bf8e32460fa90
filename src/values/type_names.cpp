/*
 * Builds a type's dotted full name from the type object alone. A heap type joins the str found
 * under names::MODULE in its own dict with its qualified name, each as UTF-8 with lone surrogates
 * backslash-escaped. A static type uses tp_name as it stands, prefixed with "builtins." when it
 * holds no dot.
 */
#include "values/type_names.hpp"

#include "py/ref.hpp"
#include "values/names.hpp"

#include <cstring>

namespace quib::values {

namespace {

// The UTF-8 text of an exact str, with lone surrogates escaped; empty when it is not one.
std::string escaped_text(PyObject* text) {
    if (text == nullptr || !PyUnicode_CheckExact(text)) return {};
    py::Ref encoded = py::Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!encoded) {
        PyErr_Clear();
        return {};
    }
    return {PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))};
}

}  // namespace

std::string type_full_name(PyTypeObject* type) {
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        std::string qualname = escaped_text(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname);
        // A qualified name that is missing, not an exact str, or that fails to encode falls back
        // to tp_name.
        if (qualname.empty()) qualname = type->tp_name;
        py::Ref dict = py::Ref::steal(py::compat::type_dict(type));
        PyObject* module = dict ? PyDict_GetItemWithError(dict.get(), names::MODULE.get()) : nullptr;
        // A failed lookup is dropped, and the name is then the qualified name alone.
        if (PyErr_Occurred()) PyErr_Clear();
        std::string module_name = escaped_text(module);
        return module_name.empty() ? qualname : module_name + "." + qualname;
    }
    const char* name = type->tp_name;
    if (std::strchr(name, '.') == nullptr) return std::string("builtins.") + name;
    return name;
}

}  // namespace quib::values
