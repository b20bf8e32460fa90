/*
 * Slow path for sys.monitoring callback arguments, used when the inline check fails. The general
 * parser fills up to three slots; then the code and offset are checked, so each error names its
 * argument.
 */
#include "monitoring/callback_arguments.hpp"

#include "py/args.hpp"

namespace quib::monitoring {

py::Result<CallbackArguments> parse_callback_arguments_slow(const CallbackSignature& signature,
                                                            PyObject* const* args, Py_ssize_t nargs,
                                                            PyObject* kwnames) {
    // Minimum and maximum are both `count`, so exactly that many arguments are required; the third
    // slot stays nullptr for two-argument callbacks.
    PyObject* values[3] = {nullptr, nullptr, nullptr};
    py::Signature general{signature.function, signature.names, static_cast<std::size_t>(signature.count),
                          static_cast<std::size_t>(signature.count)};
    py::Status parsed = py::parse_arguments(general, args, nargs, kwnames, values);
    if (!parsed) return std::move(parsed).error();
    if (!PyCode_Check(values[0])) return py::argument_type_error(signature.function, signature.names[0], "code", values[0]);
    // Unlike the fast path, this accepts any int up to 2**64 - 1 and reports out-of-range values
    // by argument name.
    py::Result<std::uint64_t> offset = py::u64_argument(signature.function, signature.names[1], values[1]);
    if (!offset) return std::move(offset).error();
    return CallbackArguments{reinterpret_cast<PyCodeObject*>(values[0]), offset.value(), values[2]};
}

}  // namespace quib::monitoring
