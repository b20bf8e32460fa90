/*
 * Creates the InternalPanic class on first use and sets it as the current exception.
 */
#include "py/internal_panic.hpp"

namespace quib::py {

PyObject* internal_panic_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        // If creation fails, type stays null and the next call tries again.
        type = PyErr_NewExceptionWithDoc("_quib.InternalPanic",
                                         "An internal failure of the quib engine (a defect, not a program error).",
                                         PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_internal_panic(const char* message) noexcept {
    // Any pending exception is cleared first, so the panic replaces it.
    PyErr_Clear();
    PyObject* type = internal_panic_type();
    if (type == nullptr) return;  // the creation failure is the exception now
    PyErr_SetString(type, message);
}

}  // namespace quib::py
