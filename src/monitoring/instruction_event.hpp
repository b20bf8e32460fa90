// The instruction event proper: a store of a recorded frame becomes the thread's pending store;
// every other location is switched off at its first report.
#pragma once

#include "monitoring/monitor_state.hpp"

#include <cstdint>

namespace quib::monitoring {

// None, DISABLE, or the event's error.
py::Result<py::Ref> monitor_instruction(MonitorState& state, MonitorThread& slot, PyCodeObject* code,
                                        std::uint64_t offset);

}  // namespace quib::monitoring
