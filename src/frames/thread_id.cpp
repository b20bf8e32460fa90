#include "frames/thread_id.hpp"

#include "diagnostics/log_warning.hpp"
#include "diagnostics/report_panic.hpp"
#include "py/attributes.hpp"
#include "py/conversions.hpp"
#include "runtime/thread_hooks.hpp"

#include <optional>

namespace quib::frames {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

py::InternedName NATIVE_ID{"native_id"};
py::InternedName IDENT{"ident"};
py::InternedName THREAD_NAME{"name"};

// An id attribute: missing (AttributeError) and None both mean "absent".
Result<std::optional<std::uint64_t>> id_attribute(PyObject* thread, py::InternedName& name) {
    Result<Ref> value = py::attribute(thread, name);
    if (!value) {
        if (!value.error().matches(PyExc_AttributeError)) return std::move(value).error();
        return std::optional<std::uint64_t>();
    }
    if (value->get() == Py_None) return std::optional<std::uint64_t>();
    Result<std::uint64_t> number = py::to_u64(value->get());
    if (!number) return std::move(number).error();
    return std::optional<std::uint64_t>(number.value());
}

// "<unknown>" when the name cannot be read, unless reading it (a property, Python code) raised an
// exception that belongs to the program.
Result<std::string> thread_name(PyObject* thread) {
    Result<Ref> name = py::attribute(thread, THREAD_NAME);
    if (!name) {
        if (diagnostics::reaches_program(name.error())) return std::move(name).error();
        return std::string("<unknown>");
    }
    if (PyUnicode_Check(name->get())) {
        Py_ssize_t size = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(name->get(), &size)) {
            return std::string(text, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    return std::string("<unknown>");
}

}  // namespace

Result<std::string> get_thread_id(PyObject* thread) {
    // Thread attributes may be properties written in Python: keep them out of the trace.
    runtime::Suspension suspension;
    Result<std::optional<std::uint64_t>> native_id = id_attribute(thread, NATIVE_ID);
    if (!native_id) return std::move(native_id).error();
    Result<std::optional<std::uint64_t>> ident = id_attribute(thread, IDENT);
    if (!ident) return std::move(ident).error();
    if (native_id.value()) return "native_" + std::to_string(*native_id.value());
    if (ident.value()) return "ident_" + std::to_string(*ident.value());
    // On the "quib" logger, never on standard output: that is the traced program's.
    Result<std::string> name = thread_name(thread);
    if (!name) return std::move(name).error();
    diagnostics::log_warning("Quib: thread " + name.value() + " has no id; its records go under no_thread_id");
    return std::string("no_thread_id");
}

}  // namespace quib::frames
