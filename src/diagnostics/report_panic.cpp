/*
 * Reports an internal failure through the unraisable hook as an InternalPanic carrying the
 * message, and keeps any exception the program had pending. reaches_program sorts errors into
 * those that belong to the program and those that do not.
 */
#include "diagnostics/report_panic.hpp"

#include "py/entry.hpp"
#include "py/internal_panic.hpp"

#include <string>

namespace quib::diagnostics {

using py::PyError;
using py::Ref;

void report_panic(std::string_view message) noexcept {
    std::optional<PyError> pending;
    try {
        // If saving the pending exception itself throws, that exception is cleared and is lost.
        pending = PyError::fetch_if_set();
    } catch (...) {
        PyErr_Clear();
    }
    Ref context = Ref::steal(PyUnicode_FromString("Quib stopped tracing after an internal error"));
    if (!context) PyErr_Clear();
    PyObject* type = py::internal_panic_type();
    if (type != nullptr) {
        Ref text = Ref::steal(
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
        if (text) PyErr_SetObject(type, text.get());
    }
    // Whatever is set now (the InternalPanic, or the failure that kept us from making it) is what
    // the hook reports.
    if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(context.get());
    if (pending) std::move(*pending).restore();
}

void report_caught_panic() noexcept { report_panic(py::caught_failure_text()); }

bool reaches_program(const PyError& error) noexcept {
    // Exception subclasses stay inside the engine. Other BaseExceptions reach the program unless
    // they are InternalPanic, and so does any error when the panic type cannot be obtained.
    if (error.matches(PyExc_Exception)) return false;
    PyObject* panic = py::internal_panic_type();
    if (panic == nullptr) {
        PyErr_Clear();
        return true;
    }
    return !error.matches(panic);
}

}  // namespace quib::diagnostics
