// One thread's stack of recorded frames that are currently running, bottom first. It gives each
// record its user-code call site: the recorded frame that called this one, and the line that
// caller is on.
#pragma once

#include "frames/event_kind.hpp"
#include "frames/frame_id.hpp"
#include "frames/line_cache.hpp"
#include "py/error.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quib::frames {

struct CallSite {
    FrameId call_frame_id;
    std::optional<std::int32_t> line;
};

struct CallFrameEntry {
    py::Ref frame;
    FrameId id;
    // The call site its opening event got. The caller stays on its call instruction while this
    // frame runs, so the closing event reuses it when the entry below is still that caller.
    std::optional<CallSite> site;
    // Whether an `__init__` or `__new__` frame runs at or below this one: worked out when first
    // asked (see CallFrames::constructing_at), and fixed while the frame runs, since the frames
    // below a running frame do not change.
    std::optional<bool> constructing;
};

// Holds strong references to frames: it is created, used and destroyed with the interpreter lock
// held, on its own thread.
class CallFrames {
public:
    // The call site of the event of `frame` with id `id`, then the stack update: an opening event
    // pushes the frame, a closing event pops it (and anything left above it). So an opening event
    // gets its caller, and a closing event the frame below itself. A caller whose line number
    // cannot be read fails the call and leaves the stack as it was. The site is written to `site`
    // (in place: the profile hook runs this on every event, and copies of the site through result
    // wrappers cost more than finding it).
    py::Status get_user_code_call_site(PyObject* frame, EventKind event, const FrameId& id,
                                       std::optional<CallSite>& site);
    // [(frame, frame id text)] for the top two entries (fewer on a shorter stack), bottom first.
    py::Result<py::Ref> snapshot_call_site_frames() const;

    // Removes the topmost entry with this id and everything above it (an opening event whose
    // record was abandoned); nothing when there is none.
    void truncate_at(const FrameId& id);
    void clear();

    // Whether an `__init__` or `__new__` frame runs at or below `frame` (the frame of the event
    // being recorded, on the stack or just popped): the frames below it are walked only down to
    // the nearest recorded frame, whose answer is kept, so that asking at every event costs a
    // step or two instead of a walk of the whole stack.
    bool constructing_at(PyFrameObject* frame);

    const std::vector<CallFrameEntry>& entries() const noexcept { return entries_; }
    // This thread's line-number cache, shared with the frame writer.
    LineCache& line_cache() noexcept { return lines_; }

private:
    // Pops entries [from, end). Dropping the last reference to a frame may run Python code (its
    // locals' finalizers); that code is not traced.
    void pop_from(std::size_t from);
    // The answer for entries_[index], working out the unknown ones below it first.
    bool entry_constructing(std::size_t index);
    // Walks from `frame` down: true at a constructor frame, the kept answer at the frame of
    // entries_[below] (when below < entries_.size()), false at the stack's bottom.
    bool walk_constructing(PyFrameObject* frame, std::size_t below);

    std::vector<CallFrameEntry> entries_;
    LineCache lines_;
};

}  // namespace quib::frames
