/*
 * Turns a code object's co_filename into a path relative to the base directory, caches it by the
 * code object's address, and builds "path:line" texts for frames. code_path looks an entry up
 * under the mutex, computes a missing path with the lock released, then inserts it, keeping any
 * entry that is already there. frame_path_and_native_eligibility adds the frame's current line to
 * that path. mark_native_msgpack_unsupported later clears an entry's eligibility flag, which later
 * lookups then report.
 */
#include "frames/frame_path_cache.hpp"

#include "frames/line_numbers.hpp"
#include "frames/paths.hpp"
#include "py/conversions.hpp"
#include "py/attributes.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace quib::frames {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

py::InternedName CO_FILENAME{"co_filename"};

// Starts at 4096 bytes and doubles while getcwd reports ERANGE (buffer too small); any other errno
// throws.
std::string working_directory() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) throw py::InternalFailure("Current directory is invalid");
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

}  // namespace

std::string filename_bytes(PyObject* filename) {
    Py_ssize_t size = 0;
    // Valid text returns its UTF-8 at once; the failed conversion's Python error is cleared before
    // the encodings below are tried.
    if (const char* text = PyUnicode_AsUTF8AndSize(filename, &size)) return std::string(text, static_cast<std::size_t>(size));
    PyErr_Clear();
    // Undecodable bytes of a file name arrive as lone surrogates: give the OS's bytes back. Other
    // lone surrogates (a name made in Python) keep their own UTF-8 forms.
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(filename));
    if (!bytes) {
        PyErr_Clear();
        bytes = Ref::steal(PyUnicode_AsEncodedString(filename, "utf-8", "surrogatepass"));
    }
    // Both encodings failed: the error is cleared and an empty string is returned, so no Python
    // error is left pending.
    if (!bytes) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Result<std::string> code_filename(PyObject* code) {
    Result<Ref> filename = py::attribute(code, CO_FILENAME);
    if (!filename) return std::move(filename).error();
    // A co_filename that is not a str fails the call instead of giving an empty path.
    if (!PyUnicode_Check(filename->get())) return py::conversion_error(filename->get(), "PyString");
    return filename_bytes(filename->get());
}

FramePathCache::FramePathCache() : base_(working_directory()) {}

FramePathCache::FramePathCache(std::string base_directory) : base_(std::move(base_directory)) {}

std::string FramePathCache::relative_path(std::string_view filename) const {
    return frames::relative_path(filename, base_);
}

Result<CodePath> FramePathCache::code_path(PyObject* code) {
    auto address = reinterpret_cast<std::uintptr_t>(code);
    {
        auto entries = entries_.lock();
        auto found = entries->find(address);
        // The path is copied while the lock is still held.
        if (found != entries->end()) return CodePath{found->second.path, found->second.native_eligible};
    }
    // Computed outside the lock; a thread that cached the same code meanwhile computed the same
    // text, and its entry (with any eligibility mark made since) is kept.
    Result<std::string> filename = code_filename(code);
    if (!filename) return std::move(filename).error();
    std::string path = relative_path(filename.value());
    auto entries = entries_.lock();
    // try_emplace leaves an existing entry alone, so an eligibility flag cleared since then
    // survives; the taken reference keeps the code, and so its address, alive.
    auto [entry, inserted] = entries->try_emplace(address, Entry{path, Ref::take(code), true});
    return CodePath{entry->second.path, entry->second.native_eligible};
}

Result<FramePath> FramePathCache::frame_path_and_native_eligibility(PyFrameObject* frame) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (!code) throw py::InternalFailure("A frame always has an `f_code`");
    Result<CodePath> cached = code_path(code.get());
    if (!cached) return std::move(cached).error();
    auto line = frame_line_number(frame);
    if (!line) return std::move(line).error();
    std::string text = std::move(cached.value().path);
    text += ':';
    if (line.value()) {
        // 24 bytes hold the decimal digits of any 64-bit integer, sign included.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, *line.value()).ptr;
        text.append(digits, end);
    } else {
        text += "None";
    }
    return FramePath{std::move(text), std::move(code), cached.value().native_eligible};
}

void FramePathCache::mark_native_msgpack_unsupported(std::uintptr_t code) {
    auto entries = entries_.lock();
    auto found = entries->find(code);
    // An address with no entry is ignored.
    if (found != entries->end()) found->second.native_eligible = false;
}

std::size_t FramePathCache::size() { return entries_.lock()->size(); }

}  // namespace quib::frames
