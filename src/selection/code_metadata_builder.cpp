/*
 * Reads a code object's names, asks the plug-in registry about its name, and assembles the shared
 * CodeMetadata. code_names comes first, because its file name bytes are what the filter decision
 * passed to build_code_metadata is made from.
 */
#include "selection/code_metadata_builder.hpp"

#include "frames/paths.hpp"
#include "py/conversions.hpp"

namespace quib::selection {

CodeNames code_names(PyCodeObject* code) {
    PyObject* filename = code->co_filename;
    PyObject* name = code->co_name;
    if (filename == nullptr) throw py::InternalFailure("code objects always have co_filename");
    if (name == nullptr) throw py::InternalFailure("code objects always have co_name");
    if (!PyUnicode_Check(filename)) throw py::InternalFailure("code.co_filename is always a string");
    if (!PyUnicode_Check(name)) throw py::InternalFailure("code.co_name is always a string");
    return CodeNames{frames::filename_bytes(filename), std::string(py::utf8_or(name, {}))};
}

bool has_plugins(py::Guarded<PluginRegistry>& plugins, const std::string& co_name) {
    // The registry's lock is held only for this one lookup.
    return plugins.lock()->contains(co_name);
}

std::shared_ptr<CodeMetadata> build_code_metadata(PyCodeObject* code, CodeNames names, FilterDecision decision,
                                                  bool has_plugins, frames::FramePathCache& paths) {
    auto metadata = std::make_shared<CodeMetadata>();
    metadata->code = py::Ref::take(reinterpret_cast<PyObject*>(code));
    // names is taken by value, so its strings can be moved into the metadata.
    metadata->co_filename = std::move(names.co_filename);
    metadata->co_name = std::move(names.co_name);
    metadata->has_plugins = has_plugins;
    metadata->decision = decision;
    auto path = paths.code_path(reinterpret_cast<PyObject*>(code));
    if (!path) {
        // The path cache only fails when co_filename cannot be read; keep the name as text.
        metadata->path = frames::lossy_utf8(metadata->co_filename);
    } else {
        metadata->path = std::move(path->path);
    }
    // A null result leaves co_qualname unset rather than failing.
    PyObject* qualname = py::compat::code_qualname(code);
    if (qualname != nullptr) {
        if (!PyUnicode_Check(qualname)) throw py::InternalFailure("code.co_qualname is always a string when present");
        // Like co_name, a qualname that cannot be read as UTF-8 becomes an empty string instead of
        // an error.
        metadata->co_qualname = std::string(py::utf8_or(qualname, {}));
    }
    return metadata;
}

}  // namespace quib::selection
