/*
 * Resolves a code object's metadata after the thread's own map misses. The shared cache is read
 * first; otherwise the metadata is built from the code's names, filters and plug-ins and offered
 * to the cache. The result is then copied into the thread's map.
 */
#include "recording/code_lookup.hpp"

#include "selection/code_metadata_builder.hpp"

namespace quib::recording {

namespace {

// Works out the metadata of a code object seen for the first time (or past the excluded cap).
selection::FullCode build_metadata(Recorder& core, RecordingThread& thread, PyCodeObject* code) {
    selection::CodeNames names = selection::code_names(code);
    selection::FilterDecision decision = selection::name_verdict(names.co_filename, core.include, core.ignore);
    bool plugins = selection::has_plugins(core.plugins, names.co_name);
    // A plug-in watching co_name keeps otherwise excluded code in.
    if (decision == selection::FilterDecision::Excluded && !plugins) {
        // The thread remembers the exclusion only when insert_excluded reports true; otherwise the
        // code is looked up again on its next event.
        if (core.code_metadata.insert_excluded(reinterpret_cast<PyObject*>(code))) {
            thread.excluded.insert_or_assign(reinterpret_cast<std::uintptr_t>(code), true);
        }
        // A null FullCode tells the caller that the code is excluded.
        return nullptr;
    }
    return core.code_metadata.insert_full(
        selection::build_code_metadata(code, std::move(names), decision, plugins, *core.path_cache));
}

}  // namespace

selection::LocalCodeMetadata* code_metadata_uncached(Recorder& core, RecordingThread& thread, PyCodeObject* code) {
    auto key = reinterpret_cast<std::uintptr_t>(code);
    selection::FullCode full;
    if (auto cached = core.code_metadata.find(key)) {
        // A cached exclusion is copied into the thread's set, so later events end before this
        // lookup.
        if (std::holds_alternative<selection::ExcludedCode>(*cached)) {
            thread.excluded.insert_or_assign(key, true);
            return nullptr;
        }
        full = std::get<selection::FullCode>(*cached);
    } else {
        full = build_metadata(core, thread, code);
        if (!full) return nullptr;
    }
    // emplace keeps an existing entry for the key rather than replacing it.
    auto& added = thread.code_metadata.map.emplace(key, selection::LocalCodeMetadata{std::move(full), {}}).first->second;
    // The precomputed fields come from the shared metadata; the next line then points their names
    // at this thread's own copy.
    added.precomputed = added.shared->precomputed();
    added.precomputed.names = &added.names;  // the entry never moves: map nodes are stable
    return &added;
}

}  // namespace quib::recording
