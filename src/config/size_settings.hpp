// The two size settings, given in MiB by the host: "max_value_mb" caps the encoded size of one
// captured value, "flush_subtree_mb" is the number of buffered bytes that triggers flushing a
// finished subtree. Both accept a number, or None / False for "no limit". They read the host's dict
// directly (a plain dict lookup: an overridden lookup of a dict subclass is not consulted).
#pragma once

#include "py/error.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quib::config {

inline constexpr std::uint64_t DEFAULT_MAX_VALUE_BYTES = 64ull * 1024 * 1024;
inline constexpr std::uint64_t DEFAULT_FLUSH_SUBTREE_BYTES = 500ull * 1024 * 1024;

// The per-value cap in bytes; nullopt means no cap. A bad value fails with ValueError
// "max_value_mb must be a non-negative number or false".
py::Result<std::optional<std::uint64_t>> resolve_max_value_bytes(PyObject* settings);
// The subtree-flush threshold in bytes; nullopt means flushing is disabled. A bad value fails
// with a ValueError that says what is wrong.
py::Result<std::optional<std::uint64_t>> resolve_flush_subtree_bytes(PyObject* settings);

// The bytes below which a thread's records are only counted, not tracked for flushing: 64 MiB
// below thresholds up to 512 MiB, seven eighths of larger ones; 0 (track from the start) for
// thresholds under 1 MiB and when flushing is disabled.
inline std::uint64_t flush_low_water_bytes(std::optional<std::uint64_t> threshold) noexcept {
    if (!threshold || *threshold <= 1048575) return 0;
    std::uint64_t gap = std::max<std::uint64_t>(*threshold / 8, 67108864);
    return *threshold > gap ? *threshold - gap : 0;
}

// "max_trace_mb": the size of a trace past which recording stops (the trace is kept as it stands,
// marked as cut); nullopt, the default, means no cap. A bad value fails with ValueError
// "max_trace_mb must be a non-negative number or false".
py::Result<std::optional<std::uint64_t>> resolve_max_trace_bytes(PyObject* settings);

// "value_policy": "safe" (true: values are described without running the program's code) or
// "repr" (false, the default: objects are described by their repr). Anything else fails with
// ValueError 'value_policy must be "safe" or "repr"'.
py::Result<bool> resolve_safe_values(PyObject* settings);

}  // namespace quib::config
