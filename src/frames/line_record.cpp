/*
 * Writes a line record as a fixed-size MessagePack map whose last value, under "assign", is a
 * tuple extension wrapping a two-element array of name and value. The buffer's size at the start
 * is kept, so a failing value encoding or extension finish truncates the buffer back to exactly
 * what it was before the call.
 */
#include "frames/line_record.hpp"

#include "frames/record_pairs.hpp"
#include "values/encoder.hpp"
#include "values/ext_types.hpp"
#include "values/reserved_writer.hpp"

#include <charconv>

namespace quib::frames {

using py::PyError;
using py::Status;
using values::ByteBuffer;

namespace {

// A length over MessagePack's limit is thrown as an internal failure rather than returned as a
// status.
std::size_t checked_length(std::size_t length, const char* what) {
    if (length > values::msgpack::MAX_LENGTH) throw py::InternalFailure(what);
    return length;
}

void write_path_pair(ByteBuffer& out, const LineFrame& line) {
    write_key(out, "path");
    if (line.path_with_line) {
        write_str(out, *line.path_with_line);
        return;
    }
    char digits[24];
    std::string_view suffix = "None";
    if (line.line) {
        auto written = std::to_chars(digits, digits + sizeof digits, *line.line);
        suffix = std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
    }
    const std::string& path = line.code->path;
    std::size_t length = checked_length(path.size() + 1 + suffix.size(), "frame path length should fit in u32");
    // Five bytes covers the largest str header, a marker plus a 32-bit length, reserved together
    // with the text.
    values::ReservedWriter w(out, 5 + length);
    w.str_header(length);
    w.text(path);
    w.byte(':');
    w.text(suffix);
}

}  // namespace

Status write_line_record(ByteBuffer& out, const LineFrame& line, std::string_view name, PyObject* value,
                         const EncoderSettings& settings) {
    const std::size_t start = out.size();
    out.push(fixmap_header(LINE_RECORD_ENTRIES));
    write_path_pair(out, line);
    write_str_pair(out, "co_name", std::string_view(line.code->co_name));
    // The qualname length is checked before writing; co_name and the fixed strings get no such
    // check here.
    checked_length(line.qualname->size(), "frame qualname length should fit in u32");
    write_str_pair(out, "qualname", std::string_view(*line.qualname));
    write_str_pair(out, "event", std::string_view("line"));
    write_str_pair(out, "frame_id", line.frame_id.view());
    write_f64_pair(out, "timestamp", line.timestamp);
    write_str_pair(out, "type", std::string_view("frame"));
    write_key(out, "assign");

    values::NativeMsgpackEncoder encoder(settings.serializer, settings.max_value_bytes, settings.lightweight_repr,
                                         settings.interning);
    // The extension is opened before the array header, so the length that
    // finish_reserved_extension fills in covers the whole array of name and value.
    const std::size_t extension = encoder.begin_reserved_extension(out);
    // 0x92 is a fixarray of two elements: the name, then the value.
    out.push(0x92);
    write_str(out, name);
    values::EncodeResult encoded = encoder.encode_value(value, out);
    if (!encoded.ok()) {
        out.truncate(start);
        return std::move(*encoded.error).into_pyerr();
    }
    Status finished = encoder.finish_reserved_extension(out, extension, values::ext::TUPLE);
    // Finishing the extension can fail as well; the partial record is then removed too.
    if (!finished) out.truncate(start);
    return finished;
}

}  // namespace quib::frames
