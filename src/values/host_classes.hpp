// The host's classes that the non-native path tests values against (datetime, date, time,
// Decimal, QuerySet), kept from one encoding job to the next for as long as what they were found
// from is unchanged: the host module's globals, by their dict version, and the interpreter's
// module table while the QuerySet answer comes from it (the host's getter answers None until
// Django's query module is loaded). Looking them up again costs every record that describes an
// object a handful of dict look-ups. Process-wide, used under the interpreter lock.
#pragma once

#include "py/ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quib::values {

struct SerializerState;

class HostClassCache {
public:
    static constexpr std::size_t COUNT = 5;
    using Classes = std::array<py::Ref, COUNT>;

    // The classes kept, while what they were found from is unchanged; else nullptr.
    const Classes* find(const SerializerState& state) const noexcept;
    // Keeps `classes`, found from the globals at version `globals_version` (no store in between)
    // and, when `modules` is set, from that module table as it is now.
    void keep(Classes classes, std::uint64_t globals_version, PyObject* modules) noexcept;
    // Whether a store into the globals, now at version `globals_version`, is worth following.
    bool follows(std::uint64_t globals_version) const noexcept { return kept_ && globals_version == globals_version_; }
    // The interpreter's version counter now, read by a store into a dict of the cache's own (0
    // when it cannot be read).
    std::uint64_t counter_now() noexcept;
    // The encoder stored the host's profiler flag into the globals, followed, with the counter at
    // `counter` just before, and the globals at version `after` now. When that store is all that
    // happened (the counter moved by one step, the store's), the classes kept are still the
    // globals'.
    void after_own_store(std::uint64_t counter, std::uint64_t after) noexcept;

private:
    Classes classes_;
    bool kept_ = false;
    std::uint64_t globals_version_ = 0;
    PyObject* modules_ = nullptr;  // compared only: its version tells another table apart
    std::uint64_t modules_version_ = 0;
    std::uint64_t step_ = 0;  // how far one store moves a dict's version
    py::Ref probe_;           // the dict stored into to read the counter
    py::Ref probe_key_;
    bool probe_flip_ = false;
};

// This process's cache.
HostClassCache& host_class_cache() noexcept;

}  // namespace quib::values
