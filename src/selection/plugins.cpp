/*
 * Turns the host's plug-in descriptions into a registry of PluginProcessor objects, and builds
 * their records while tracing. load_plugins fetches the plug-in list from the host and resolves
 * the value-size budget. For each plug-in dict it builds one context, then one processor for each
 * code name under co_names, checking every entry as it goes. At trace time a tracer asks a
 * processor whether it admits an event and, if it has a matcher, whether the matcher accepts it.
 * process then assembles a base record dict, merges in the processor callable's mapping and
 * encodes the result within the budget. Each processor keeps per-frame ids in a lock-guarded map,
 * so the records of one run share an id.
 */
#include "selection/plugins.hpp"

#include "config/size_settings.hpp"
#include "diagnostics/report_panic.hpp"
#include "frames/clock.hpp"
#include "frames/frame_id.hpp"
#include "frames/line_numbers.hpp"
#include "host/calls.hpp"
#include "py/conversions.hpp"
#include "py/interned.hpp"
#include "values/dump_capped.hpp"

namespace quib::selection {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

// Used to read the record's type back after the processor's mapping has been merged; a null from
// get() is turned into the pending Python error in process.
py::InternedName TYPE_KEY{"type"};

// Shared check for every textual plug-in entry: only str instances pass, and the key is named in
// the TypeError. For example, events=[1] reports entry 'events' with type int.
Result<std::string> entry_text(PyObject* value, const char* key) {
    if (!PyUnicode_Check(value)) {
        return PyError::format(PyExc_TypeError, "plugin entry '%s' must be str, not %.200s", key,
                               Py_TYPE(value)->tp_name);
    }
    return py::utf8_string(value);
}

// plugin[key] as text; a missing key is the KeyError of the lookup.
Result<std::string> required_text(PyObject* plugin, const char* key) {
    // New reference; when the lookup fails, the pending exception (KeyError for a missing key)
    // becomes the result.
    Ref value = Ref::steal(PyMapping_GetItemString(plugin, key));
    if (!value) return PyError::fetch();
    return entry_text(value.get(), key);
}

// plugin[key] (a strong reference: reading the entry may run Python code that changes the dict),
// or an empty Ref when the key is missing or its value is None.
Result<Ref> optional_entry(PyObject* plugin, const char* key) {
    Ref name = Ref::steal(PyUnicode_FromString(key));
    if (!name) return PyError::fetch();
    PyObject* value = PyDict_GetItemWithError(plugin, name.get());  // borrowed; plugin is a dict
    // A null result means missing only when no exception is pending; an error raised while hashing
    // or comparing keys is propagated instead.
    if (value == nullptr && PyErr_Occurred()) return PyError::fetch();
    // None counts as absent, so a plug-in may give "subtype": None to leave the field unset.
    if (value == nullptr || value == Py_None) return Ref();
    return Ref::take(value);
}

// plugin[key] as text, or nullopt when missing or None.
Result<std::optional<std::string>> optional_text(PyObject* plugin, const char* key) {
    Result<Ref> value = optional_entry(plugin, key);
    if (!value) return std::move(value).error();
    // A missing or None entry becomes an empty optional, not an error.
    if (!value.value()) return std::optional<std::string>();
    Result<std::string> text = entry_text(value->get(), key);
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::move(text).value());
}

Result<std::optional<std::vector<std::string>>> optional_events(PyObject* plugin) {
    // Held for the whole walk: the sequence's own __len__ and __getitem__ may drop the dict's entry.
    Result<Ref> entry = optional_entry(plugin, "events");
    if (!entry) return std::move(entry).error();
    if (!entry.value()) return std::optional<std::vector<std::string>>();
    PyObject* value = entry->get();
    // A str is itself a sequence of str, so it is rejected explicitly; otherwise events="call"
    // would be read as the four events c, a, l, l.
    if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        return PyError::format(PyExc_TypeError, "plugin entry 'events' must be a list of str, not %.200s",
                               Py_TYPE(value)->tp_name);
    }
    // The size is taken once; if a later PySequence_GetItem fails, that error is propagated.
    Py_ssize_t size = PySequence_Size(value);
    if (size < 0) return PyError::fetch();
    std::vector<std::string> events;
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(value, i));
        if (!item) return PyError::fetch();
        Result<std::string> event = entry_text(item.get(), "events");
        if (!event) return std::move(event).error();
        events.push_back(std::move(event).value());
    }
    return std::optional<std::vector<std::string>>(std::move(events));
}

// Calls the plug-in's optional build_context callable with the settings object; without one, the
// plug-in gets a fresh empty dict. The result must be a dict, since it is passed as the fourth
// argument to matcher and processor calls.
Result<Ref> build_context_of(PyObject* plugin, PyObject* settings) {
    Result<Ref> builder = get_callable(plugin, "build_context");
    if (!builder) return builder;
    if (!builder.value()) return py::checked(PyDict_New());
    Result<Ref> context = py::checked(PyObject_CallOneArg(builder->get(), settings));
    // A failed call passes through as its own error; only a successful call with a non-dict result
    // becomes a TypeError.
    if (context && !PyDict_Check(context->get())) {
        return PyError::format(PyExc_TypeError, "plugin build_context must return a dict, not %.200s",
                               Py_TYPE(context->get())->tp_name);
    }
    return context;
}

// Builds one processor from the plug-in dict. A missing path_fragment, call_type or return_type
// fails with KeyError; the first failing entry ends construction and the half-filled processor is
// dropped.
Result<std::shared_ptr<PluginProcessor>> make_processor(PyObject* plugin, const Ref& context,
                                                        std::optional<std::uint64_t> max_value_bytes) {
    auto processor = std::make_shared<PluginProcessor>();
    Result<std::string> fragment = required_text(plugin, "path_fragment");
    if (!fragment) return std::move(fragment).error();
    processor->path_fragment = SubstringFinder(std::move(fragment).value());
    for (auto [key, field] : {std::pair{"call_type", &processor->call_type},
                              std::pair{"return_type", &processor->return_type}}) {
        Result<std::string> text = required_text(plugin, key);
        if (!text) return std::move(text).error();
        *field = std::move(text).value();
    }
    // Unspecified types fall back: unwind and yield to return, resume to call, throw to unwind.
    struct Fallback {
        const char* key;
        std::string* field;
        const std::string* otherwise;
    };
    // Order matters: throw_type falls back to unwind_type, which is resolved earlier in this same
    // list. Example: with only call_type "start" and return_type "end", unwind, yield and throw
    // all become "end" and resume becomes "start".
    for (Fallback fallback : {Fallback{"unwind_type", &processor->unwind_type, &processor->return_type},
                              Fallback{"resume_type", &processor->resume_type, &processor->call_type},
                              Fallback{"yield_type", &processor->yield_type, &processor->return_type},
                              Fallback{"throw_type", &processor->throw_type, &processor->unwind_type}}) {
        auto text = optional_text(plugin, fallback.key);
        if (!text) return std::move(text).error();
        *fallback.field = text->has_value() ? std::move(**text) : *fallback.otherwise;
    }
    auto subtype = optional_text(plugin, "subtype");
    if (!subtype) return std::move(subtype).error();
    processor->subtype = std::move(subtype).value();
    // Both callables are optional; an empty Ref makes matches_event accept every event and makes
    // process add no entries of its own.
    for (auto [key, field] : {std::pair{"call", &processor->matcher}, std::pair{"process", &processor->processor}}) {
        Result<Ref> callable = get_callable(plugin, key);
        if (!callable) return std::move(callable).error();
        *field = std::move(callable).value();
    }
    auto events = optional_events(plugin);
    if (!events) return std::move(events).error();
    processor->events = std::move(events).value();
    // The same context Ref goes into every processor of this plug-in, so what one callable stores
    // in it is seen by the processors of the plug-in's other code names.
    processor->build_context = context;
    processor->max_value_bytes = max_value_bytes;
    return processor;
}

// Checks one plug-in and files a processor under each of its code names. The context is built
// once, before the names are walked, so build_context runs even when co_names is empty.
Status add_plugin(PluginRegistry& registry, PyObject* plugin, PyObject* settings,
                  std::optional<std::uint64_t> max_value_bytes) {
    if (!PyDict_Check(plugin)) {
        return PyError::format(PyExc_TypeError, "each plugin must be a dict, not %.200s", Py_TYPE(plugin)->tp_name);
    }
    // co_names is required; any iterable of str is accepted.
    Ref co_names = Ref::steal(PyMapping_GetItemString(plugin, "co_names"));
    if (!co_names) return PyError::fetch();
    Result<Ref> context = build_context_of(plugin, settings);
    if (!context) return std::move(context).error();
    Ref names = Ref::steal(PyObject_GetIter(co_names.get()));
    if (!names) return PyError::fetch();
    // PyIter_Next returns null both at exhaustion and on error, so the check after the loop tells
    // the two apart.
    while (Ref name = Ref::steal(PyIter_Next(names.get()))) {
        Result<std::string> code_name = entry_text(name.get(), "co_names");
        if (!code_name) return std::move(code_name).error();
        auto processor = make_processor(plugin, context.value(), max_value_bytes);
        if (!processor) return std::move(processor).error();
        // A code name repeated within one plug-in or across plug-ins appends another processor to
        // the same vector instead of replacing one; each has its own frame-id map.
        registry[std::move(code_name).value()].push_back(std::move(processor).value());
    }
    if (PyErr_Occurred()) return PyError::fetch();
    return Status();
}

}  // namespace

// Event indices 0 to 4 map to their own types; any other index, including 5 for throw, gets
// throw_type.
const std::string& PluginProcessor::type_for(int event) const noexcept {
    switch (event) {
        case 0: return call_type;
        case 1: return return_type;
        case 2: return unwind_type;
        case 3: return resume_type;
        case 4: return yield_type;
        default: return throw_type;
    }
}

// The event is compared by name through EVENT_NAMES, so it must be a valid index from 0 to 5;
// without an events list every event is admitted.
bool PluginProcessor::admits(int event) const noexcept {
    if (!events) return true;
    std::string_view name = EVENT_NAMES[static_cast<std::size_t>(event)];
    for (const std::string& allowed : *events) {
        if (allowed == name) return true;
    }
    return false;
}

Result<bool> PluginProcessor::matches_event(PyObject* frame, int event, PyObject* argument) const {
    if (!matcher) return true;
    Ref name = Ref::steal(PyUnicode_FromString(EVENT_NAMES[static_cast<std::size_t>(event)]));
    if (!name) return PyError::fetch();
    // The matcher receives (frame, event name, argument or None, build context) as a vectorcall.
    PyObject* call_args[] = {frame, name.get(), argument != nullptr ? argument : Py_None, build_context.get()};
    Ref verdict = Ref::steal(PyObject_Vectorcall(matcher.get(), call_args, 4, nullptr));
    if (!verdict) return PyError::fetch();
    // Only the True and False singletons are accepted: a truthy result such as 1 or a non-empty
    // list is a TypeError, not a match.
    if (verdict.get() == Py_True) return true;
    if (verdict.get() == Py_False) return false;
    return PyError::format(PyExc_TypeError, "plugin matcher must return a bool, not %.200s",
                           Py_TYPE(verdict.get())->tp_name);
}

namespace {

// Events that start a run of a frame and so get a fresh plug-in frame id: call (0), resume (3) and
// throw (5).
bool opens_run(int event) noexcept { return event == 0 || event == 3 || event == 5; }

Result<Ref> text_object(std::string_view text) {
    return py::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Status set_text(PyObject* dict, const char* key, std::string_view text) {
    Result<Ref> value = text_object(text);
    if (!value) return std::move(value).error();
    return py::checked_status(PyDict_SetItemString(dict, key, value->get()));
}

// {"call_frame_id": id, "line_number": line} of the nearest recorded frame other than `frame`
// itself, or None.
Result<Ref> call_site_of(PyObject* frame, PyObject* call_site_frames) {
    // A null or non-list argument means no call site, recorded as None.
    if (call_site_frames == nullptr || !PyList_Check(call_site_frames)) return Ref::none();
    Py_ssize_t count = PyList_GET_SIZE(call_site_frames);
    // Walked from the end, so the most recently recorded frame other than the traced one wins.
    // Each entry is read as a tuple holding the frame and then its frame id.
    for (Py_ssize_t i = count - 1; i >= 0; --i) {
        PyObject* entry = PyList_GET_ITEM(call_site_frames, i);
        PyObject* entry_frame = PyTuple_GET_ITEM(entry, 0);
        if (entry_frame == frame) continue;  // the traced frame's own record
        if (!PyFrame_Check(entry_frame)) {
            return PyError::format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyFrame'",
                                   Py_TYPE(entry_frame)->tp_name);
        }
        auto line = frames::frame_line_number_i32_with(reinterpret_cast<PyFrameObject*>(entry_frame));
        if (!line) return std::move(line).error();
        // A frame with no known line gives None for line_number rather than failing.
        Ref line_object = line.value() ? Ref::steal(PyLong_FromLong(*line.value())) : Ref::none();
        if (!line_object) return PyError::fetch();
        return py::checked(Py_BuildValue("{s:O,s:O}", "call_frame_id", PyTuple_GET_ITEM(entry, 1), "line_number",
                                         line_object.get()));
    }
    return Ref::none();
}

}  // namespace

// Runs are keyed by the frame object's address. Example: a call on frame A stores id X, and A's
// return then finds X. A return for a frame never seen opening gets a fresh id that is not stored,
// so each later event of that frame gets yet another id.
Result<std::string> PluginProcessor::frame_id_for(PyObject* frame, int event) {
    auto key = reinterpret_cast<std::uintptr_t>(frame);
    auto ids = frame_ids.lock();
    if (!opens_run(event)) {
        auto found = ids->find(key);
        if (found != ids->end()) return found->second;
        return std::string(frames::FrameId::fresh().view());
    }
    // An opening event overwrites any id already stored for the same address, so a resumed
    // generator, or a new frame at a freed frame's address, starts a new run.
    std::string id(frames::FrameId::fresh().view());
    (*ids)[key] = id;
    return id;
}

// Builds the record in a fixed order: frame_id, timestamp, user_code_call_site, type and optional
// subtype. The processor's own entries are merged last, so they may overwrite any of these keys.
Result<std::optional<PluginRecord>> PluginProcessor::process(PyObject* frame, int event, PyObject* argument,
                                                             PyObject* call_site_frames, bool lightweight_repr,
                                                             const values::Serializer& serializer, bool safe_values) {
    using Answer = std::optional<PluginRecord>;
    // Excluded events return an empty optional before any id is drawn, so they neither open nor
    // look up a run.
    if (!admits(event)) return Answer();
    Ref record = Ref::steal(PyDict_New());
    if (!record) return PyError::fetch();
    Result<std::string> id = frame_id_for(frame, event);
    if (!id) return std::move(id).error();
    if (Status set = set_text(record.get(), "frame_id", id.value()); !set) return std::move(set).error();
    Ref stamp = Ref::steal(PyFloat_FromDouble(frames::timestamp()));
    if (!stamp || PyDict_SetItemString(record.get(), "timestamp", stamp.get()) < 0) return PyError::fetch();
    Result<Ref> site = call_site_of(frame, call_site_frames);
    if (!site) return std::move(site).error();
    if (PyDict_SetItemString(record.get(), "user_code_call_site", site->get()) < 0) return PyError::fetch();
    if (Status set = set_text(record.get(), "type", type_for(event)); !set) return std::move(set).error();
    if (subtype) {
        if (Status set = set_text(record.get(), "subtype", *subtype); !set) return std::move(set).error();
    }
    if (processor) {
        Ref name = Ref::steal(PyUnicode_FromString(EVENT_NAMES[static_cast<std::size_t>(event)]));
        if (!name) return PyError::fetch();
        // The processor callable receives the same four arguments as the matcher.
        PyObject* call_args[] = {frame, name.get(), argument != nullptr ? argument : Py_None, build_context.get()};
        Ref entries = Ref::steal(PyObject_Vectorcall(processor.get(), call_args, 4, nullptr));
        bool merged = false;
        if (entries) {
            // A dict, or any collections.abc.Mapping, is merged with dict.update.
            int is_mapping = PyDict_Check(entries.get()) ? 1 : 0;
            if (!is_mapping) {
                Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
                Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
                // -1 means collections.abc or its Mapping could not be read, and that error stays
                // pending for the failure path below.
                is_mapping = mapping ? PyObject_IsInstance(entries.get(), mapping.get()) : -1;
            }
            if (is_mapping == 1) {
                // On failure PyDict_Update leaves its exception pending, and merged stays false.
                merged = PyDict_Update(record.get(), entries.get()) == 0;
            } else if (is_mapping == 0) {
                PyErr_Format(PyExc_TypeError, "plugin process must return a mapping, not %.200s",
                             Py_TYPE(entries.get())->tp_name);
            }
        }
        // Reached after a raising processor call, a non-mapping result, a failed mapping check or
        // a failed update; in each case an exception is pending.
        if (!merged) {
            // A Ctrl-C or a signal handler's exception landing in the processor's code belongs to
            // the program; the processor's own failures only cost the record its entries.
            PyError failure = PyError::fetch();
            if (diagnostics::reaches_program(failure)) return failure;
            std::move(failure).restore();
            // The restored exception goes to sys.unraisablehook with the processor as the object,
            // and the record is finished as it stands.
            PyErr_WriteUnraisable(processor.get());
        }
    }
    // The processor's mapping may have replaced "type"; its keys are the program's objects, so a
    // lookup that raises is an error of the event, not of the engine.
    PyObject* type_key = TYPE_KEY.get();
    if (type_key == nullptr) return PyError::fetch();
    PyObject* type = PyDict_GetItemWithError(record.get(), type_key);  // borrowed
    if (type == nullptr) {
        if (PyErr_Occurred()) return PyError::fetch();
        // The type key was written before the processor ran and dict.update never removes keys, so
        // its absence is thrown as an internal failure rather than returned as a Python error.
        throw py::InternalFailure("type is always set");
    }
    // A processor that replaced type with a non-str value fails the event with a TypeError naming
    // entry 'type'.
    Result<std::string> type_text = entry_text(type, "type");
    if (!type_text) return std::move(type_text).error();
    // The whole record, processor entries included, is encoded within max_value_bytes, and the
    // type text is returned alongside the bytes.
    Result<Ref> bytes = values::dump_msgpack_capped(serializer, record.get(), max_value_bytes, lightweight_repr,
                                                    safe_values);
    if (!bytes) return std::move(bytes).error();
    return Answer(PluginRecord{std::move(type_text).value(), std::move(bytes).value()});
}

Result<Ref> get_callable(PyObject* plugin, const char* key) {
    Result<Ref> value = optional_entry(plugin, key);
    // Shares optional_entry's rules, so None and a missing key both give an empty Ref; only a
    // present, non-callable value is an error.
    if (!value || !value.value()) return value;
    if (!PyCallable_Check(value->get())) {
        return PyError::format(PyExc_TypeError, "plugin entry '%s' must be callable, not %.200s", key,
                               Py_TYPE(value->get())->tp_name);
    }
    return value;
}

// Any failing plug-in aborts the whole load: the registry built so far is discarded and the error
// is returned.
Result<PluginRegistry> load_plugins(PyObject* settings) {
    Result<Ref> plugins = host::load_plugin_data(settings);
    if (!plugins) return std::move(plugins).error();
    // After the host's loader: of a plug-in setting and a size setting that are both wrong, the
    // plug-in's error is the one reported.
    auto max_value_bytes = config::resolve_max_value_bytes(settings);
    if (!max_value_bytes) return std::move(max_value_bytes).error();

    PluginRegistry registry;
    // Iterate over a snapshot: plug-in code may not resize the list under us.
    PyObject* list = plugins->get();
    // The host loader's result is used as a list here: PyList_GET_SIZE and PyList_GET_ITEM read it
    // directly.
    Ref snapshot = Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    if (!snapshot) return PyError::fetch();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
        Status added =
            add_plugin(registry, PyList_GET_ITEM(snapshot.get(), i), settings, max_value_bytes.value());
        if (!added) return std::move(added).error();
    }
    return registry;
}

}  // namespace quib::selection
