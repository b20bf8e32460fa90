// register_monitor(db_path, config, source, one_trace_per_test, name=None): builds a QuibMonitor.
// The host then claims a sys.monitoring tool id, registers the monitor's bound callbacks on it and
// enables the events; the monitor records nothing the host does not let through.
#pragma once

#include "py/error.hpp"

namespace quib::monitoring {

py::Result<py::Ref> register_monitor(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quib::monitoring
