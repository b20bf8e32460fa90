/*
 * Serves the bytes and frame boundaries of sealed trace chunks, first from memory and, once a
 * chunk has been written, from a shared snapshot file. SnapshotFile holds one descriptor, either
 * installed once or opened read-only on the first read, and reads exact byte ranges at given
 * offsets. ChunkHandle starts with the chunk's bytes and ends in memory. mark_written records
 * where its varint length table and its data lie in the file and drops the memory; after that,
 * ends and read decode and read from the file. A failure recorded by fail is reported by later
 * in-memory reads.
 */
#include "storage/chunk.hpp"

#include "storage/detach.hpp"
#include "storage/file_ops.hpp"

#include <cstring>

namespace quib::storage {

SnapshotFile::~SnapshotFile() { files::close_fd(fd_.load()); }

// Installing twice, or after a read has already opened the file, closes the new descriptor and
// throws.
void SnapshotFile::install(int fd) {
    lock_storage(mutex_);
    std::lock_guard<ForkAwareMutex> guard(mutex_, std::adopt_lock);
    if (fd_.load() >= 0) {
        files::close_fd(fd);
        throw py::InternalFailure("snapshot file installed more than once");
    }
    fd_.store(fd, std::memory_order_release);
}

IoStatus SnapshotFile::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    // Lock-free fast path. The acquire load pairs with the release stores below and in install,
    // and the value is rechecked under the lock so that two first readers open the file once.
    int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) {
        lock_storage(mutex_);
        std::lock_guard<ForkAwareMutex> guard(mutex_, std::adopt_lock);
        fd = fd_.load();
        if (fd < 0) {
            IoResult<int> opened = files::open_read_only(path_);
            if (!opened) return std::move(opened).error();
            fd = opened.value();
            fd_.store(fd, std::memory_order_release);
        }
    }
    return files::read_exact_at(fd, out, size, offset, path_);
}

ChunkHandle::ChunkHandle(std::shared_ptr<SnapshotFile> snapshot, const SealedChunk& chunk)
    : snapshot_(std::move(snapshot)),
      frame_count_(chunk.frame_count),
      sequence_(chunk.sequence),
      thread_token_(chunk.thread_token),
      memory_("chunk memory poisoned", Memory{chunk.bytes, chunk.ends, std::nullopt}) {}

void ChunkHandle::mark_written(std::uint64_t lengths_position, std::uint64_t data_position) {
    lengths_position_ = lengths_position;
    // Stored plus one so that zero keeps meaning "not written"; for example, data at file offset 0
    // is stored as 1 and read back as base 0. lengths_position_ is set first, so the release store
    // publishes it together with the position.
    written_.store(data_position + 1, std::memory_order_release);
    auto memory = lock_guarded(memory_);
    // The in-memory copies are dropped under the chunk lock, so a reader holding that lock either
    // still sees them or, on rechecking, finds the position and goes to the file.
    memory->bytes.reset();
    memory->ends.reset();
}

IoResult<SharedEnds> ChunkHandle::ends() {
    std::uint64_t position = written_position();
    if (position == 0) {
        auto memory = lock_guarded(memory_);
        // Rechecked under the lock: mark_written may have run between the first check and taking
        // the lock, and then the memory is already gone.
        position = written_position();
        if (position == 0) {
            if (!memory->ends) return IoError::make(IoErrorKind::UnexpectedEof, "missing in-memory trace chunk");
            return memory->ends;
        }
    }
    return read_ends(position - 1);
}

bool ChunkHandle::holds_ends() { return lock_guarded(memory_)->ends != nullptr; }

// Decodes the LEB128 varint lengths stored between lengths_position_ and the data into cumulative
// frame ends. Example: table bytes 05 96 01 give lengths 5 and 150, hence ends 5 and 155.
IoResult<SharedEnds> ChunkHandle::read_ends(std::uint64_t data_position) {
    if (data_position < lengths_position_) {
        return IoError::make(IoErrorKind::InvalidData, "invalid frame boundary");
    }
    Bytes table(data_position - lengths_position_);
    if (!table.empty()) {
        IoStatus read = snapshot_->read_at(lengths_position_, table.data(), table.size());
        if (!read) return std::move(read).error();
    }
    auto ends = std::make_shared<std::vector<std::uint64_t>>();
    ends->reserve(frame_count_);
    std::uint64_t end = 0;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < frame_count_; ++i) {
        std::uint64_t length = 0;
        for (unsigned shift = 0;; shift += 7) {
            // Running out of table bytes, or a varint longer than ten bytes (shift past 63), is
            // rejected as invalid data.
            if (at >= table.size() || shift > 63) {
                return IoError::make(IoErrorKind::InvalidData, "invalid frame boundary");
            }
            std::uint8_t byte = table[at++];
            length |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) break;
        }
        // Rejects a sum of lengths that would wrap past UINT64_MAX.
        if (end > UINT64_MAX - length) return IoError::make(IoErrorKind::InvalidData, "invalid frame boundary");
        end += length;
        ends->push_back(end);
    }
    return SharedEnds(std::move(ends));
}

void ChunkHandle::fail(const IoError& error) {
    auto memory = lock_guarded(memory_);
    // Only the first failure's message is kept; the bytes are dropped, but any in-memory ends
    // stay.
    if (!memory->failure) memory->failure = error.message;
    memory->bytes.reset();
}

IoStatus ChunkHandle::read(std::uint64_t start, std::uint64_t end, Bytes& scratch) {
    std::uint64_t position = written_position();
    if (position == 0) {
        auto memory = lock_guarded(memory_);
        // A recorded failure is checked before the written position, so a chunk whose write failed
        // reports that error while it is unwritten.
        if (memory->failure) return IoError::make(IoErrorKind::Other, *memory->failure);
        position = written_position();
        if (position == 0) {
            if (!memory->bytes) return IoError::make(IoErrorKind::UnexpectedEof, "missing in-memory trace chunk");
            // Only end is checked against the buffer; start is taken to be no greater than end.
            if (end > memory->bytes->size()) {
                return IoError::make(IoErrorKind::UnexpectedEof, "short in-memory trace read");
            }
            scratch.assign(memory->bytes->begin() + static_cast<std::ptrdiff_t>(start),
                           memory->bytes->begin() + static_cast<std::ptrdiff_t>(end));
            return {};
        }
    }
    std::uint64_t base = position - 1;
    // Guards base + start against wrapping before the file read.
    if (base > UINT64_MAX - start) return IoError::make(IoErrorKind::InvalidData, "frame offset overflow");
    scratch.resize(end - start);
    // An empty range succeeds without touching the file.
    if (scratch.empty()) return {};
    return snapshot_->read_at(base + start, scratch.data(), scratch.size());
}

}  // namespace quib::storage
