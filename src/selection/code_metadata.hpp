// What a tracer needs to know about a code object, worked out once per code object: its paths and
// names, the filter decision and whether plug-ins watch its name. A tracer keeps one shared cache
// of it, and each thread a copy of the entries it met. Entries hold a strong reference to their
// code object, so that the address they are keyed by cannot be reused while they exist.
#pragma once

#include "frames/frame_writer.hpp"
#include "py/gil_mutex.hpp"
#include "selection/filters.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quib::selection {

struct CodeMetadata {
    py::Ref code;
    std::string co_filename;  // the OS's bytes (frames::filename_bytes): not always UTF-8
    std::string path;         // as shown in records, relative to the working directory
    std::string co_name;
    std::optional<std::string> co_qualname;
    bool has_plugins = false;
    FilterDecision decision = FilterDecision::Undecided;
    // The one mutable part, written with release ordering by any thread whose values of this code
    // needed the host serializer.
    mutable std::atomic<bool> native_eligible{true};

    frames::PrecomputedCode precomputed() const {
        std::optional<std::string_view> qualname;
        if (co_qualname) qualname = *co_qualname;
        return frames::PrecomputedCode{path, qualname, &native_eligible};
    }
};

// The two kinds of cache entry: Full metadata, or only the identity of a code object whose frames
// are never recorded and that no plug-in watches (Excluded).
struct ExcludedCode {
    py::Ref code;
};
using FullCode = std::shared_ptr<const CodeMetadata>;
using CachedCodeMetadata = std::variant<ExcludedCode, FullCode>;

// Shared by a tracer's threads, behind a mutex. Entries of code whose frames are not recorded
// (Excluded ones, and Full ones with an excluded decision, kept for their plug-ins) are counted
// and capped: past the cap such code is judged again on each event instead of being cached, so a
// program that makes code objects without end cannot grow the cache without end. Entries are never
// removed while the cache lives.
class CodeMetadataCache {
public:
    static constexpr std::size_t EXCLUDED_CAP = 4096;

    // The entry for this code address, if any (a copy: the caller uses it outside the lock).
    std::optional<CachedCodeMetadata> find(std::uintptr_t code);
    // Inserts an Excluded entry unless the cap is reached; true when inserted (or already there).
    bool insert_excluded(PyObject* code);
    // Inserts a Full entry, or returns the one another thread inserted meanwhile. Full entries with
    // an excluded decision are not cached past the cap (the given metadata is returned).
    FullCode insert_full(FullCode metadata);
    // The entries counted against the cap.
    std::size_t excluded_count();
    // The Full entries.
    std::size_t full_count();
    // The file names of the Full entries whose values needed the host serializer, in table order.
    std::vector<std::string> python_serializer_file_names();

private:
    struct Entries {
        std::unordered_map<std::uintptr_t, CachedCodeMetadata> map;
        std::size_t excluded = 0;
    };
    py::Guarded<Entries> entries_{"mutex poisoned"};
};

// A thread's own copy of a Full entry it met, with what only this thread writes for that code.
struct LocalCodeMetadata {
    FullCode shared;
    frames::NamePairs names;
    // What the frame writer needs of `shared`, with `names` attached: made once, not per event.
    frames::PrecomputedCode precomputed{};
};

// A thread's own copies, so that most events take no lock at all. Entries are never removed while
// the thread's slot lives, so a pointer to one stays valid for the whole of an event.
struct CodeMetadataLocal {
    std::unordered_map<std::uintptr_t, LocalCodeMetadata> map;
};

}  // namespace quib::selection
