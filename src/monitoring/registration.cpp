/*
 * Builds a monitor for register_monitor. The Python-facing entry checks its five arguments, then
 * construct fills a fresh MonitorState from the settings dict and the interpreter in a fixed
 * order, and the state is wrapped as a monitor object. Each step returns its failure at once, so a
 * setting is never read when an earlier step failed. Flags come from the parsed Config, sizes from
 * the config resolve helpers, and filters and trace points from direct dict lookups. The build
 * runs under a runtime::Suspension.
 */
#include "monitoring/registration.hpp"

#include "config/size_settings.hpp"
#include "frames/clock.hpp"
#include "frames/frame_id.hpp"
#include "frames/thread_id.hpp"
#include "monitoring/first_resume.hpp"
#include "monitoring/monitor_object.hpp"
#include "monitoring/monitoring_api.hpp"
#include "py/args.hpp"
#include "py/conversions.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

Result<Ref> import_attribute(const char* module, const char* name) {
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    if (!imported) return PyError::fetch();
    return py::checked(PyObject_GetAttrString(imported.get(), name));
}

// settings["trace_points"]["on_return"]: its str items. Anything of another shape, and errors of
// the lookups, give none. Both are held strongly: a key of the program's own in either dict may
// compare by its __eq__, which may remove the other entry.
std::vector<std::string> on_return_targets(PyObject* settings) {
    std::vector<std::string> targets;
    Ref points = Ref::take(PyDict_GetItemString(settings, "trace_points"));
    if (!points || !PyDict_Check(points.get())) {
        PyErr_Clear();
        return targets;
    }
    Ref on_return = Ref::take(PyDict_GetItemString(points.get(), "on_return"));
    if (!on_return || !PyList_Check(on_return.get())) {
        PyErr_Clear();
        return targets;
    }
    // Nothing below runs Python code: the list keeps its items while they are read.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(on_return.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(on_return.get(), i);
        // Items that are not str, or that utf8_view cannot read, are skipped: ['f', 3, 'g'] gives
        // f and g.
        if (!PyUnicode_Check(item)) continue;
        auto target = py::utf8_view(item);
        if (target) targets.emplace_back(target.value());
    }
    return targets;
}

// The monitor, built in the order whose first failure the caller sees.
Result<std::shared_ptr<MonitorState>> construct(PyObject* db_path, PyObject* settings, PyObject* source,
                                                bool one_trace_per_test, PyObject* name) {
    auto state = std::make_shared<MonitorState>();
    recording::Recorder& core = state->core;
    // core is a reference into the new state, so every field set through it lands in the monitor
    // that is returned.
    core.use_monitoring = true;
    core.one_trace_per_test = one_trace_per_test;

    // The settings are parsed before sys.monitoring is looked up, so on an interpreter without it
    // a malformed config is the error the caller sees.
    auto parsed = config::Config::create(settings);
    if (!parsed) return std::move(parsed).error();
    core.config = std::move(parsed).value();
    Status kept = core.keep_settings(settings);
    if (!kept) return std::move(kept).error();

    // Of the api only its DISABLE sentinel is kept, copied into the state below. dis is imported
    // now, and get_instructions is read from it at the end.
    Result<MonitoringApi> api = monitoring_api();
    if (!api) return std::move(api).error();
    Ref dis = Ref::steal(PyImport_ImportModule("dis"));
    if (!dis) return PyError::fetch();
    auto opcodes = prefix_end_opcodes();
    if (!opcodes) return std::move(opcodes).error();

    state->disable = api->disable;
    Result<Ref> current_thread = import_attribute("threading", "current_thread");
    if (!current_thread) return std::move(current_thread).error();
    core.current_thread = current_thread.value();
    // current_thread is called on the registering thread, whose id becomes main_thread_id further
    // down.
    Result<Ref> thread = py::checked(PyObject_CallNoArgs(current_thread->get()));
    if (!thread) return std::move(thread).error();

    auto omit = core.config.get_or("omit_return_locals");
    if (!omit) return std::move(omit).error();
    core.omit_return_locals = omit.value();
    auto max_value = config::resolve_max_value_bytes(settings);
    if (!max_value) return std::move(max_value).error();
    core.max_value_bytes = max_value.value();
    auto max_trace = config::resolve_max_trace_bytes(settings);
    if (!max_trace) return std::move(max_trace).error();
    core.max_trace_bytes = max_trace.value();
    auto safe_values = config::resolve_safe_values(settings);
    if (!safe_values) return std::move(safe_values).error();
    core.safe_values = safe_values.value();
    auto line_events = core.config.get_or("line_events");
    if (!line_events) return std::move(line_events).error();
    state->line_events = line_events.value();
    auto lightweight = core.config.get_or("lightweight_repr");
    if (!lightweight) return std::move(lightweight).error();
    core.lightweight_repr = lightweight.value();
    // The timeout is the one setting here read with an explicit fallback,
    // DEFAULT_SQLITE_BUSY_TIMEOUT.
    auto timeout = core.config.get_or("sqlite_busy_timeout", config::DEFAULT_SQLITE_BUSY_TIMEOUT);
    if (!timeout) return std::move(timeout).error();
    core.busy_timeout = timeout.value();

    PyObject* filters = PyDict_GetItemString(settings, "filters");  // borrowed; a plain dict lookup
    // A null result with no error just means there is no filters key, which is allowed:
    // load_filters then receives null. A null result with an error set is thrown as an
    // InternalFailure.
    if (filters == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::InternalFailure("config.get(\"filters\") should not raise.");
    }
    Ref filters_ref = Ref::take(filters);

    auto plugins = selection::load_plugins(settings);
    if (!plugins) return std::move(plugins).error();
    // The matchers are derived before the plugins are moved into core.
    PluginMatchers matchers = plugin_matchers(plugins.value());
    *core.plugins.lock() = std::move(plugins).value();

    state->on_return_targets = on_return_targets(settings);

    auto include = selection::load_filters(filters_ref.get(), "include_frames");
    if (!include) return std::move(include).error();
    core.include = std::move(include).value();
    auto ignore = selection::load_filters(filters_ref.get(), "ignore_frames");
    if (!ignore) return std::move(ignore).error();
    core.ignore = std::move(ignore).value();

    // Built only once include and ignore are set, since the IdleFilter is made from them, and it
    // shares the DISABLE sentinel copied earlier.
    state->idle_filter = std::make_shared<IdleFilter>(core.include, core.ignore, std::move(matchers), state->disable);

    auto flush = config::resolve_flush_subtree_bytes(settings);
    if (!flush) return std::move(flush).error();
    core.flush_subtree_bytes = flush.value();
    // The low-water mark is derived from the subtree flush size just resolved.
    core.flush_low_water_bytes = config::flush_low_water_bytes(core.flush_subtree_bytes);

    auto db = py::utf8_string(db_path);
    if (!db) return std::move(db).error();
    core.db_path = std::move(db).value();
    // One id serves as the capture's, the trace's and the root trace's id, so all three start
    // equal. start_time is set before the capture is made, the same order set_timestamp uses when
    // it remakes the capture.
    std::string trace_id = frames::trace_id();
    core.start_time = frames::timestamp();
    *core.capture->lock() = core.new_capture(trace_id);
    *core.trace_id.lock() = trace_id;
    *core.root_trace_id.lock() = trace_id;

    // name is null when omitted and Py_None when passed as None. Both leave configured_trace_name
    // unchanged, and trace_name is copied from it either way.
    if (name != nullptr && name != Py_None) {
        auto configured = py::utf8_string(name);
        if (!configured) return std::move(configured).error();
        core.configured_trace_name = std::move(configured).value();
    }
    *core.trace_name.lock() = core.configured_trace_name;
    auto source_text = py::utf8_string(source);
    if (!source_text) return std::move(source_text).error();
    core.source = std::move(source_text).value();
    auto main_thread = frames::get_thread_id(thread->get());
    if (!main_thread) return std::move(main_thread).error();
    core.main_thread_id = std::move(main_thread).value();

    auto serializer = values::Serializer::shared();
    if (!serializer) return std::move(serializer).error();
    core.serializer = serializer.value();
    // Each monitor gets its own path cache.
    core.path_cache = std::make_unique<frames::FramePathCache>();
    Result<Ref> get_instructions = py::checked(PyObject_GetAttrString(dis.get(), "get_instructions"));
    if (!get_instructions) return std::move(get_instructions).error();
    state->get_instructions = std::move(get_instructions).value();
    return state;
}

}  // namespace

Result<Ref> register_monitor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const char* function = "register_monitor";
    // Five parameters, of which the first four are required. An omitted name leaves a null in its
    // slot.
    auto parsed = py::parse<5>(function, {"db_path", "config", "source", "one_trace_per_test", "name"}, 4, args,
                               nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    if (Status checked = py::str_argument(function, "db_path", (*parsed)[0]); !checked) return std::move(checked).error();
    if (Status checked = py::dict_argument(function, "config", (*parsed)[1]); !checked) return std::move(checked).error();
    if (Status checked = py::str_argument(function, "source", (*parsed)[2]); !checked) return std::move(checked).error();
    Result<bool> per_test = py::bool_argument(function, "one_trace_per_test", (*parsed)[3]);
    if (!per_test) return std::move(per_test).error();
    PyObject* name = (*parsed)[4];
    // name is checked only when passed; a null is handed on to construct, which treats it like
    // None.
    if (name != nullptr) {
        if (Status checked = py::optional_str_argument(function, "name", name); !checked) {
            return std::move(checked).error();
        }
    }

    // The host's Python code run while the monitor is built is not to be recorded by a tracer that
    // may already be running.
    runtime::Suspension suspension;
    // The suspension lasts until this function returns, so it also covers make_monitor_object. An
    // InternalFailure thrown by construct is not caught here.
    auto state = construct((*parsed)[0], (*parsed)[1], (*parsed)[2], per_test.value(), name);
    if (!state) return std::move(state).error();
    return make_monitor_object(std::move(state).value());
}

}  // namespace quib::monitoring
