#include "monitoring/trace_points.hpp"

#include "host/calls.hpp"
#include "recording/event_store.hpp"
#include "runtime/thread_hooks.hpp"
#include "storage/trace_metadata.hpp"

#include <algorithm>

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;
using recording::TracePointMark;

namespace {

// The records of the call that started at `mark`, copied under the stores' lock (no Python object
// is made while it is held: making one may run a finalizer, which may record). Nothing when the
// trace was saved since the call began, or the store cannot be read.
struct CopiedRecords {
    storage::Bytes bytes;
    std::vector<std::size_t> ends;
};

std::optional<CopiedRecords> copy_call_records(recording::Recorder& core, recording::RecordingThread& thread,
                                               const TracePointMark& mark) {
    auto stores = core.stores.lock();
    if (thread.store.epoch != stores->epoch || mark.epoch != stores->epoch || thread.store.store == nullptr) {
        return std::nullopt;
    }
    storage::FrameStore& store = *thread.store.store;
    const std::uint64_t total = store.total_frames();
    if (mark.index >= total) return std::nullopt;
    CopiedRecords copied;
    storage::Bytes scratch;
    storage::IoStatus read = store.read_frames(mark.index, total, scratch,
                                               [&copied](std::span<const std::uint8_t> frame) -> storage::IoStatus {
                                                   copied.bytes.insert(copied.bytes.end(), frame.begin(), frame.end());
                                                   copied.ends.push_back(copied.bytes.size());
                                                   return {};
                                               });
    if (!read) return std::nullopt;  // a store whose writer failed gives nothing
    return copied;
}

Result<Ref> bytes_of(std::span<const std::uint8_t> data) {
    return py::checked(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

Result<Ref> record_list(const CopiedRecords& copied) {
    Result<Ref> list = py::checked(PyList_New(static_cast<Py_ssize_t>(copied.ends.size())));
    if (!list) return list;
    std::size_t start = 0;
    for (std::size_t i = 0; i < copied.ends.size(); ++i) {
        Result<Ref> item = bytes_of(std::span(copied.bytes).subspan(start, copied.ends[i] - start));
        if (!item) return item;
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), std::move(item).value().release());
        start = copied.ends[i];
    }
    return list;
}

// The values the running capture published, as (id, bytes) pairs: the records may refer to them.
Result<Ref> published_values(recording::Recorder& core) {
    const std::vector<storage::PublishedValue> values = core.published_values();
    Result<Ref> list = py::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Result<Ref> bytes = bytes_of(*values[i].bytes);
        if (!bytes) return bytes;
        Result<Ref> pair = py::checked(Py_BuildValue("(IO)", values[i].value_id, bytes->get()));
        if (!pair) return pair;
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), std::move(pair).value().release());
    }
    return list;
}

// The settings as a trace stores them: without what only matters while recording, and saying
// which engine recorded.
Result<Ref> trace_point_settings(recording::Recorder& core) {
    Result<Ref> settings = py::checked(PyDict_New());
    if (!settings) return settings;
    if (core.settings && PyDict_Check(core.settings.get()) && PyDict_Update(settings->get(), core.settings.get()) < 0) {
        return PyError::fetch();
    }
    for (std::string_view key : storage::SKIPPED_CONFIG_KEYS) {
        Result<Ref> name = py::checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!name) return name;
        if (PyDict_Contains(settings->get(), name->get()) == 1 && PyDict_DelItem(settings->get(), name->get()) < 0) {
            return PyError::fetch();
        }
    }
    if (PyDict_SetItemString(settings->get(), "use_monitoring", Py_True) < 0 ||
        PyDict_SetItemString(settings->get(), "use_native", Py_True) < 0) {
        return PyError::fetch();
    }
    return settings;
}

Status save_trace_point(MonitorState& state, recording::RecordingThread& thread, const CopiedRecords& copied,
                        const selection::CodeMetadata& metadata) {
    recording::Recorder& core = state.core;
    runtime::Suspension suspension;  // the host's code is not to be recorded
    Result<Ref> records = record_list(copied);
    if (!records) return std::move(records).error();
    Result<Ref> values = published_values(core);
    if (!values) return std::move(values).error();
    Result<Ref> settings = trace_point_settings(core);
    if (!settings) return std::move(settings).error();
    const std::string trace_id = *core.trace_id.lock();
    host::TracePoint point;
    point.thread_id = thread.thread.identity;
    point.frames = records->get();
    point.co_name = metadata.co_name;
    point.db_path = core.db_path;
    point.source = core.source;
    point.lightweight_repr = core.lightweight_repr;
    point.trace_id = trace_id;
    point.settings = settings->get();
    point.timeout_seconds = core.busy_timeout;
    point.values = values->get();
    return host::save_trace_point(point);
}

// Takes the mark of this frame's call off the thread's list (the nearest to the top: calls nest).
std::optional<TracePointMark> take_mark(recording::RecordingThread& thread, PyFrameObject* frame) {
    auto& marks = thread.subtrees.trace_points;
    auto key = reinterpret_cast<std::uintptr_t>(frame);
    auto found = std::find_if(marks.rbegin(), marks.rend(), [key](const TracePointMark& m) { return m.frame == key; });
    if (found == marks.rend()) return std::nullopt;
    TracePointMark mark = *found;
    marks.erase(std::next(found).base());
    return mark;
}

}  // namespace

bool is_trace_point(const MonitorState& state, const selection::CodeMetadata& metadata) {
    if (state.on_return_targets.empty()) return false;
    return std::find(state.on_return_targets.begin(), state.on_return_targets.end(), metadata.co_name) !=
           state.on_return_targets.end();
}

Status trace_point_event(MonitorState& state, MonitorThread& slot, PyFrameObject* frame, EventKind kind,
                         const selection::CodeMetadata& metadata) {
    recording::RecordingThread& thread = slot.recording;
    if (state.core.trace_cut.load(std::memory_order_relaxed)) {
        // Past max_trace_mb the store takes nothing more: no call can be saved whole.
        trace_point_unrecorded(slot, frame, kind);
        return Status();
    }
    if (kind == EventKind::Call) {
        // The call's own record is the last one of its batch.
        auto stores = state.core.stores.lock();
        if (thread.store.epoch != stores->epoch || thread.store.store == nullptr) return Status();
        const std::uint64_t total = thread.store.store->total_frames();
        if (total == 0) return Status();
        thread.subtrees.trace_points.push_back(
            TracePointMark{reinterpret_cast<std::uintptr_t>(frame), total - 1, stores->epoch});
        return Status();
    }
    if (kind == EventKind::Unwind) {
        take_mark(thread, frame);
        return Status();
    }
    if (kind != EventKind::Return) return Status();  // resumes, yields and throws keep the call open
    std::optional<TracePointMark> mark = take_mark(thread, frame);
    if (!mark) return Status();
    std::optional<CopiedRecords> copied = copy_call_records(state.core, thread, *mark);
    if (!copied) return Status();
    return save_trace_point(state, thread, *copied, metadata);
}

void trace_point_unrecorded(MonitorThread& slot, PyFrameObject* frame, EventKind kind) {
    if (kind == EventKind::Return || kind == EventKind::Unwind) take_mark(slot.recording, frame);
}

}  // namespace quib::monitoring
