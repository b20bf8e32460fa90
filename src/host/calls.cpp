/*
 * Builds Python arguments from C++ strings and numbers and calls one function or attribute of the
 * host package per public function. attribute_of imports a module by name and reads an interned
 * attribute. path_object wraps the database path in pathlib.Path. keywords_of builds the keyword
 * dict. Each step returns its Result as soon as it fails, so a later step never sees a null
 * object, and the references made so far are released by their Ref owners. load_plugin_data
 * differs: it throws py::InternalFailure when quib.plugins is missing or misshapen.
 */
#include "host/calls.hpp"

#include "py/interned.hpp"

#include <initializer_list>

namespace quib::host {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;

namespace {

// The attribute names are interned once and reused. get() can give nullptr, and the code below
// treats that as a failure with the exception already set.
py::InternedName VERSION_ATTRIBUTE{"__version__"};
py::InternedName COMMIT_SHA_ATTRIBUTE{"COMMIT_SHA"};
py::InternedName ENVIRONMENT{"environment"};
py::InternedName LOAD_PLUGIN_DATA{"load_plugin_data"};
py::InternedName SAVE_V3_TRACE_CHUNKS{"save_v3_trace_chunks"};
py::InternedName SAVE_TRACE_METADATA{"_save_trace_metadata"};
py::InternedName PATH{"Path"};
py::InternedName SAVE_TRACE_POINT{"_save_trace_point_from_native"};

// The length is passed explicitly, so the view needs no terminator and embedded NUL bytes are
// kept. Bytes that are not valid UTF-8 fail with the interpreter's decode error.
Result<Ref> text(std::string_view value) {
    return py::checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// The module is imported on every call; PyImport_ImportModule returns an already imported module
// from sys.modules. An import error, an interned name that could not be made, or an AttributeError
// all come back as the error.
Result<Ref> attribute_of(const char* module_name, py::InternedName& name) {
    Result<Ref> module = import_module(module_name);
    if (!module) return module;
    PyObject* key = name.get();
    if (key == nullptr) return PyError::fetch();
    return py::checked(PyObject_GetAttr(module->get(), key));
}

// pathlib.Path(db_path), the form the db_path keyword of the quib.db calls takes.
Result<Ref> path_object(std::string_view db_path) {
    Result<Ref> path_type = attribute_of("pathlib", PATH);
    if (!path_type) return path_type;
    Result<Ref> path_text = text(db_path);
    if (!path_text) return path_text;
    return py::checked(PyObject_CallOneArg(path_type->get(), path_text->get()));
}

// Calls quib.db.<function>(*positional, **keywords) and drops the result.
Status call_db(py::InternedName& function, PyObject* positional, PyObject* keywords) {
    // The keyword dict is always passed, so the call receives exactly the keywords keywords_of
    // built.
    Result<Ref> target = attribute_of("quib.db", function);
    if (!target) return std::move(target).error();
    // The host's return value is released when `result` goes out of scope; only whether the call
    // raised matters.
    Result<Ref> result = py::checked(PyObject_Call(target->get(), positional, keywords));
    if (!result) return std::move(result).error();
    return Status();
}

// Both pointers are borrowed. The dict takes its own reference to value, so the caller's ownership
// is unchanged.
struct Keyword {
    const char* name;
    PyObject* value;
};

// A keyword dict with the entries in the given order.
Result<Ref> keywords_of(std::initializer_list<Keyword> entries) {
    // Dicts keep insertion order, so the call sees the keywords in the order of `entries`. A
    // failure on any entry returns the error, and the partly filled dict is dropped with its Ref.
    Result<Ref> keywords = py::checked(PyDict_New());
    if (!keywords) return keywords;
    for (const Keyword& entry : entries) {
        if (PyDict_SetItemString(keywords->get(), entry.name, entry.value) < 0) return PyError::fetch();
    }
    return keywords;
}

}  // namespace

Result<Ref> import_module(const char* name) { return py::checked(PyImport_ImportModule(name)); }

Result<Ref> load_plugin_data(PyObject* config) {
    // quib.plugins ships with the package, so its absence or a wrong shape is a defect of ours.
    Ref module = Ref::steal(PyImport_ImportModule("quib.plugins"));
    // The import error is cleared before throwing, so no Python exception stays set alongside the
    // C++ exception.
    if (!module) {
        PyErr_Clear();
        throw py::InternalFailure("quib.plugins should always be importable");
    }
    // An interned name that could not be made is returned as an ordinary error rather than thrown.
    PyObject* name = LOAD_PLUGIN_DATA.get();
    if (name == nullptr) return PyError::fetch();
    Ref loader = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (!loader) {
        PyErr_Clear();
        throw py::InternalFailure("load_plugin_data should exist");
    }
    if (!PyCallable_Check(loader.get())) throw py::InternalFailure("load_plugin_data should be callable");
    // An exception of the loader (a plug-in named in the settings that cannot be imported, say) is
    // the user's to see, so it is passed on as it is.
    Result<Ref> plugins = py::checked(PyObject_CallOneArg(loader.get(), config));
    // A failing call is passed through unchanged. Only a successful result that is not a list
    // becomes an internal failure.
    if (plugins && !PyList_Check(plugins->get())) throw py::InternalFailure("load_plugin_data should return a list");
    return plugins;
}

Result<Ref> package_version() {
    Result<Ref> version = attribute_of("quib.version", VERSION_ATTRIBUTE);
    // A failed lookup is returned as it is. A value of the wrong type becomes a TypeError, and the
    // value's reference is dropped with `version`.
    if (version && !PyUnicode_Check(version->get())) {
        return PyError::make(PyExc_TypeError, "quib.version.__version__ must be a str");
    }
    return version;
}

Result<Ref> commit_sha() {
    Result<Ref> sha = attribute_of("quib.git", COMMIT_SHA_ATTRIBUTE);
    // Both None and a str pass. Any other type becomes a TypeError.
    if (sha && sha->get() != Py_None && !PyUnicode_Check(sha->get())) {
        return PyError::make(PyExc_TypeError, "quib.git.COMMIT_SHA must be None or a str");
    }
    return sha;
}

Result<Ref> platform_environment() {
    Result<Ref> function = attribute_of("quib._platform_info", ENVIRONMENT);
    if (!function) return function;
    Result<Ref> environment = py::checked(PyObject_CallNoArgs(function->get()));
    // The result is checked only for being a dict; its keys and values are not inspected here.
    if (environment && !PyDict_Check(environment->get())) {
        return PyError::make(PyExc_TypeError, "quib._platform_info.environment() must return a dict");
    }
    return environment;
}

Status save_v3_trace_chunks(std::string_view trace_id, std::string_view container, std::string_view db_path,
                            std::uint64_t timeout_seconds) {
    // The arguments are built in call order. Each failure returns before the host is called.
    Result<Ref> path = path_object(db_path);
    if (!path) return std::move(path).error();
    Result<Ref> id = text(trace_id);
    if (!id) return std::move(id).error();
    // The container's bytes are copied into a new bytes object, so the view need not outlive this
    // call.
    Result<Ref> bytes = py::checked(
        PyBytes_FromStringAndSize(container.data(), static_cast<Py_ssize_t>(container.size())));
    if (!bytes) return std::move(bytes).error();
    // "(O(O))" makes (trace_id, (bytes,)), placing the container in a one-element tuple. O adds a
    // reference of its own, so `id` and `bytes` keep theirs.
    Result<Ref> positional = py::checked(Py_BuildValue("(O(O))", id->get(), bytes->get()));
    if (!positional) return std::move(positional).error();
    Result<Ref> timeout = py::checked(PyLong_FromUnsignedLongLong(timeout_seconds));
    if (!timeout) return std::move(timeout).error();
    Result<Ref> keywords =
        keywords_of({{"db_path", path->get()}, {"ignore_errors", Py_True}, {"timeout", timeout->get()}});
    if (!keywords) return std::move(keywords).error();
    return call_db(SAVE_V3_TRACE_CHUNKS, positional->get(), keywords->get());
}

Status save_trace_metadata(std::string_view trace_id, std::string_view db_path, std::uint64_t timeout_seconds,
                           bool ignore_errors) {
    Result<Ref> path = path_object(db_path);
    if (!path) return std::move(path).error();
    Result<Ref> id = text(trace_id);
    if (!id) return std::move(id).error();
    // PyTuple_Pack adds its own reference to the id, which stays owned by `id`.
    Result<Ref> positional = py::checked(PyTuple_Pack(1, id->get()));
    if (!positional) return std::move(positional).error();
    Result<Ref> timeout = py::checked(PyLong_FromUnsignedLongLong(timeout_seconds));
    if (!timeout) return std::move(timeout).error();
    // The keyword order is the one the host documents.
    Result<Ref> keywords = keywords_of({{"db_path", path->get()},
                                        {"ignore_errors", ignore_errors ? Py_True : Py_False},
                                        {"created_at", Py_None},
                                        {"timeout", timeout->get()}});
    if (!keywords) return std::move(keywords).error();
    return call_db(SAVE_TRACE_METADATA, positional->get(), keywords->get());
}

Status save_trace_point(const TracePoint& point) {
    // The function is looked up first, so a missing host function fails before any argument is
    // built.
    Result<Ref> function = attribute_of("quib.monitoring", SAVE_TRACE_POINT);
    if (!function) return std::move(function).error();
    // The five strings are converted in one loop, and the first failure returns. `texts` owns them
    // until the call has returned.
    Ref texts[5];
    const std::string_view values[5] = {point.thread_id, point.co_name, point.db_path, point.source, point.trace_id};
    for (std::size_t i = 0; i < 5; ++i) {
        Result<Ref> made = text(values[i]);
        if (!made) return std::move(made).error();
        texts[i] = std::move(made).value();
    }
    Result<Ref> timeout = py::checked(PyLong_FromUnsignedLongLong(point.timeout_seconds));
    if (!timeout) return std::move(timeout).error();
    // The positional order is the host's: thread_id, frames, co_name, db_path, source,
    // lightweight_repr, trace_id, settings, timeout, values. The four PyObject fields of `point`
    // are borrowed and must stay alive for the call.
    PyObject* arguments[10] = {texts[0].get(),  point.frames,    texts[1].get(),
                               texts[2].get(),  texts[3].get(),  point.lightweight_repr ? Py_True : Py_False,
                               texts[4].get(),  point.settings,  timeout->get(),
                               point.values};
    // Ten positional arguments with no keyword names. The vectorcall only borrows the array's
    // objects.
    Result<Ref> result = py::checked(PyObject_Vectorcall(function->get(), arguments, 10, nullptr));
    if (!result) return std::move(result).error();
    return Status();
}

}  // namespace quib::host
