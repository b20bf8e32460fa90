// Working out a code object's metadata the first time a tracer meets it: its names, the filter
// decision and whether plug-ins watch its name, then the Full entry with the path and qualified
// name records need. The tracer decides what to cache; see CodeMetadataCache.
#pragma once

#include "frames/frame_path_cache.hpp"
#include "selection/code_metadata.hpp"
#include "selection/filters.hpp"
#include "selection/plugins.hpp"

#include <memory>
#include <string>

namespace quib::selection {

struct CodeNames {
    std::string co_filename;
    std::string co_name;
};

// co_filename as the OS's bytes (frames::filename_bytes, what the filters judge) and co_name as
// text (empty when it has lone surrogates). Code without them, or with ones that are not str, is
// an internal failure.
CodeNames code_names(PyCodeObject* code);

// Whether plug-ins are registered for this code name (under the registry's mutex).
bool has_plugins(py::Guarded<PluginRegistry>& plugins, const std::string& co_name);

// The Full entry: the path relative to the working directory from `paths` (the raw file name when
// it cannot be read as text) and co_qualname when the code has one (a present non-str one is an
// internal failure).
std::shared_ptr<CodeMetadata> build_code_metadata(PyCodeObject* code, CodeNames names, FilterDecision decision,
                                                  bool has_plugins, frames::FramePathCache& paths);

}  // namespace quib::selection
