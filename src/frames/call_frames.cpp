/*
 * Keeps, for one thread, a stack of CallFrameEntry records of frames whose opening events the
 * tracer saw. Each record holds the frame, its id, its call site (the caller's id and line) and a
 * cached answer to whether it runs under a constructor. get_user_code_call_site computes a call
 * site from the caller entry, then pushes on opening events or pops on closing ones.
 * constructing_at walks caller chains and stops at tracked entries, whose answers are cached.
 * Every pop goes through pop_from.
 */
#include "frames/call_frames.hpp"

#include "frames/line_numbers.hpp"
#include "py/conversions.hpp"
#include "py/interned.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::frames {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

py::Status call_site_of(const CallFrameEntry& entry, LineCache& lines, std::optional<CallSite>& site) {
    if (!PyFrame_Check(entry.frame.get())) return py::conversion_error(entry.frame.get(), "PyFrame");
    // Line numbers come through the shared LineCache.
    auto line = frame_line_number_i32_with(entry.frame.as<PyFrameObject>(), &lines);
    if (!line) return std::move(line).error();
    site.emplace();
    site->call_frame_id = entry.id;
    site->line = line.value();
    return py::Status();
}

py::InternedName INIT{"__init__"};
py::InternedName NEW{"__new__"};

// The test looks only at the code object's name, whatever class the code belongs to.
bool is_constructor(PyFrameObject* frame) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (!code) return false;
    PyObject* name = reinterpret_cast<PyCodeObject*>(code.get())->co_name;
    // Interned names are caught by pointer comparison; the string comparison below handles the
    // rest.
    if (name == INIT.get() || name == NEW.get()) return true;
    // Names of code made at run time need not be interned.
    if (!PyUnicode_Check(name)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    return (length == 8 && PyUnicode_CompareWithASCIIString(name, "__init__") == 0) ||
           (length == 7 && PyUnicode_CompareWithASCIIString(name, "__new__") == 0);
}

}  // namespace

bool CallFrames::walk_constructing(PyFrameObject* frame, std::size_t below) {
    // The walk stops at entry `below`'s frame and reuses that entry's answer. A null stop means
    // walking to the bottom of the stack.
    PyObject* stop = below < entries_.size() ? entries_[below].frame.get() : nullptr;
    // take holds a new reference to the borrowed frame; PyFrame_GetBack returns a new one, which
    // steal adopts.
    Ref current = Ref::take(reinterpret_cast<PyObject*>(frame));
    while (current) {
        if (current.get() == stop) return entry_constructing(below);
        if (is_constructor(current.as<PyFrameObject>())) return true;
        current = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(current.as<PyFrameObject>())));
        if (!current && PyErr_Occurred()) {
            // No memory for a caller's frame object: say yes, and let the host's list decide.
            PyErr_Clear();
            return true;
        }
    }
    // The bottom of the stack was reached without finding a constructor.
    return false;
}

// With entries 0..4, a cached answer at 1 and index 4, `first` stops at 1 and moves up to 2. Then
// entries 2, 3 and 4 are walked, each stopping at the entry below it. With no cached answer, entry
// 0 is walked to the stack's bottom.
bool CallFrames::entry_constructing(std::size_t index) {
    // The lowest entry whose answer is missing, then upwards: each walk stops at the entry below.
    std::size_t first = index;
    while (first > 0 && !entries_[first].constructing) --first;
    if (entries_[first].constructing) ++first;
    for (std::size_t i = first; i <= index; ++i) {
        // An entry whose frame is not among its predecessor's callers (a stale one) is walked to the
        // stack's bottom, which is still the right answer for it.
        entries_[i].constructing =
            walk_constructing(entries_[i].frame.as<PyFrameObject>(), i > 0 ? i - 1 : entries_.size());
    }
    return *entries_[index].constructing;
}

bool CallFrames::constructing_at(PyFrameObject* frame) {
    std::size_t top = entries_.size();
    while (top > 0 && entries_[top - 1].frame.get() == reinterpret_cast<PyObject*>(frame)) --top;
    if (top < entries_.size()) return entry_constructing(entries_.size() - 1);
    return walk_constructing(frame, top > 0 ? top - 1 : entries_.size());
}

py::Status CallFrames::get_user_code_call_site(PyObject* frame, EventKind event, const FrameId& id,
                                               std::optional<CallSite>& site) {
    const CallFrameEntry* caller = nullptr;
    std::size_t count = entries_.size();
    if (count > 0) {
        // The caller is the top entry unless the top entry is this frame itself, in which case it
        // is the entry below. Only these two are looked at.
        if (entries_[count - 1].id != id) {
            caller = &entries_[count - 1];
        } else if (count > 1 && entries_[count - 2].id != id) {
            caller = &entries_[count - 2];
        }
    }
    site.reset();
    if (caller != nullptr) {
        const CallFrameEntry& own = entries_[count - 1];
        // On a closing event, the site stored at entry time is reused when it names the same
        // caller, so no line lookup is needed.
        if (is_closing(event) && caller != &own && own.site && own.site->call_frame_id == caller->id) {
            site = own.site;
        } else {
            py::Status found = call_site_of(*caller, lines_, site);
            if (!found) return found;
        }
    }
    if (is_closing(event)) {
        // The nearest entry with the id is popped together with everything above it; an unknown id
        // leaves the stack as it is.
        for (std::size_t i = entries_.size(); i > 0; --i) {
            if (entries_[i - 1].id == id) {
                pop_from(i - 1);
                break;
            }
        }
    } else {
        // The new entry holds a strong reference to the frame, and its constructor answer starts
        // out unknown.
        entries_.push_back(CallFrameEntry{Ref::take(frame), id, site, std::nullopt});
    }
    return py::Status();
}

Result<Ref> CallFrames::snapshot_call_site_frames() const {
    std::size_t count = entries_.size();
    // Only the top two entries at most are included.
    std::size_t first = count > 2 ? count - 2 : 0;
    Result<Ref> list = py::checked(PyList_New(0));
    if (!list) return list;
    for (std::size_t i = first; i < count; ++i) {
        const CallFrameEntry& entry = entries_[i];
        std::string_view id = entry.id.view();
        Result<Ref> pair = py::checked(
            Py_BuildValue("(Os#)", entry.frame.get(), id.data(), static_cast<Py_ssize_t>(id.size())));
        if (!pair) return pair;
        if (PyList_Append(list->get(), pair->get()) < 0) return PyError::fetch();
    }
    return list;
}

// Pops the same way a closing event does, without computing a call site.
void CallFrames::truncate_at(const FrameId& id) {
    for (std::size_t i = entries_.size(); i > 0; --i) {
        if (entries_[i - 1].id == id) {
            pop_from(i - 1);
            return;
        }
    }
}

void CallFrames::clear() { pop_from(0); }

void CallFrames::pop_from(std::size_t from) {
    // Releasing frames may run the program's code, and that code is not recorded while the
    // suspension lasts.
    runtime::Suspension suspension;
    while (entries_.size() > from) {
        // Out of the stack first, so that code run by the frame's release sees a consistent stack.
        CallFrameEntry entry = std::move(entries_.back());
        entries_.pop_back();
    }
}

}  // namespace quib::frames
