/*
 * Builds the per-code LineCode once and, at each line event, captures a LineFrame from a frame.
 * When the frame runs the LineCode's own code object, only the line number is read, and the
 * qualified name is module plus co_qualname, reused from the LineCode's single-entry cache while
 * the module name stays the same. Otherwise the path with its line comes from the FramePathCache
 * and the name is computed from the frame. The timestamp is read last.
 */
#include "frames/line_frame.hpp"

#include "frames/clock.hpp"
#include "frames/line_numbers.hpp"
#include "frames/qualname.hpp"
#include "py/attributes.hpp"

namespace quib::frames {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

py::InternedName CO_NAME{"co_name"};
py::InternedName CO_QUALNAME{"co_qualname"};

// Used when co_qualname is not cached. Errors from get_qualname pass through. An absent name,
// which only its lookup fallback produces, is thrown as an internal failure.
Result<std::shared_ptr<const std::string>> computed_qualname(PyFrameObject* frame) {
    auto qualname = get_qualname(frame);
    if (!qualname) return std::move(qualname).error();
    if (!qualname.value()) throw py::InternalFailure("qualname always exists on Python 3.12+");
    return std::make_shared<const std::string>(std::move(*qualname.value()));
}

// The module name comes from the frame's globals: "<unknown>" when they lack one, and null only
// when a program error is pending. It is joined to the cached co_qualname.
Result<std::shared_ptr<const std::string>> cached_qualname(LineCode& line_code, PyFrameObject* frame) {
    Ref globals = Ref::steal(py::compat::frame_globals(frame));
    if (!globals) return PyError::fetch();
    Ref module = module_name_from_globals(globals.get());
    if (!module) return PyError::fetch();
    // A module name that is not a str goes through str() and is never cached, so each call builds
    // a new string.
    if (!PyUnicode_Check(module.get())) {
        auto text = str_text(module.get());
        if (!text) return std::move(text).error();
        return std::make_shared<const std::string>(text.value() + "." + *line_code.co_qualname);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(module.get(), &size);
    if (data == nullptr) return PyError::fetch();
    std::string_view module_text(data, static_cast<std::size_t>(size));
    // There is one entry per LineCode, read and replaced under its guard. Frames from one module
    // share a string; alternating modules rebuild and replace it each time.
    auto cache = line_code.qualname_cache.lock();
    if (cache->has_value() && (*cache)->module == module_text) return (*cache)->qualname;
    auto qualname = std::make_shared<const std::string>(std::string(module_text) + "." + *line_code.co_qualname);
    *cache = LineCode::QualnameCache{std::string(module_text), qualname};
    return qualname;
}

}  // namespace

Result<std::shared_ptr<LineCode>> LineCode::create(PyObject* code, std::string path) {
    auto line_code = std::make_shared<LineCode>();
    line_code->path = std::move(path);
    Result<Ref> name = py::attribute(code, CO_NAME);
    if (!name) return std::move(name).error();
    auto name_text = str_text(name->get());
    if (!name_text) return std::move(name_text).error();
    line_code->co_name = std::move(name_text).value();
    // A missing or non-text co_qualname (before 3.11) means the name is looked up per frame.
    Result<Ref> qualname = py::attribute(code, CO_QUALNAME);
    // An error reading co_qualname is not returned. The name is then left absent and computed per
    // frame.
    if (qualname && PyUnicode_Check(qualname->get())) {
        auto text = str_text(qualname->get());
        if (!text) return std::move(text).error();
        line_code->co_qualname = std::move(text).value();
    }
    return line_code;
}

Result<LineFrame> LineFrame::capture(std::shared_ptr<LineCode> line_code, PyObject* code, PyFrameObject* frame,
                                     FramePathCache& path_cache, const FrameId& frame_id, LineCache* lines) {
    Ref frame_code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (!frame_code) return PyError::fetch();
    LineFrame captured{std::nullopt, std::nullopt, line_code, nullptr, frame_id, 0.0};
    // Same code object: the line is read through the thread's line cache, and the path stays in
    // the LineCode and is joined to the line when the record is written.
    if (frame_code.get() == code) {
        auto line = frame_line_number(frame, lines);
        if (!line) return std::move(line).error();
        captured.line = line.value();
        auto qualname = line_code->co_qualname ? cached_qualname(*line_code, frame) : computed_qualname(frame);
        if (!qualname) return std::move(qualname).error();
        captured.qualname = std::move(qualname).value();
    } else {
        auto path = path_cache.frame_path_and_native_eligibility(frame);
        if (!path) return std::move(path).error();
        captured.path_with_line = std::move(path->path);
        auto qualname = computed_qualname(frame);
        if (!qualname) return std::move(qualname).error();
        captured.qualname = std::move(qualname).value();
    }
    // Stamped after the name lookups, which may run Python code, so the time follows that code.
    captured.timestamp = frames::timestamp();
    return captured;
}

}  // namespace quib::frames
