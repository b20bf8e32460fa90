/*
 * Defines the Python type QuibMonitor over a shared MonitorState: read-only attribute getters, a
 * tool_id setter, session methods, and a garbage-collector traversal of the state's Python
 * references. Each getter and method reads or changes the state that monitor_state(self) returns,
 * and hands back a new reference or an error through the py helpers. The method table joins this
 * file's session rows with the frame and instruction callback rows from other files.
 * quib_monitor_type puts that table into the type's slots before the lazily made type is built, so
 * every instance, including those from make_monitor_object, gets the callbacks as bound methods.
 */
#include "monitoring/monitor_object.hpp"

#include "monitoring/frame_callbacks.hpp"
#include "monitoring/instruction_callback.hpp"
#include "monitoring/sessions.hpp"
#include "py/args.hpp"
#include "py/entry.hpp"
#include "py/module_builder.hpp"
#include "py/native_object.hpp"
#include "recording/saving.hpp"
#include "storage/writer_runtime.hpp"

#include <iterator>

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

// The length is passed explicitly, so the string's bytes are decoded up to size() and need not end
// in a NUL; embedded NUL bytes are kept.
Result<Ref> text(const std::string& value) {
    return py::checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

Result<Ref> count(std::size_t value) { return py::checked(PyLong_FromSize_t(value)); }

// Reads an unsigned 64-bit argument and narrows it to a byte. 255 passes as 255; 256 raises
// OverflowError naming the calling function. The cast below is only reached after this range
// check, so it never truncates.
Result<std::uint8_t> tool_id_argument(const char* function, PyObject* value) {
    Result<std::uint64_t> tool = py::u64_argument(function, "tool_id", value);
    if (!tool) return std::move(tool).error();
    if (tool.value() > 255) {
        return PyError::format(PyExc_OverflowError, "%s() argument 'tool_id' must be a tool id from 0 to 255",
                               function);
    }
    return static_cast<std::uint8_t>(tool.value());
}

// One C getter per body, chosen at compile time. run_at_boundary turns the body's Result into what
// CPython expects from a getter: a new reference, or null with the exception set.
template <Result<Ref> (*Body)(MonitorState&)>
PyObject* getter(PyObject* self, void*) noexcept {
    return py::run_at_boundary([self]() -> Result<Ref> { return Body(monitor_state(self)); });
}

Result<Ref> get_trace_id(MonitorState& state) { return text(*state.core.trace_id.lock()); }
Result<Ref> get_root_trace_id(MonitorState& state) { return text(*state.core.root_trace_id.lock()); }
Result<Ref> get_panicked(MonitorState& state) { return Ref::boolean(state.panicked()); }
Result<Ref> get_active(MonitorState& state) { return Ref::boolean(state.active.load(std::memory_order_acquire)); }
Result<Ref> get_writer_circuit_open(MonitorState&) {
    return Ref::boolean(storage::PROCESS_WRITER_CIRCUIT_OPEN.load(std::memory_order_acquire));
}
Result<Ref> get_has_trace_points(MonitorState& state) { return Ref::boolean(state.has_trace_points()); }
// The two cache sizes come from separate counts of the core's code metadata cache, excluded_count
// and full_count.
Result<Ref> get_code_metadata_cache_size(MonitorState& state) { return count(state.core.code_metadata.excluded_count()); }
Result<Ref> get_full_code_metadata_cache_size(MonitorState& state) { return count(state.core.code_metadata.full_count()); }
// Any failure while converting a name or appending returns at once. The partly filled list is
// dropped with its Ref.
Result<Ref> get_python_serializer_code_paths(MonitorState& state) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return PyError::fetch();
    for (const std::string& name : state.core.code_metadata.python_serializer_file_names()) {
        Result<Ref> item = text(name);
        if (!item) return item;
        if (PyList_Append(list.get(), item->get()) < 0) return PyError::fetch();
    }
    return list;
}
Result<Ref> get_tool_id(MonitorState& state) { return count(state.tool_id.load(std::memory_order_acquire)); }
Result<Ref> get_line_events(MonitorState& state) { return Ref::boolean(state.line_events); }
// The limit is optional: unset gives None, otherwise an unsigned Python int.
Result<Ref> get_flush_subtree_bytes(MonitorState& state) {
    if (!state.core.flush_subtree_bytes) return Ref::none();
    return py::checked(PyLong_FromUnsignedLongLong(*state.core.flush_subtree_bytes));
}

// Setter protocol: a null value means deletion, which is refused. A bad value becomes the pending
// exception and the setter returns -1. The store uses release ordering, pairing with the acquire
// loads described in monitor_state.hpp.
int set_tool_id(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "tool_id cannot be deleted");
        return -1;
    }
    Result<std::uint8_t> tool = tool_id_argument("tool_id", value);
    if (!tool) {
        std::move(tool).error().restore();
        return -1;
    }
    monitor_state(self).tool_id.store(tool.value(), std::memory_order_release);
    return 0;
}

// Takes the single tool_id argument, by position or keyword. The range check is the same as for
// the tool_id setter, so a session can only begin on ids 0 to 255.
Result<Ref> method_begin_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("begin_session", {"tool_id"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    Result<std::uint8_t> tool = tool_id_argument("begin_session", (*parsed)[0]);
    if (!tool) return std::move(tool).error();
    Status begun = begin_session(monitor_state(self), self, tool.value());
    if (!begun) return std::move(begun).error();
    return Ref::none();
}

// The session's own bool result is passed straight back. False tells the caller that going idle
// was refused.
Result<Ref> method_end_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("end_session", {"tool_id"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    Result<std::uint8_t> tool = tool_id_argument("end_session", (*parsed)[0]);
    if (!tool) return std::move(tool).error();
    return Ref::boolean(end_session(monitor_state(self), tool.value()));
}

Result<Ref> method_set_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("set_active", {"value"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    Result<bool> value = py::bool_argument("set_active", "value", (*parsed)[0]);
    if (!value) return std::move(value).error();
    set_active(monitor_state(self), value.value());
    return Ref::none();
}

// PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid timestamp. Only
// PyErr_Occurred tells the two apart. The conversion's own error is cleared and replaced by a type
// error that names the argument and the expected float.
Result<Ref> method_set_timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("set_timestamp", {"value"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    double value = PyFloat_AsDouble((*parsed)[0]);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::argument_type_error("set_timestamp", "value", "float", (*parsed)[0]);
    }
    set_timestamp(monitor_state(self), value);
    return Ref::none();
}

// Both act on the recording core alone, with no session flags involved, and return whatever the
// recording layer builds.
Result<Ref> method_save(PyObject* self) { return recording::save(monitor_state(self).core); }
Result<Ref> method_build_trace(PyObject* self) { return recording::build_trace(monitor_state(self).core); }

// The null row at the end is the terminator CPython scans for. Only tool_id has a setter; every
// other attribute is read-only.
PyGetSetDef GETTERS[] = {
    {"trace_id", getter<get_trace_id>, nullptr, "The current trace id.", nullptr},
    {"root_trace_id", getter<get_root_trace_id>, nullptr, "The root trace id.", nullptr},
    {"panicked", getter<get_panicked>, nullptr, "Whether a callback panicked and tracing stopped without a trace.",
     nullptr},
    {"active", getter<get_active>, nullptr, "Whether the monitor is switched on (set_active).", nullptr},
    {"writer_circuit_open", getter<get_writer_circuit_open>, nullptr,
     "Whether a trace writer stopped making progress: tracing is off until the process restarts.", nullptr},
    {"has_trace_points", getter<get_has_trace_points>, nullptr,
     "Whether at least one ``trace_points.on_return`` target is\nconfigured. Used by ``activate_monitoring`` to "
     "decide whether to\nspawn the daemon save worker \xe2\x80\x94 there's no point spinning the\nworker if no trace "
     "point can ever fire.",
     nullptr},
    {"code_metadata_cache_size", getter<get_code_metadata_cache_size>, nullptr,
     "Number of strongly-held code objects in the session metadata cache.\nUseful for validating that repeated "
     "events hit the same cache entry.",
     nullptr},
    {"full_code_metadata_cache_size", getter<get_full_code_metadata_cache_size>, nullptr,
     "Number of entries that need full frame metadata rather than only an\nexcluded-code identity marker.", nullptr},
    {"_python_serializer_code_paths", getter<get_python_serializer_code_paths>, nullptr,
     "Paths for code objects whose values needed msgpack's default hook,\nwhich used to route their frames through "
     "the Python serializer. This\nscans cached metadata only when requested; the event path records it.",
     nullptr},
    {"tool_id", getter<get_tool_id>, set_tool_id,
     "The sys.monitoring tool id the host registered this monitor on: the one its events are switched off on "
     "after an internal failure.",
     nullptr},
    {"line_events", getter<get_line_events>, nullptr, "Whether instruction events record assignments.", nullptr},
    {"flush_subtree_bytes", getter<get_flush_subtree_bytes>, nullptr,
     "Maximum buffered bytes before flushing a subtree. None means disabled.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No end row here: methods() copies these rows and then appends the callback rows and the
// terminator.
PyMethodDef SESSION_METHODS[] = {
    py::fast_method<method_begin_session>(
        "begin_session",
        "begin_session($self, tool_id)\n--\n\nStart the session on the tool Quib kept armed. Restarts events "
        "unless\nevery location disabled between sessions is one this monitor would\ndisable too."),
    py::fast_method<method_end_session>(
        "end_session",
        "end_session($self, tool_id)\n--\n\nEnd the session, keeping Quib's tool armed with idle callbacks.\n\n"
        "Returns false when that would not be sound; the caller then tears the\nsession down as before. Like "
        "`set_events(tool, 0)` there, the switch\nto idle mode is the single step at which the session ends."),
    py::fast_method<method_set_active>("set_active",
                                       "set_active($self, value)\n--\n\nSwitch the monitor on (True) or off (False)."),
    py::fast_method<method_set_timestamp>("set_timestamp",
                                          "set_timestamp($self, value)\n--\n\nSet the start time of the trace."),
    py::noargs_method<method_save>("save", "save($self)\n--\n\n"),
    py::noargs_method<method_build_trace>("build_trace", "build_trace($self)\n--\n\n"),
};

// The session methods, then the frame callbacks and the instruction callback, then the end row.
PyMethodDef* methods() {
    // Sized for the session rows, the frame callback rows, the instruction callback row and the
    // null terminator, hence the +2. The table is filled on the first call only; later calls
    // return the same static table, which the type goes on pointing into.
    static PyMethodDef table[std::size(SESSION_METHODS) + std::size(FRAME_CALLBACK_METHODS) + 2] = {};
    static bool filled = false;
    if (!filled) {
        std::size_t index = 0;
        for (const PyMethodDef& row : SESSION_METHODS) table[index++] = row;
        for (const PyMethodDef& row : FRAME_CALLBACK_METHODS) table[index++] = row;
        table[index++] = INSTRUCTION_CALLBACK_METHOD;
        table[index] = PyMethodDef{nullptr, nullptr, 0, nullptr};
        filled = true;
    }
    return table;
}

// A plug-in's callable may refer back to the host's monitor object, which holds this one: the
// collector has to see the references the state holds to find such cycles. Only a state this
// object alone owns is visited.
int visit_state(std::shared_ptr<MonitorState>& holder, visitproc visit, void* arg) {
    // With a second owner of the state, its references are not held by this object alone.
    // Reporting them here would make the collector subtract references this object does not own.
    if (!holder || holder.use_count() != 1) return 0;
    Py_VISIT(holder->disable.get());
    Py_VISIT(holder->get_instructions.get());
    auto recording_of = [](const MonitorThread& slot) -> const recording::RecordingThread& { return slot.recording; };
    // A nonzero result means a visit asked to stop. visit_store only calls visit while visited is
    // still 0, so the first nonzero result is the one returned, as Py_VISIT would do.
    int visited = recording::traverse_tracer(holder->core, holder->threads, recording_of, visit, arg);
    // A store waiting for its value holds its frame, whose locals may hold this monitor.
    auto visit_store = [&](const PendingStore& store) {
        if (visited == 0 && store.frame) visited = visit(store.frame.get(), arg);
    };
    holder->threads.for_each([&](const MonitorThread& slot) {
        // Slots whose recording is marked busy are skipped, and so are their pending and waiting
        // stores.
        if (slot.recording.busy) return;
        if (slot.stores.pending) visit_store(*slot.stores.pending);
        for (const PendingStore& store : slot.stores.waiting) visit_store(store);
    });
    return visited;
}

// Dealloc, traverse and clear all reach the state through the same member. tp_new refuses
// construction, so instances come only through make_monitor_object.
PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_native_object<QuibMonitorObject, &QuibMonitorObject::state>)},
    {Py_tp_traverse, reinterpret_cast<void*>(
                         &py::traverse_native_object<QuibMonitorObject, &QuibMonitorObject::state, &visit_state>)},
    {Py_tp_clear, reinterpret_cast<void*>(&py::clear_native_object<QuibMonitorObject, &QuibMonitorObject::state>)},
    {Py_tp_new, reinterpret_cast<void*>(&py::refuse_native_new)},
    {Py_tp_doc, const_cast<char*>("The native record of a recording through sys.monitoring. Its bound "
                                  "monitor_py* methods are the tool's callbacks.")},
    {Py_tp_getset, GETTERS},
    {Py_tp_methods, nullptr},  // filled when the type is made: the callback rows live in another file
    {0, nullptr},
};

// The GC flag goes with the traverse and clear slots; without it the collector would never call
// them, and cycles through plug-in callables would never be found.
PyType_Spec DESCRIPTION = {"_quib.QuibMonitor", sizeof(QuibMonitorObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, SLOTS};

py::LazyType TYPE{&DESCRIPTION};

}  // namespace

// Runs on every call but only fills the slot while it is still null. It must come before
// TYPE.get(), because the type is built from SLOTS when it is first made.
PyTypeObject* quib_monitor_type() {
    for (PyType_Slot& slot : SLOTS) {
        if (slot.slot == Py_tp_methods && slot.pfunc == nullptr) slot.pfunc = methods();
    }
    return TYPE.get();
}

// The new instance shares ownership of the state with the caller's other holders. That shared
// ownership is why visit_state checks use_count.
Result<Ref> make_monitor_object(std::shared_ptr<MonitorState> state) {
    return py::make_native_object<QuibMonitorObject, &QuibMonitorObject::state>(quib_monitor_type(), std::move(state));
}

}  // namespace quib::monitoring
