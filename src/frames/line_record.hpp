// The line record: one assignment seen inside a recorded frame, as a map of eight entries ("path",
// "co_name", "qualname", "event" "line", "frame_id", "timestamp", "type" "frame", "assign"). The
// "assign" value is a tuple extension holding the name and the value, so that a reader tells an
// assignment from any other pair.
#pragma once

#include "frames/frame_writer.hpp"
#include "frames/line_frame.hpp"

#include <string_view>

namespace quib::frames {

// Appends the record of `name` = `value`, captured as `line`. The value is encoded under the
// settings' budget (a value over it becomes a truncation marker); on failure the buffer is exactly
// as it was.
py::Status write_line_record(values::ByteBuffer& out, const LineFrame& line, std::string_view name, PyObject* value,
                             const EncoderSettings& settings);

}  // namespace quib::frames
