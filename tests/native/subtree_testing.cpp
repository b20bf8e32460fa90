// Test entries for the subtree-flush rules that work on a thread's stack alone, and for the marker.
#include "registry.hpp"

#include "py/args.hpp"
#include "recording/subtree_flush.hpp"

namespace {

using namespace quib;
using py::PyError;
using py::Ref;
using py::Result;

// The explicit length is passed along, so the text is decoded as UTF-8 over exactly value.size()
// bytes.
Result<Ref> text(std::string_view value) {
    return py::checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// Copies the span into a new Python bytes object of the same length.
Result<Ref> bytes(std::span<const std::uint8_t> data) {
    return py::checked(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

// (name, start, end, bytes, segment count) or None.
Result<std::optional<recording::FlushCandidate>> run_of(PyObject* item) {
    // None stands for "no run" and maps to an empty optional. Anything else must be a 5-tuple of a
    // str and four unsigned integers.
    if (item == Py_None) return std::optional<recording::FlushCandidate>();
    const char* name = nullptr;
    unsigned long long start = 0, end = 0, size = 0, count = 0;
    if (!PyArg_ParseTuple(item, "sKKKK", &name, &start, &end, &size, &count)) return PyError::fetch();
    return std::optional<recording::FlushCandidate>(recording::FlushCandidate{name, start, end, size, count});
}

// The inverse of run_of: an empty optional becomes None, and otherwise the same 5-tuple layout
// comes back.
Result<Ref> run_tuple(const std::optional<recording::FlushCandidate>& run) {
    if (!run) return Ref::none();
    return py::checked(Py_BuildValue("(sKKKK)", run->name.c_str(), static_cast<unsigned long long>(run->start),
                                     static_cast<unsigned long long>(run->end),
                                     static_cast<unsigned long long>(run->bytes),
                                     static_cast<unsigned long long>(run->segment_count)));
}

// entries: [(name, run, start index, bytes at open)], bottom first; marks: [store index];
// operations: ("segment", start, end, bytes, name) or ("flush", start, end, marker bytes, drained
// bytes). Returns (entries, marks, the position choose_candidate picks afterwards or None).
Result<Ref> subtree_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // All three arguments are required and may be passed by position or by keyword.
    auto parsed = py::parse<3>("subtree_stack", {"entries", "marks", "operations"}, 3, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    recording::SubtreeState state;
    Ref entries = Ref::steal(PySequence_List((*parsed)[0]));
    Ref marks = Ref::steal(PySequence_List((*parsed)[1]));
    Ref operations = Ref::steal(PySequence_List((*parsed)[2]));
    // Each argument may be any iterable; it is copied into a list first, so the loops below can
    // index it.
    if (!entries || !marks || !operations) return PyError::fetch();
    // Entries are pushed in the order given, so the first entry ends up at the bottom of the
    // stack.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        const char* name = nullptr;
        PyObject* run = nullptr;
        unsigned long long start = 0, at_open = 0;
        if (!PyArg_ParseTuple(PyList_GET_ITEM(entries.get(), i), "sOKK", &name, &run, &start, &at_open)) {
            return PyError::fetch();
        }
        auto parsed_run = run_of(run);
        if (!parsed_run) return std::move(parsed_run).error();
        state.stack.push_back(recording::OpenSubtree{name, std::move(parsed_run).value(), start, at_open});
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(marks.get()); ++i) {
        unsigned long long index = PyLong_AsUnsignedLongLong(PyList_GET_ITEM(marks.get(), i));
        if (PyErr_Occurred()) return PyError::fetch();
        // Marks get ids 1, 2, 3… by their position in the list. The store index comes from the
        // caller, and the last field is always 1.
        state.trace_points.push_back(recording::TracePointMark{static_cast<std::uintptr_t>(i + 1), index, 1});
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operations.get()); ++i) {
        PyObject* operation = PyList_GET_ITEM(operations.get(), i);
        const char* kind = nullptr;
        unsigned long long a = 0, b = 0, c = 0;
        PyObject* last = nullptr;
        if (!PyArg_ParseTuple(operation, "sKKKO", &kind, &a, &b, &c, &last)) return PyError::fetch();
        // Only the exact kind "segment" records a closed segment. Any other kind string is handled
        // as a flush, so a misspelled kind runs shift_after_flush.
        if (std::string_view(kind) == "segment") {
            const char* name = PyUnicode_AsUTF8(last);
            if (name == nullptr) return PyError::fetch();
            // Passes (start, end, bytes) from the tuple and the segment's name, taken from the
            // fifth element.
            recording::record_closed_segment(state.stack, a, b, c, name);
        } else {
            unsigned long long drained = PyLong_AsUnsignedLongLong(last);
            if (PyErr_Occurred()) return PyError::fetch();
            // For a flush, the fifth element is the drained byte count. It goes to
            // shift_after_flush together with start, end and marker bytes.
            recording::shift_after_flush(state, a, b, c, drained);
        }
    }
    Ref out_entries = Ref::steal(PyList_New(0));
    Ref out_marks = Ref::steal(PyList_New(0));
    if (!out_entries || !out_marks) return PyError::fetch();
    // Entries are written back bottom first, in the same layout the caller passed in, so the
    // output can be fed to another call.
    for (const recording::OpenSubtree& entry : state.stack) {
        Result<Ref> run = run_tuple(entry.run);
        if (!run) return run;
        Ref item = Ref::steal(Py_BuildValue("(sOKK)", entry.name.c_str(), run->get(),
                                            static_cast<unsigned long long>(entry.start_index),
                                            static_cast<unsigned long long>(entry.bytes_at_open)));
        if (!item || PyList_Append(out_entries.get(), item.get()) < 0) return PyError::fetch();
    }
    for (const recording::TracePointMark& mark : state.trace_points) {
        Ref index = Ref::steal(PyLong_FromUnsignedLongLong(mark.index));
        if (!index || PyList_Append(out_marks.get(), index.get()) < 0) return PyError::fetch();
    }
    // choose_candidate sees the stack only after every operation has been applied. An empty result
    // is reported as None in the third slot.
    std::optional<std::size_t> chosen = recording::choose_candidate(state.stack);
    Ref position = chosen ? Ref::steal(PyLong_FromSize_t(*chosen)) : Ref::none();
    if (!position) return PyError::fetch();
    // PyTuple_Pack adds its own references to the three items, so the Refs here can release theirs
    // on return.
    return py::checked(PyTuple_Pack(3, out_entries.get(), out_marks.get(), position.get()));
}

Result<Ref> subtree_marker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<4>("subtree_marker", {"name", "trace_id", "flushed_bytes", "segment_count"}, 4, args,
                               nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    const char* name = PyUnicode_AsUTF8((*parsed)[0]);
    if (name == nullptr) return PyError::fetch();
    const char* trace_id = PyUnicode_AsUTF8((*parsed)[1]);
    if (trace_id == nullptr) return PyError::fetch();
    // Both counts go through the u64 argument check, so negative or non-integer values raise
    // instead of being parsed.
    auto flushed = py::u64_argument("subtree_marker", "flushed_bytes", (*parsed)[2]);
    if (!flushed) return std::move(flushed).error();
    auto count = py::u64_argument("subtree_marker", "segment_count", (*parsed)[3]);
    if (!count) return std::move(count).error();
    // The marker is built from name, trace id, flushed byte count and segment count, and handed
    // back to Python as bytes.
    storage::Bytes marker = recording::subtree_marker(name, trace_id, flushed.value(), count.value());
    return bytes(marker);
}

Result<Ref> record_code_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("record_code_name", {"record"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    char* data = nullptr;
    Py_ssize_t size = 0;
    // PyBytes_AsStringAndSize accepts only bytes objects and raises TypeError for anything else.
    if (PyBytes_AsStringAndSize((*parsed)[0], &data, &size) < 0) return PyError::fetch();
    // The record's bytes are viewed in place without copying. The name found is returned as a
    // Python str.
    return text(recording::record_code_name(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size))));
}

// Each docstring starts with the signature line, ended by "\n--\n\n", which CPython exposes as the
// function's text signature.
QUIB_TESTING_FUNCTION(py::fast_method<subtree_stack>("subtree_stack",
                                                     "subtree_stack(entries, marks, operations)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<subtree_marker>(
    "subtree_marker", "subtree_marker(name, trace_id, flushed_bytes, segment_count)\n--\n\n"));
QUIB_TESTING_FUNCTION(py::fast_method<record_code_name>("record_code_name", "record_code_name(record)\n--\n\n"));

}  // namespace
