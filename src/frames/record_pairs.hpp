// The key/value pairs that frame records (and the trace metadata) are made of. Keys are fixstr
// literals written as bytes; values take the smallest MessagePack form. They write into memory
// only, so they cannot fail short of running out of memory.
#pragma once

#include "values/byte_buffer.hpp"
#include "values/msgpack_writer.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace quib::frames {

// The number of entries of each kind of record map the engine writes. The readers rely on each
// record's keys, so the counts are named here once instead of living in header bytes.
inline constexpr std::uint8_t FRAME_RECORD_ENTRIES = 10;                 // a frame event with its values
inline constexpr std::uint8_t FRAME_RECORD_WITHOUT_VALUES_ENTRIES = 11;  // the same and "values_omitted"
inline constexpr std::uint8_t LINE_RECORD_ENTRIES = 8;                   // an assignment, its value under "assign"
inline constexpr std::uint8_t CALL_SITE_ENTRIES = 2;                     // "call_frame_id", "line_number"
inline constexpr std::uint8_t THREAD_METADATA_ENTRIES = 6;
inline constexpr std::uint8_t TRACE_METADATA_ENTRIES = 10;  // and "cut" when the trace cap cut it
inline constexpr std::uint8_t TRACE_META_ENTRIES = 4;  // the trace metadata's "meta" map

// The one-byte header of a map of fewer than 16 entries (a fixmap).
consteval std::uint8_t fixmap_header(std::uint8_t entries) {
    if (entries >= 16) throw "a fixmap holds fewer than 16 entries";
    return static_cast<std::uint8_t>(0x80 | entries);
}

// A fixstr key: the header byte, then the text.
template <std::size_t N>
inline void write_key(values::ByteBuffer& out, const char (&key)[N]) {
    static_assert(N - 1 < 32, "keys are fixstr");
    out.reserve_more(N);
    std::uint8_t* at = out.tail();
    at[0] = static_cast<std::uint8_t>(0xa0 | (N - 1));
    std::memcpy(at + 1, key, N - 1);
    out.commit(N);
}

inline void write_str(values::ByteBuffer& out, std::string_view text) {
    values::msgpack::write_str_header(out, text.size());
    out.append(text);
}

template <std::size_t N>
inline void write_str_pair(values::ByteBuffer& out, const char (&key)[N], std::optional<std::string_view> value) {
    write_key(out, key);
    if (value) {
        write_str(out, *value);
    } else {
        values::msgpack::write_nil(out);
    }
}

template <std::size_t N>
inline void write_f64_pair(values::ByteBuffer& out, const char (&key)[N], double value) {
    write_key(out, key);
    values::msgpack::write_double(out, value);
}

template <std::size_t N>
inline void write_int_pair(values::ByteBuffer& out, const char (&key)[N], std::optional<std::uint64_t> value) {
    write_key(out, key);
    if (value) {
        values::msgpack::write_uint(out, *value);
    } else {
        values::msgpack::write_nil(out);
    }
}

template <std::size_t N>
inline void write_bool_pair(values::ByteBuffer& out, const char (&key)[N], bool value) {
    write_key(out, key);
    values::msgpack::write_bool(out, value);
}

}  // namespace quib::frames
