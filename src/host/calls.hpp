// Every call the engine makes into the host package `quib`, with the shapes the host relies on.
// They need the interpreter lock; callers inside tracer callbacks hold a runtime::Suspension around
// them so that the host's own Python code is never recorded. Failures come back as the Python
// exception the host raised (or a TypeError when it answered with the wrong type).
#pragma once

#include "py/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib::host {

// `import name`.
py::Result<py::Ref> import_module(const char* name);

// quib.plugins.load_plugin_data(config): the list of plug-in definitions the settings declare. A
// missing or malformed quib.plugins is an internal failure (the package always ships it); an
// exception raised by the loader is returned.
py::Result<py::Ref> load_plugin_data(PyObject* config);

// quib.version.__version__ (a str).
py::Result<py::Ref> package_version();
// quib.git.COMMIT_SHA (None or a str).
py::Result<py::Ref> commit_sha();
// quib._platform_info.environment() (a dict of str to str).
py::Result<py::Ref> platform_environment();

// quib.db.save_v3_trace_chunks(trace_id, (container,), db_path=Path(db_path), ignore_errors=True,
// timeout=timeout): hands a trace built in memory to the host.
py::Status save_v3_trace_chunks(std::string_view trace_id, std::string_view container, std::string_view db_path,
                                std::uint64_t timeout_seconds);
// quib.db._save_trace_metadata(trace_id, db_path=Path(db_path), ignore_errors=..., created_at=None,
// timeout=timeout): tells the host that the trace file is complete.
py::Status save_trace_metadata(std::string_view trace_id, std::string_view db_path, std::uint64_t timeout_seconds,
                               bool ignore_errors);

// What a trace point hands the host: the records of the target's call, from its call record to its
// return record, and the interned values they may refer to.
struct TracePoint {
    std::string_view thread_id;
    PyObject* frames = nullptr;  // list of bytes
    std::string_view co_name;
    std::string_view db_path;
    std::string_view source;
    bool lightweight_repr = false;
    std::string_view trace_id;  // the running trace's: the trace point's trace names it as its root
    PyObject* settings = nullptr;  // dict
    std::uint64_t timeout_seconds = 0;
    PyObject* values = nullptr;  // list of (int, bytes)
};

// quib.monitoring._save_trace_point_from_native(thread_id, frames, co_name, db_path, source,
// lightweight_repr, trace_id, config, sqlite_busy_timeout, values), ten positional arguments.
py::Status save_trace_point(const TracePoint& point);

}  // namespace quib::host
