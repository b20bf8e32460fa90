/*
 * Implements one trace's writer side. `TraceCapture` takes sealed chunks and interned values and
 * counts their bytes against an optional size cap. It then either leaves them only in chunk
 * handles, or reserves resident memory and queues them as commands to a background writer job
 * started on first need. The writer slot, failure flag, published-value flags and recovered prefix
 * sit behind a fork-aware guarded mutex, while the memory-mode flag and byte counters are atomics
 * read without it. `TraceWriter` wraps the running job; taking it out of the slot is how the
 * capture waits for or abandons it. `finish` marks the state failed, so every later commit or
 * publish is refused.
 */
#include "storage/trace_capture.hpp"

#include "storage/detach.hpp"
#include "storage/file_ops.hpp"
#include "storage/writer_threads.hpp"

#include <algorithm>
#include <unistd.h>

namespace quib::storage {

namespace {

// Distinguishes temporary paths made within one process; the pid in the name separates processes.
std::atomic<std::uint64_t> TEMP_SEQUENCE{0};

// Both are BrokenPipe errors; the messages tell a failed capture apart from a writer that closed
// without giving a reason.
IoError writer_failed() { return IoError::make(IoErrorKind::BrokenPipe, "trace writer failed"); }
IoError writer_closed() { return IoError::make(IoErrorKind::BrokenPipe, "trace writer closed"); }
IoError forked_child() {
    return IoError::make(IoErrorKind::BrokenPipe, "trace writer cannot be finished in a forked child");
}

// Grows the per-identifier flag vector on demand: value_id 5 on an empty vector resizes it to 6
// zeros, then sets index 5. Widening to size_t before adding 1 keeps 4294967295 from wrapping to
// 0.
void mark_published(std::vector<std::uint8_t>& published, std::uint32_t value_id) {
    if (published.size() <= value_id) published.resize(std::size_t{value_id} + 1, 0);
    published[value_id] = 1;
}

// An identifier past the end counts as unpublished, so asking never resizes.
bool is_published(const std::vector<std::uint8_t>& published, std::uint32_t value_id) {
    return value_id < published.size() && published[value_id] != 0;
}

// Why a writer refused a command: the error it stopped on (a full disk, say), if it stopped on one.
IoError refused_by(TraceWriter& writer) { return writer.commands().reason().value_or(writer_closed()); }

}  // namespace

// Accepts 1 to 200 characters of ASCII letters, digits and '_', plus '.' or '-' anywhere but
// first. So "run-1.a" passes, while "", ".x", "-x" and "a/b" fail, and no accepted id can contain
// a path separator.
bool plain_trace_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 200) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain && !(i > 0 && (c == '.' || c == '-'))) return false;
    }
    return true;
}

// For db_path "/data/t.db" and id "t1" this gives "/data/raw/t1.quib".
std::string final_trace_path(std::string_view db_path, std::string_view trace_id) {
    std::string directory = files::join(files::parent_directory(std::string(db_path)), "raw");
    return files::join(directory, std::string(trace_id) + ".quib");
}

// For "/data/raw/t1.quib", pid 4242 and counter 0 this gives "/data/raw/.t1.quib.4242.0.tmp". The
// pid and counter keep concurrent captures in different processes or the same one from sharing a
// file.
std::string temporary_trace_path(const std::string& final_path) {
    std::string name = files::file_name(final_path);
    if (name.empty()) name = "trace.quib";
    std::string temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(TEMP_SEQUENCE.fetch_add(1)) +
                       ".tmp";
    return files::join(files::parent_directory(final_path), temp);
}

// --- TraceWriter ---------------------------------------------------------------

TraceWriter::TraceWriter(std::shared_ptr<CommandChannel> commands, std::shared_ptr<WriterProgress> progress,
                         std::shared_ptr<WriterOutcome> outcome, std::shared_ptr<WriterRuntime> runtime,
                         std::string temp_path)
    : commands_(std::move(commands)),
      progress_(std::move(progress)),
      outcome_(std::move(outcome)),
      runtime_(std::move(runtime)),
      temp_path_(std::move(temp_path)),
      pid_(getpid()) {}

// `pid_` is taken at construction, so a copy inherited through fork() reports false in the child.
bool TraceWriter::started_in_this_process() const noexcept { return pid_ == getpid(); }

TraceWriter::~TraceWriter() {
    if (!started_in_this_process()) {
        // Inherited through fork(): the thread is the parent's and so is the file. The channel may
        // have been locked by a thread that does not exist here, so it is not touched at all.
        new std::shared_ptr<CommandChannel>(std::move(commands_));
        return;
    }
    // After `join` or `abandon_for_circuit` this handle has nothing more to do.
    if (joined_ || abandoned_) return;
    // With the breaker closed, closing the channel lets the job stop, and the wait may end before
    // it does. A job that is done leaves an unfinished file, which is removed. If the breaker is
    // open or the wait runs out, the file is given up through `abandon_for_circuit`.
    if (!runtime_->circuit_open()) {
        commands_->close();
        runtime_->wait_for([this] { return done(); });
        if (done()) {
            joined_ = true;
            (void)files::remove_file(temp_path_);
            return;
        }
    }
    (void)abandon_for_circuit();
}

std::optional<std::string> TraceWriter::abandon_for_circuit() {
    // `abandoned_` makes the destructor return early; the progress flag is shared with the job.
    // Nothing here waits.
    abandoned_ = true;
    progress_->abandoned.store(true);
    commands_->close();
    if (progress_->published_prefix.load() > 0) return temp_path_;
    return std::nullopt;
}

const WriterOutcome& TraceWriter::join() {
    // Only marks the handle joined, so the destructor neither waits nor removes the file that
    // `finish` renames.
    joined_ = true;
    return *outcome_;
}

// --- TraceCapture --------------------------------------------------------------

TraceCapture::TraceCapture(std::string trace_id, std::string final_path, std::string temp_path, Bytes header_payload,
                           std::shared_ptr<WriterRuntime> runtime)
    : trace_id_(std::move(trace_id)),
      final_path_(std::move(final_path)),
      temp_path_(std::move(temp_path)),
      header_payload_(std::move(header_payload)),
      runtime_(std::move(runtime)),
      snapshot_(std::make_shared<SnapshotFile>(temp_path_)),
      identity_(current_process_identity()),
      state_("trace writer mutex poisoned") {
    // The breaker is sampled once: a capture made while it is open never starts a writer, and this
    // flag is only ever set to true.
    keep_in_memory_.store(runtime_->circuit_open());
}

TraceCapture::~TraceCapture() = default;

// Only derives the paths and header; no file is created until a commit, publish or finish starts
// the writer.
std::shared_ptr<TraceCapture> TraceCapture::for_trace(std::string_view db_path, std::string_view trace_id,
                                                      double timestamp, std::shared_ptr<WriterRuntime> runtime) {
    std::string final_path = final_trace_path(db_path, trace_id);
    std::string temp_path = temporary_trace_path(final_path);
    return std::make_shared<TraceCapture>(std::string(trace_id), std::move(final_path), std::move(temp_path),
                                          encode_header_payload(trace_id, timestamp), std::move(runtime));
}

// Takes only from a Running slot and leaves it Taken. Since `ensure_writer` starts a writer only
// from Empty, a slot is never refilled. Returns null from Empty or Taken.
std::unique_ptr<TraceWriter> TraceCapture::take_writer(State& state) {
    if (state.slot != Slot::Running) return nullptr;
    state.slot = Slot::Taken;
    return std::move(state.writer);
}

IoError TraceCapture::circuit_error(const std::optional<std::string>& prefix) const {
    if (prefix) {
        return IoError::make(IoErrorKind::TimedOut,
                             "Quib trace writer circuit breaker opened; the capture was abandoned and a recovered "
                             "prefix is available at " +
                                 *prefix + ". Tracing is disabled until process restart");
    }
    return IoError::make(IoErrorKind::TimedOut,
                         "Quib trace writer circuit breaker opened before a recoverable prefix could be published; "
                         "the capture was abandoned. Tracing is disabled until process restart");
}

// A Running or Taken slot returns success without starting anything, so callers still check
// `state.writer`. A failed start sets `failed`, so later calls report "trace writer failed"
// instead of retrying.
IoStatus TraceCapture::ensure_writer(State& state) {
    if (state.failed) return writer_failed();
    if (state.slot != Slot::Empty) return {};
    IoStatus started = start_writer(state);
    if (!started) state.failed = true;
    return started;
}

// The exclusive create fails if a file already exists at the temp path. Each later failure closes
// what was opened and removes the new file. The read-only descriptor goes into the snapshot that
// every chunk handle shares.
IoStatus TraceCapture::start_writer(State& state) {
    if (!plain_trace_id(trace_id_)) {
        return IoError::make(IoErrorKind::InvalidInput,
                             "Quib cannot store a trace under the id " + trace_id_ + ": not a plain file name");
    }
    IoStatus made = files::create_directories(files::parent_directory(final_path_));
    if (!made) return made;
    IoResult<int> file = files::create_exclusive(temp_path_);
    if (!file) return std::move(file).error();
    IoResult<int> reader = files::open_read_only(temp_path_);
    if (!reader) {
        files::close_fd(file.value());
        (void)files::remove_file(temp_path_);
        return std::move(reader).error();
    }
    snapshot_->install(reader.value());

    // The job's inputs live in one shared object captured by the lambda, so they outlive this
    // call. The handle keeps its own references to the channel, progress and outcome.
    auto inputs = std::make_shared<WriterJobInputs>();
    inputs->fd = file.value();
    inputs->temp_path = temp_path_;
    inputs->header_payload = header_payload_;
    inputs->commands = std::make_shared<CommandChannel>();
    inputs->progress = std::make_shared<WriterProgress>();
    inputs->outcome = std::make_shared<WriterOutcome>();
    inputs->runtime = runtime_;
    IoStatus started = start_writer_job([inputs] { run_writer_job(*inputs); });
    if (!started) {
        files::close_fd(inputs->fd);
        inputs->fd = -1;
        (void)files::remove_file(temp_path_);
        return started;
    }
    state.writer = std::make_unique<TraceWriter>(inputs->commands, inputs->progress, inputs->outcome, runtime_,
                                                 temp_path_);
    state.slot = Slot::Running;
    return {};
}

// The cap test uses the total returned by this caller's own fetch_add. With cap 100 and 90
// committed, adding 20 gives 110 and sets cut; nothing here clears it.
void TraceCapture::count_committed(std::uint64_t bytes) noexcept {
    const std::uint64_t total = committed_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (size_cap_ && total > *size_cap_) cut_.store(true, std::memory_order_relaxed);
}

IoResult<std::shared_ptr<ChunkHandle>> TraceCapture::commit_chunk(SealedChunk chunk) {
    // A forked child switches to memory first, so it never queues to a job it does not have.
    if (inherited()) keep_in_memory();
    count_committed(chunk.bytes->size());
    ResidentReservation reservation;
    if (!keeps_in_memory()) {
        // The reservation counts the buffer's capacity rather than its size, plus 8 bytes per
        // frame, and is taken before the state lock.
        std::uint64_t bytes = chunk.bytes->capacity() + 8 * chunk.frame_count;
        IoResult<ResidentReservation> reserved = runtime_->reserve(bytes);
        if (!reserved) {
            // A refused reservation abandons the whole capture only when the breaker is open;
            // otherwise just this commit fails.
            if (runtime_->circuit_open()) return abandon_for_circuit();
            return std::move(reserved).error();
        }
        reservation = std::move(reserved).value();
    }
    auto state = lock_guarded(state_);
    if (state->failed) return writer_failed();
    auto handle = std::make_shared<ChunkHandle>(snapshot_, chunk);
    // The flag can only have turned true since the first read, so a chunk that still streams here
    // always has a reservation.
    if (keeps_in_memory()) return handle;
    if (!reservation) throw py::InternalFailure("streaming chunks reserve resident bytes");
    IoStatus ensured = ensure_writer(*state);
    if (!ensured) {
        handle->fail(ensured.error());
        return std::move(ensured).error();
    }
    if (!state->writer) throw py::InternalFailure("open writer");
    // The chunk, its handle and its reservation travel together. A refused send reports the
    // writer's stop reason if it has one.
    if (!state->writer->commands().send(ChunkCommand{std::move(chunk), handle, std::move(reservation)})) {
        IoError closed = refused_by(*state->writer);
        handle->fail(closed);
        return closed;
    }
    return handle;
}

// Each identifier is published once. The flags are checked before reserving and again after
// relocking, because another thread may publish the same id in between. In memory mode only the
// flag and byte count change; the bytes are dropped.
IoStatus TraceCapture::publish_value(std::uint32_t value_id, SharedBytes bytes) {
    if (inherited()) keep_in_memory();
    const std::uint64_t size = bytes->size();
    if (keeps_in_memory()) {
        auto state = lock_guarded(state_);
        if (state->failed) return writer_failed();
        // Counts only the first publication of an id.
        if (!is_published(state->published, value_id)) count_committed(size);
        mark_published(state->published, value_id);
        return {};
    }
    {
        auto state = lock_guarded(state_);
        if (state->failed) return writer_failed();
        if (is_published(state->published, value_id)) return {};
    }
    IoResult<ResidentReservation> reserved = runtime_->reserve(bytes->size());
    if (!reserved) {
        if (runtime_->circuit_open()) return abandon_for_circuit();
        return std::move(reserved).error();
    }
    auto state = lock_guarded(state_);
    if (state->failed) return writer_failed();
    if (is_published(state->published, value_id)) return {};
    if (!keeps_in_memory()) {
        IoStatus ensured = ensure_writer(*state);
        if (!ensured) return ensured;
        if (!state->writer) throw py::InternalFailure("open writer");
        if (!state->writer->commands().send(ValueCommand{value_id, std::move(bytes), std::move(reserved).value()})) {
            return refused_by(*state->writer);
        }
    }
    // Counting and marking come after a successful send, so a refused value stays unpublished and
    // can be tried again.
    count_committed(size);
    mark_published(state->published, value_id);
    return {};
}

// Ids come out in ascending order.
std::vector<std::uint32_t> TraceCapture::published_value_ids() {
    auto state = lock_guarded(state_);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < state->published.size(); ++i) {
        if (state->published[i] != 0) ids.push_back(static_cast<std::uint32_t>(i));
    }
    return ids;
}

void TraceCapture::keep_in_memory() {
    // The exchange makes the switch happen once; later callers return at once.
    if (keep_in_memory_.exchange(true)) return;
    std::unique_ptr<TraceWriter> writer;
    {
        auto state = lock_guarded(state_);
        writer = take_writer(*state);
    }
    // Dropped outside the lock: it waits for the writer to store what is queued.
    writer.reset();
}

// Sets `failed` first so concurrent commits and publishes stop. It keeps the first recovered
// prefix, so a later call with no writer left reuses it in its message. The taken writer is
// destroyed at return, doing nothing because it is marked abandoned.
IoError TraceCapture::abandon_for_circuit() {
    std::unique_ptr<TraceWriter> writer;
    std::optional<std::string> prefix;
    {
        auto state = lock_guarded(state_);
        state->failed = true;
        writer = take_writer(*state);
        if (writer) {
            if (auto kept = writer->abandon_for_circuit()) state->recovered_prefix = std::move(kept);
        }
        prefix = state->recovered_prefix;
    }
    return circuit_error(prefix);
}

std::optional<std::string> TraceCapture::recovered_prefix() {
    auto state = lock_guarded(state_);
    return state->recovered_prefix;
}

// Stays true after the writer is taken.
bool TraceCapture::writer_started() {
    auto state = lock_guarded(state_);
    return state->slot != Slot::Empty;
}

IoStatus TraceCapture::finish(std::vector<ThreadMetadata> thread_metadata, Bytes trace_metadata,
                              std::vector<ThreadLayout> layouts) {
    // The order of checks matters: an open breaker abandons, a forked child switches to memory and
    // refuses, and memory mode refuses.
    if (runtime_->circuit_open()) return abandon_for_circuit();
    if (inherited()) {
        keep_in_memory();
        return forked_child();
    }
    // A capture kept in memory has chunks that never reached the file: finishing the file would
    // commit a container without them.
    if (keeps_in_memory()) {
        return IoError::make(IoErrorKind::BrokenPipe, "trace writer cannot finish a capture kept in memory");
    }
    std::unique_ptr<TraceWriter> writer;
    {
        auto state = lock_guarded(state_);
        if (state->failed) return writer_failed();
        IoStatus ensured = ensure_writer(*state);
        if (!ensured) return ensured;
        if (state->slot != Slot::Running || !state->writer) throw py::InternalFailure("finish always starts the writer");
        // Marked failed before the writer is taken, so no chunk can be committed after Finish; the
        // wait then runs without the lock.
        state->failed = true;
        writer = take_writer(*state);
    }
    // Guards a writer whose recorded pid is not this process's.
    if (!writer->started_in_this_process()) return forked_child();
    (void)writer->commands().send(
        FinishCommand{std::move(thread_metadata), std::move(trace_metadata), std::move(layouts)});
    // Closing the channel after Finish lets the job end once it has handled it.
    writer->commands().close();
    runtime_->wait_for([&] { return writer->done(); });
    // The wait ended before the job was done: this is handled like a tripped breaker, keeping any
    // readable prefix.
    if (!writer->done()) {
        std::optional<std::string> prefix;
        {
            auto state = lock_guarded(state_);
            if (auto kept = writer->abandon_for_circuit()) state->recovered_prefix = std::move(kept);
            prefix = state->recovered_prefix;
        }
        return circuit_error(prefix);
    }
    const WriterOutcome& outcome = writer->join();
    switch (outcome.state) {
        case WriterOutcome::State::Panicked:
            (void)files::remove_file(temp_path_);
            return IoError::make(IoErrorKind::Other, "trace writer panicked");
        case WriterOutcome::State::Failed:
        case WriterOutcome::State::Running:
            // A refused Finish means the writer had already stopped: its error is the one to report.
            (void)files::remove_file(temp_path_);
            if (outcome.error) return *outcome.error;
            return writer_closed();
        case WriterOutcome::State::Succeeded:
            break;
    }
    // The rename is the commit point: only a succeeded job's file gets the final name. Syncing the
    // directory makes the rename durable.
    IoStatus renamed = files::rename_file(temp_path_, final_path_);
    if (!renamed) {
        (void)files::remove_file(temp_path_);
        return renamed;
    }
    return files::sync_directory(files::parent_directory(final_path_));
}

}  // namespace quib::storage
