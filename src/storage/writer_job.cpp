/*
 * Runs one capture's writer thread from start to end. It writes and flushes the preamble, then
 * takes commands from the channel in order, writing value records, chunks and, on finish, the
 * metadata, index and footer before syncing the file. Index entries build up in entries_ as
 * records are written. When the run fails, the chunk being written and every queued chunk are
 * failed and the channel is closed with the error. An exception instead marks the outcome
 * Panicked. In every case the descriptor is closed and done is raised with release order.
 */
#include "storage/writer_job.hpp"

#include "storage/file_ops.hpp"
#include "storage/writer_hooks.hpp"
#include "storage/writer_threads.hpp"

#include <type_traits>

namespace quib::storage {

namespace {

constexpr std::size_t WRITE_BUFFER = 64 * 1024;

// Positioned writes through a 64 KiB buffer; large pieces go to the file directly.
class BufferedFileWriter final : public ContainerOutput {
public:
    // path_ refers to the inputs' temp_path, so the inputs must outlive the writer.
    BufferedFileWriter(int fd, const std::string& path) : fd_(fd), path_(path) { buffer_.reserve(WRITE_BUFFER); }

    IoStatus write(const std::uint8_t* data, std::size_t size) override {
        // Buffered bytes are flushed first, so data reaches the file in write order.
        if (buffer_.size() + size > WRITE_BUFFER) {
            IoStatus flushed = flush();
            if (!flushed) return flushed;
        }
        // Reached only with an empty buffer, so a 100 KiB piece is written directly at
        // file_offset_ after any pending bytes.
        if (size >= WRITE_BUFFER) {
            IoStatus written = files::write_all_at(fd_, data, size, file_offset_, path_);
            if (written) file_offset_ += size;
            return written;
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return {};
    }

    IoStatus flush() {
        if (buffer_.empty()) return {};
        IoStatus written = files::write_all_at(fd_, buffer_.data(), buffer_.size(), file_offset_, path_);
        if (!written) return written;
        file_offset_ += buffer_.size();
        buffer_.clear();
        return {};
    }

    // Counts buffered bytes too, so record offsets are logical positions that become real once the
    // buffer is flushed.
    std::uint64_t position() const noexcept { return file_offset_ + buffer_.size(); }

private:
    int fd_;
    const std::string& path_;
    Bytes buffer_;
    std::uint64_t file_offset_ = 0;
};

class Job {
public:
    explicit Job(WriterJobInputs& in) : in_(in), out_(in.fd, in.temp_path) {}

    // The job's result; `current` is the chunk being written when an error struck.
    IoStatus run() {
        IoResult<Bytes> preamble = encode_preamble(in_.header_payload);
        if (!preamble) return std::move(preamble).error();
        IoStatus status = out_.write(preamble->data(), preamble->size());
        if (status) status = out_.flush();
        if (!status) return status;
        // The prefix is published only after the preamble is flushed, so it never covers unwritten
        // bytes.
        in_.progress->published_prefix.store(out_.position());
        for (;;) {
            wait_while_writers_blocked();
            std::optional<Command> command = in_.commands->receive();
            // A channel that is closed and drained before any finish command means the capture was
            // abandoned.
            if (!command) return abandoned();
            bool finished = false;
            status = std::visit([&](auto& c) { return handle(c, finished); }, *command);
            if (!status || finished) return status;
        }
    }

    void fail_current(const IoError& error) {
        if (current_) current_->fail(error);
        current_.reset();
    }

private:
    IoStatus handle(ValueCommand& value, bool&) {
        IoResult<WrittenRecord> written =
            write_record(out_, out_.position(), KIND_VALUE, 0, value.value_id, 1, std::span(*value.bytes));
        if (!written) return std::move(written).error();
        entries_.push_back(written->entry);
        value.reservation.complete();
        return {};
    }

    IoStatus handle(ChunkCommand& chunk, bool&) {
        // Set before writing, so a failed write or flush fails this chunk through fail_current.
        current_ = chunk.handle;
        IoResult<WrittenChunk> written = write_chunk(out_, out_.position(), chunk.chunk.thread_token,
                                                     chunk.chunk.sequence, std::span(*chunk.chunk.ends),
                                                     std::span(*chunk.chunk.bytes));
        if (!written) return std::move(written).error();
        IoStatus flushed = out_.flush();
        if (!flushed) return flushed;
        // The handle gets the data offset just past the record header, and only after the flush
        // has put it on disk.
        chunk.handle->mark_written(written->entry.offset + RECORD_HEADER_SIZE, written->data_position);
        current_.reset();
        in_.progress->published_prefix.store(out_.position());
        entries_.push_back(written->entry);
        chunk.reservation.complete();
        return {};
    }

    IoStatus handle(FinishCommand& finish, bool& finished) {
        for (std::size_t i = 0; i < finish.thread_metadata.size(); ++i) {
            const ThreadMetadata& thread = finish.thread_metadata[i];
            IoResult<WrittenRecord> written = write_record(out_, out_.position(), KIND_THREAD_METADATA,
                                                           thread.thread_token, i, 1, std::span(thread.bytes));
            if (!written) return std::move(written).error();
            entries_.push_back(written->entry);
        }
        IoResult<WrittenRecord> trace =
            write_record(out_, out_.position(), KIND_TRACE_METADATA, 0, 0, 1, std::span(finish.trace_metadata));
        if (!trace) return std::move(trace).error();
        entries_.push_back(trace->entry);
        Bytes index = encode_index(entries_, finish.layouts);
        // The footer needs the index offset and the end of the file: index_offset + index record
        // bytes + FOOTER_SIZE.
        std::uint64_t index_offset = out_.position();
        IoResult<WrittenRecord> written = write_record(out_, index_offset, KIND_INDEX, 0, 0,
                                                       static_cast<std::uint32_t>(entries_.size()), std::span(index));
        if (!written) return std::move(written).error();
        IoStatus status = write_footer(out_, index_offset, index_offset + written->bytes + FOOTER_SIZE);
        if (status) status = out_.flush();
        // The file is synced only after every byte is flushed, and finished is set only if all
        // steps succeeded.
        if (status) status = files::sync_file(in_.fd, in_.temp_path);
        if (status) finished = true;
        return status;
    }

    IoStatus abandoned() {
        (void)out_.flush();
        if (!in_.progress->abandoned.load()) (void)files::remove_file(in_.temp_path);
        return IoError::make(IoErrorKind::BrokenPipe, "trace capture abandoned");
    }

    WriterJobInputs& in_;
    BufferedFileWriter out_;
    std::vector<IndexEntry> entries_;
    std::shared_ptr<ChunkHandle> current_;
};

// The job stopped: nothing queued will be written. Chunks still queued fail (their frames cannot be
// read back any more), their reservations are returned, and later sends are refused.
void fail_queued_chunks(CommandChannel& commands, const IoError& error) {
    // Closing first makes later sends fail while the queue drains. Only chunk commands are failed;
    // value and finish commands are just dropped.
    commands.close(error);
    while (std::optional<Command> command = commands.try_receive()) {
        if (auto* chunk = std::get_if<ChunkCommand>(&*command)) chunk->handle->fail(error);
    }
}

}  // namespace

void run_writer_job(WriterJobInputs& inputs) noexcept {
    WriterOutcome& outcome = *inputs.outcome;
    try {
        Job job(inputs);
        IoStatus result = job.run();
        if (result) {
            outcome.state = WriterOutcome::State::Succeeded;
        } else {
            IoError error = std::move(result).error();
            // The chunk being written fails first, then the queued ones, all with the same error.
            job.fail_current(error);
            fail_queued_chunks(*inputs.commands, error);
            outcome.state = WriterOutcome::State::Failed;
            outcome.error = std::move(error);
        }
    } catch (const std::exception& failure) {
        outcome.state = WriterOutcome::State::Panicked;
        outcome.panic = failure.what();
    } catch (...) {
        outcome.state = WriterOutcome::State::Panicked;
        outcome.panic = "unknown panic";
    }
    if (outcome.state == WriterOutcome::State::Panicked) {
        try {
            // A panic fails the queued chunks too, under a generic error; any exception from that
            // is swallowed so the cleanup below still runs.
            fail_queued_chunks(*inputs.commands, IoError::make(IoErrorKind::Other, "trace writer panicked"));
        } catch (...) {
        }
    }
    // The descriptor is closed in every outcome and marked -1.
    files::close_fd(inputs.fd);
    inputs.fd = -1;
    writer_job_ending();
    // Release order makes the outcome written above visible to any thread that reads done with
    // acquire.
    inputs.progress->done.store(true, std::memory_order_release);
    inputs.runtime->wake();
}

}  // namespace quib::storage
