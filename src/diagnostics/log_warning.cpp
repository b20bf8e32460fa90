/*
 * Sends a warning through logging.getLogger("quib").warning(*args, exc_info=error) and reroutes
 * any failure of that call. Each public function builds the argument tuple and hands it to log(),
 * which saves the program's pending exception, suspends recording, calls call_logger, and then
 * picks one outcome for a failure: return it to the caller, print the fixed stack-exhausted line
 * once, or pass both the attached error and the failure to the unraisable hook. The pending
 * exception is restored last.
 */
#include "diagnostics/log_warning.hpp"

#include "diagnostics/report_panic.hpp"
#include "diagnostics/standard_streams.hpp"
#include "py/attributes.hpp"
#include "runtime/thread_hooks.hpp"

#include <atomic>
#include <string>

namespace quib::diagnostics {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

// Shared by all threads; exchange() lets only the first RecursionError print the line, even when
// threads race.
std::atomic<bool> RECURSION_REPORTED{false};

py::InternedName LOGGING{"logging"};
py::InternedName GET_LOGGER{"getLogger"};
py::InternedName LOGGER_NAME{"quib"};
py::InternedName WARNING{"warning"};
py::InternedName EXC_INFO{"exc_info"};


// The first line of the message, for the fallbacks: "quib" when there is no usable message.
std::string fallback_text(PyObject* args) {
    // Any argument shape other than a tuple whose first item is a str gives the fixed text "quib".
    if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return "quib";
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    if (!PyUnicode_Check(first)) return "quib";
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(first, &size);
    // Encoding fails for a str that holds lone surrogates; that error is cleared so it cannot leak
    // into the program.
    if (text == nullptr) {
        PyErr_Clear();
        return "quib";
    }
    std::string_view line(text, static_cast<std::size_t>(size));
    // When there is no newline, find() returns npos and substr keeps the whole text; "disk
    // full\r\nmore" becomes "disk full" once the '\r' below is removed.
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (size == 0) return "quib";
    return std::string(line);
}

py::Status call_logger(PyObject* args, const std::optional<PyError>& error) {
    // A null tuple means message_args failed to build it, and that failure is still set, so it
    // becomes the result.
    if (args == nullptr) return PyError::fetch();
    if (!PyTuple_Check(args)) return PyError::make(PyExc_TypeError, "warning arguments must be a tuple");
    Result<Ref> keywords = py::checked(PyDict_New());
    if (!keywords) return std::move(keywords).error();
    // The keyword dict stays empty without an error, so warning() is then called with positional
    // arguments only.
    if (error) {
        Result<PyObject*> key = py::name_of(EXC_INFO);
        if (!key) return std::move(key).error();
        if (PyDict_SetItem(keywords->get(), key.value(), error->value()) < 0) return PyError::fetch();
    }
    Result<PyObject*> module_name = py::name_of(LOGGING);
    if (!module_name) return std::move(module_name).error();
    // The module and logger are looked up again on every call rather than cached.
    Result<Ref> logging = py::checked(PyImport_Import(module_name.value()));
    if (!logging) return std::move(logging).error();
    Result<Ref> get_logger = py::attribute(logging->get(), GET_LOGGER);
    if (!get_logger) return std::move(get_logger).error();
    Result<PyObject*> logger_name = py::name_of(LOGGER_NAME);
    if (!logger_name) return std::move(logger_name).error();
    Result<Ref> logger = py::checked(PyObject_CallOneArg(get_logger->get(), logger_name.value()));
    if (!logger) return std::move(logger).error();
    Result<Ref> warning = py::attribute(logger->get(), WARNING);
    if (!warning) return std::move(warning).error();
    Result<Ref> done = py::checked(PyObject_Call(warning->get(), args, keywords->get()));
    if (!done) return std::move(done).error();
    return py::Status();
}

// PyErr_WriteUnraisable reports the exception that is currently set, so the error must be restored
// first; the hook consumes it.
void write_unraisable(PyObject* context, PyError error) {
    std::move(error).restore();
    PyErr_WriteUnraisable(context);
}

// With `hand_back`, a failure of the logging call that reaches the program is returned instead of
// being reported.
std::optional<PyError> log(Ref args, std::optional<PyError> error, bool hand_back) noexcept {
    std::optional<PyError> handed_back;
    try {
        // The program's own pending exception (if any) must survive our logging untouched, and
        // the logging package's Python code must not be recorded.
        std::optional<PyError> pending = PyError::fetch_if_set();
        runtime::Suspension suspension;
        // Taken before the call because args is released right after it, and the text is needed
        // only if the call fails.
        std::string fallback = fallback_text(args.get());
        py::Status logged = call_logger(args.get(), error);
        // The tuple is dropped while recording is still suspended, so any code its release runs is
        // not recorded either.
        args.reset();
        if (!logged) {
            PyError failure = std::move(logged).error();
            // Only a caller of log_warning_unless_interrupted gets the failure back, and only one
            // that reaches the program, such as KeyboardInterrupt.
            if (hand_back && reaches_program(failure)) {
                handed_back = std::move(failure);
            } else if (failure.matches(PyExc_RecursionError)) {
                if (!RECURSION_REPORTED.exchange(true)) write_to_stderr(STACK_EXHAUSTED_TEXT);
            } else {
                // If the context string cannot be made, its error is cleared and the hook gets a
                // null context.
                Ref context = Ref::steal(PyUnicode_FromFormat("Quib: %s", fallback.c_str()));
                if (!context) PyErr_Clear();
                // The attached error is reported first, then the logging failure, each as a
                // separate hook call with the same context.
                if (error) write_unraisable(context.get(), std::move(*error));
                write_unraisable(context.get(), std::move(failure));
            }
        }
        // Done after every report, because each hook call clears what is set.
        if (pending) std::move(*pending).restore();
    } catch (...) {
        // Only running out of memory can get here; there is nothing left to report it with.
    }
    return handed_back;
}

// An empty Ref here leaves the allocation error set, which call_logger then returns as the
// failure.
Ref message_args(std::string_view message) noexcept {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    return text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
}

}  // namespace

void log_warning(Ref args, std::optional<PyError> error) noexcept { (void)log(std::move(args), std::move(error), false); }

void log_warning(std::string_view message, std::optional<PyError> error) noexcept {
    (void)log(message_args(message), std::move(error), false);
}

// The same as log_warning except that hand_back is true.
std::optional<PyError> log_warning_unless_interrupted(std::string_view message, std::optional<PyError> error) noexcept {
    return log(message_args(message), std::move(error), true);
}

}  // namespace quib::diagnostics
