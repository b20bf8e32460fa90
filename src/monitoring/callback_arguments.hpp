// Arguments of the sys.monitoring callbacks: (code, instruction offset) and, for events that carry
// one, a value (return value, yielded value, exception). The interpreter always passes them
// positionally, so that case is checked inline; keywords take the general parser.
#pragma once

#include "py/compat.hpp"
#include "py/error.hpp"

#include <cstdint>

namespace quib::monitoring {

struct CallbackSignature {
    const char* function;  // for messages: "monitor_pystart() argument 'code' ..."
    const char* names[3];  // "code", the offset's name, the value's name (unused for two)
    Py_ssize_t count;      // 2 or 3
};

struct CallbackArguments {
    PyCodeObject* code = nullptr;  // borrowed
    std::uint64_t offset = 0;
    PyObject* value = nullptr;  // borrowed; nullptr for events without one
};

// The general path: keywords, a wrong count, or an offset that is not a small exact int.
py::Result<CallbackArguments> parse_callback_arguments_slow(const CallbackSignature& signature,
                                                            PyObject* const* args, Py_ssize_t nargs,
                                                            PyObject* kwnames);

// The arguments as the interpreter passes them: positional, exactly a code object and an offset that
// is a small non-negative exact int. False (nothing raised) for anything else.
inline bool plain_callback_arguments(const CallbackSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames, CallbackArguments& arguments) noexcept {
    if (kwnames != nullptr || nargs != signature.count || !PyCode_Check(args[0]) || !PyLong_CheckExact(args[1])) {
        return false;
    }
    long long offset = 0;
    if (!py::compat::long_long_of(args[1], offset) || offset < 0) return false;
    arguments = CallbackArguments{reinterpret_cast<PyCodeObject*>(args[0]), static_cast<std::uint64_t>(offset),
                                  signature.count == 3 ? args[2] : nullptr};
    return true;
}

// The code must be exactly a code object and the offset an int from 0 to 2**64 - 1; the errors
// name the argument.
inline py::Result<CallbackArguments> parse_callback_arguments(const CallbackSignature& signature,
                                                              PyObject* const* args, Py_ssize_t nargs,
                                                              PyObject* kwnames) {
    CallbackArguments arguments;
    if (plain_callback_arguments(signature, args, nargs, kwnames, arguments)) return arguments;
    return parse_callback_arguments_slow(signature, args, nargs, kwnames);
}

}  // namespace quib::monitoring
