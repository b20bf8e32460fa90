/*
 * Turns the C++ exception currently being handled into a Python exception set on the thread, so
 * that a catch-all handler can hand it to the interpreter.
 */
#include "py/entry.hpp"

#include "py/internal_panic.hpp"

#include <new>

namespace quib::py {

const char* caught_failure_text() noexcept {
    try {
        // Rethrowing only works inside a catch handler.
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown panic";
    }
}

void raise_caught_failure() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        raise_internal_panic(caught_failure_text());
    }
}

}  // namespace quib::py
