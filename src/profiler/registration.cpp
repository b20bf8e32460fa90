/*
 * register_profiler turns a host profiler object into a native QuibProfiler and installs it as the
 * current thread's profile hook. construct reads the host's config dict and attributes in a fixed
 * order into a fresh Recorder, stopping at the first error and returning it. The native object is
 * set as the host's native_profiler attribute before the hook is installed. When
 * config["threading"] is True, the object's register_threading_profiler is passed to
 * threading.setprofile so that new threads install the hook too. Everything after the argument
 * checks runs inside a runtime::Suspension.
 */
#include "profiler/registration.hpp"

#include "config/size_settings.hpp"
#include "frames/clock.hpp"
#include "frames/thread_id.hpp"
#include "profiler/profile_callback.hpp"
#include "profiler/profiler_object.hpp"
#include "py/args.hpp"
#include "py/attributes.hpp"
#include "py/conversions.hpp"
#include "py/interned.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::profiler {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

// Attribute and key names are made once and reused on every call.
py::InternedName CONFIG{"config"};
py::InternedName TRACE_ID{"trace_id"};
py::InternedName DB_PATH{"db_path"};
py::InternedName ONE_TRACE_PER_TEST{"one_trace_per_test"};
py::InternedName TRACE_NAME{"trace_name"};
py::InternedName SOURCE{"source"};
py::InternedName NATIVE_PROFILER{"native_profiler"};
py::InternedName CURRENT_THREAD{"current_thread"};
py::InternedName SETPROFILE{"setprofile"};
py::InternedName REGISTER_THREADING_PROFILER{"register_threading_profiler"};
py::InternedName THREADING_KEY{"threading"};

// profiler.<name>, which must be a str.
Result<std::string> str_attribute(PyObject* profiler, py::InternedName& name) {
    Result<Ref> value = py::attribute(profiler, name);
    if (!value) return std::move(value).error();
    // PyUnicode_Check accepts str subclasses as well.
    if (!PyUnicode_Check(value->get())) {
        return PyError::format(PyExc_TypeError, "profiler.%s must be a str, not %.200s", name.text(),
                               Py_TYPE(value->get())->tp_name);
    }
    return py::utf8_string(value->get());
}

Result<std::optional<std::string>> optional_str_attribute(PyObject* profiler, py::InternedName& name) {
    Result<Ref> value = py::attribute(profiler, name);
    if (!value) return std::move(value).error();
    // None becomes an empty optional, while a missing attribute is an error from py::attribute.
    if (value->get() == Py_None) return std::optional<std::string>();
    if (!PyUnicode_Check(value->get())) {
        return PyError::format(PyExc_TypeError, "profiler.%s must be None or a str, not %.200s", name.text(),
                               Py_TYPE(value->get())->tp_name);
    }
    auto text = py::utf8_string(value->get());
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::move(text).value());
}

// Builds the native record from the host object, in the order the host relies on for which error
// it sees first.
Result<std::shared_ptr<ProfilerState>> construct(PyObject* profiler) {
    // The state is made first and is discarded whenever a later step returns an error.
    auto state = std::make_shared<ProfilerState>();
    recording::Recorder& core = state->core;
    Result<Ref> config = py::attribute(profiler, CONFIG);
    if (!config) return std::move(config).error();
    // Any dict, subclasses included, passes this check.
    if (!PyDict_Check(config->get())) {
        return PyError::format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyDict'",
                               Py_TYPE(config->get())->tp_name);
    }
    PyObject* settings = config->get();
    auto parsed = config::Config::create(settings);
    if (!parsed) return std::move(parsed).error();
    core.config = std::move(parsed).value();
    Status kept = core.keep_settings(settings);
    if (!kept) return std::move(kept).error();

    // PyDict_GetItemString gives null for a missing key; an error set alongside null is treated as
    // an internal failure.
    PyObject* filters = PyDict_GetItemString(settings, "filters");  // borrowed; a plain dict lookup
    if (filters == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::InternalFailure("config.get(\"filters\") should not raise.");
    }
    // filters_ref holds its own reference, and it stays empty when the key is missing.
    Ref filters_ref = Ref::take(filters);

    auto trace_id = str_attribute(profiler, TRACE_ID);
    if (!trace_id) return std::move(trace_id).error();
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    if (!threading) return PyError::fetch();
    Result<Ref> current_thread = py::attribute(threading.get(), CURRENT_THREAD);
    if (!current_thread) return std::move(current_thread).error();
    // The current_thread callable is kept in the core, and it is called once here to find the
    // registering thread.
    core.current_thread = current_thread.value();
    Result<Ref> thread = py::checked(PyObject_CallNoArgs(current_thread->get()));
    if (!thread) return std::move(thread).error();

    auto flush = config::resolve_flush_subtree_bytes(settings);
    if (!flush) return std::move(flush).error();
    core.flush_subtree_bytes = flush.value();
    auto max_trace = config::resolve_max_trace_bytes(settings);
    if (!max_trace) return std::move(max_trace).error();
    core.max_trace_bytes = max_trace.value();
    auto safe_values = config::resolve_safe_values(settings);
    if (!safe_values) return std::move(safe_values).error();
    core.safe_values = safe_values.value();

    Result<Ref> db_path = py::attribute(profiler, DB_PATH);
    if (!db_path) return std::move(db_path).error();
    // db_path goes through str(), so any object whose str() succeeds is accepted.
    Result<Ref> db_text = py::checked(PyObject_Str(db_path->get()));
    if (!db_text) return std::move(db_text).error();
    auto db = py::utf8_string(db_text->get());
    if (!db) return std::move(db).error();
    core.db_path = std::move(db).value();

    // Start time, trace id and a new capture for that id are set together, the last two under
    // their locks.
    core.start_time = frames::timestamp();
    *core.trace_id.lock() = trace_id.value();
    *core.capture->lock() = core.new_capture(trace_id.value());

    Result<Ref> per_test = py::attribute(profiler, ONE_TRACE_PER_TEST);
    if (!per_test) return std::move(per_test).error();
    // The check is reported under the name register_profiler with the argument name
    // one_trace_per_test.
    Result<bool> per_test_flag = py::bool_argument("register_profiler", "one_trace_per_test", per_test->get());
    if (!per_test_flag) return std::move(per_test_flag).error();
    core.one_trace_per_test = per_test_flag.value();
    *core.root_trace_id.lock() = trace_id.value();

    // trace_name is read twice: one copy is kept as the configured name, and the other, under its
    // lock, starts as the current name.
    auto configured_name = optional_str_attribute(profiler, TRACE_NAME);
    if (!configured_name) return std::move(configured_name).error();
    core.configured_trace_name = configured_name.value();
    auto current_name = optional_str_attribute(profiler, TRACE_NAME);
    if (!current_name) return std::move(current_name).error();
    *core.trace_name.lock() = std::move(current_name).value();

    auto source = str_attribute(profiler, SOURCE);
    if (!source) return std::move(source).error();
    core.source = std::move(source).value();

    // include_frames and ignore_frames are both loaded from the same filters value.
    auto include = selection::load_filters(filters_ref.get(), "include_frames");
    if (!include) return std::move(include).error();
    core.include = std::move(include).value();
    auto ignore = selection::load_filters(filters_ref.get(), "ignore_frames");
    if (!ignore) return std::move(ignore).error();
    core.ignore = std::move(ignore).value();

    auto plugins = selection::load_plugins(settings);
    if (!plugins) return std::move(plugins).error();
    *core.plugins.lock() = std::move(plugins).value();

    // The main thread is taken to be the one that runs register_profiler.
    auto main_thread = frames::get_thread_id(thread->get());
    if (!main_thread) return std::move(main_thread).error();
    core.main_thread_id = std::move(main_thread).value();

    // sqlite_busy_timeout falls back to DEFAULT_SQLITE_BUSY_TIMEOUT when absent.
    auto timeout = core.config.get_or("sqlite_busy_timeout", config::DEFAULT_SQLITE_BUSY_TIMEOUT);
    if (!timeout) return std::move(timeout).error();
    core.busy_timeout = timeout.value();
    auto lightweight = core.config.get_or("lightweight_repr");
    if (!lightweight) return std::move(lightweight).error();
    core.lightweight_repr = lightweight.value();
    auto serializer = values::Serializer::shared();
    if (!serializer) return std::move(serializer).error();
    core.serializer = serializer.value();
    core.path_cache = std::make_unique<frames::FramePathCache>();
    auto omit = core.config.get_or("omit_return_locals");
    if (!omit) return std::move(omit).error();
    core.omit_return_locals = omit.value();
    auto max_value = config::resolve_max_value_bytes(settings);
    if (!max_value) return std::move(max_value).error();
    core.max_value_bytes = max_value.value();

    // The low-water mark is derived from flush_subtree_bytes, so it has to follow that value's
    // resolution.
    core.flush_low_water_bytes = config::flush_low_water_bytes(core.flush_subtree_bytes);
    return state;
}

// config["threading"] by item access on the host object's config: anything but True is false.
bool threading_requested(PyObject* profiler) {
    // Any failure while reading the config, the key or the item is cleared and counts as false,
    // and so does a truthy value other than True, such as 1.
    Result<Ref> config = py::attribute(profiler, CONFIG);
    if (!config) {
        PyErr_Clear();
        return false;
    }
    PyObject* key = THREADING_KEY.get();
    if (key == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref value = Ref::steal(PyObject_GetItem(config->get(), key));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    return value.get() == Py_True;
}

}  // namespace

Result<Ref> register_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = py::parse<1>("register_profiler", {"profiler"}, 1, args, nargs, kwnames);
    if (!parsed) return std::move(parsed).error();
    PyObject* profiler = (*parsed)[0];
    // The host profiler object must be callable.
    if (!PyCallable_Check(profiler)) return PyError::make(PyExc_TypeError, "profiler object is not callable");

    // The host's own Python code run during construction is not to be recorded by a tracer that
    // may already be installed.
    runtime::Suspension suspension;
    // If construction fails, no hook is installed and native_profiler is not set.
    auto state = construct(profiler);
    if (!state) return std::move(state).error();
    auto object = make_profiler_object(std::move(state).value());
    if (!object) return object;
    PyObject* name = NATIVE_PROFILER.get();
    if (name == nullptr) return PyError::fetch();
    // native_profiler is set before the hook is installed, so a failing setattr leaves no hook.
    if (PyObject_SetAttr(profiler, name, object->get()) < 0) return PyError::fetch();

    // The hook is installed on the calling thread only.
    PyEval_SetProfile(profile_callback, object->get());

    if (threading_requested(profiler)) {
        Ref threading = Ref::steal(PyImport_ImportModule("threading"));
        if (!threading) return PyError::fetch();
        Result<Ref> setprofile = py::attribute(threading.get(), SETPROFILE);
        if (!setprofile) return std::move(setprofile).error();
        Result<Ref> method = py::attribute(object->get(), REGISTER_THREADING_PROFILER);
        if (!method) return std::move(method).error();
        // An error here is returned while the calling thread's hook stays installed.
        Result<Ref> done = py::checked(PyObject_CallOneArg(setprofile->get(), method->get()));
        if (!done) return std::move(done).error();
    }
    return Ref::none();
}

}  // namespace quib::profiler
