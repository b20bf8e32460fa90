/*
 * Builds a complete v3 container in one memory buffer from a set of frame stores. It sums every
 * store's encoded frame bytes to size the buffer, then writes the preamble, the value records,
 * each store's frames cut into fresh chunks, the thread metadata, the trace metadata, and last the
 * index and footer. Builder writes each record through one MemoryOutput over the buffer and
 * collects index entries as it goes, so index_and_footer must come after every other record. Any
 * failing step returns its error, and the partly built buffer is discarded.
 */
#include "storage/container_build.hpp"

#include <limits>

namespace quib::storage {

namespace {

IoError width_error() { return IoError::make(IoErrorKind::InvalidData, WIDTH_EXCEEDED); }

class Builder {
public:
    // buffer_ and out_ refer to the same bytes: out_ appends, and buffer_.size() read just before
    // a write is the offset where that record starts.
    explicit Builder(Bytes& buffer) : buffer_(buffer), out_(buffer) {}

    IoStatus record(std::uint8_t kind, std::uint32_t thread, std::uint64_t sequence, std::uint32_t count,
                    std::span<const std::uint8_t> payload) {
        IoResult<WrittenRecord> written = write_record(out_, buffer_.size(), kind, thread, sequence, count, payload);
        if (!written) return std::move(written).error();
        entries_.push_back(written->entry);
        return {};
    }

    IoStatus chunk(const SealedChunk& chunk, ThreadLayout& layout) {
        IoResult<WrittenChunk> written = write_chunk(out_, buffer_.size(), chunk.thread_token, chunk.sequence,
                                                     std::span(*chunk.ends), std::span(*chunk.bytes));
        if (!written) return std::move(written).error();
        entries_.push_back(written->entry);
        // Each chunk written here is covered whole by one layout span at offset 0, in the order
        // the chunks are written.
        layout.spans.push_back({chunk.sequence, 0, static_cast<std::uint32_t>(chunk.frame_count)});
        return {};
    }

    IoStatus index_and_footer(std::span<const ThreadLayout> layouts) {
        Bytes index = encode_index(entries_, layouts);
        // The index record starts where the buffer ends now. The footer stores that offset and the
        // total length: an index at 1000 whose record takes 200 bytes gives 1000 + 200 + 32 =
        // 1232.
        std::uint64_t index_offset = buffer_.size();
        IoResult<WrittenRecord> written = write_record(out_, index_offset, KIND_INDEX, 0, 0,
                                                       static_cast<std::uint32_t>(entries_.size()), std::span(index));
        if (!written) return std::move(written).error();
        return write_footer(out_, index_offset, index_offset + written->bytes + FOOTER_SIZE);
    }

private:
    Bytes& buffer_;
    MemoryOutput out_;
    std::vector<IndexEntry> entries_;
};

}  // namespace

IoResult<Bytes> build_container_bytes(std::string_view trace_id, double timestamp, std::span<const StoreRef> stores,
                                      const TokenLookup& token_of, std::span<const ThreadMetadata> thread_metadata,
                                      std::span<const std::uint8_t> trace_metadata,
                                      std::span<const PublishedValue> values) {
    Bytes header = encode_header_payload(trace_id, timestamp);
    std::uint64_t frame_bytes = 0;
    for (const StoreRef& ref : stores) {
        // Summing every store's encoded frame size first lets the buffer be reserved once. The sum
        // is checked against u64 overflow before each addition.
        IoResult<std::uint64_t> length = ref.store->range_bytes(0, ref.store->total_frames());
        if (!length) return std::move(length).error();
        if (frame_bytes > std::numeric_limits<std::uint64_t>::max() - length.value()) return width_error();
        frame_bytes += length.value();
    }
    Bytes buffer;
    buffer.reserve(frame_bytes + header.size() + trace_metadata.size() + 4096);
    IoResult<Bytes> preamble = encode_preamble(header);
    if (!preamble) return std::move(preamble).error();
    buffer.insert(buffer.end(), preamble->begin(), preamble->end());
    Builder builder(buffer);

    for (const PublishedValue& value : values) {
        IoStatus written = builder.record(KIND_VALUE, 0, value.value_id, 1, std::span(*value.bytes));
        if (!written) return std::move(written).error();
    }

    std::vector<ThreadLayout> layouts;
    Bytes scratch;
    for (const StoreRef& ref : stores) {
        std::optional<std::uint32_t> token = token_of(ref.key);
        if (!token) {
            return IoError::make(IoErrorKind::InvalidInput, "missing v3 thread token for " + std::string(ref.key));
        }
        ThreadLayout& layout = layouts.emplace_back();
        layout.thread_token = *token;
        FrameArena arena(*token, SEAL_THRESHOLD);
        IoStatus copied = ref.store->read_frames(0, ref.store->total_frames(), scratch,
                                                 [&](std::span<const std::uint8_t> frame) -> IoStatus {
                                                     // Each frame is copied into the arena, and the arena
                                                     // is sealed and written as a chunk record as soon as
                                                     // its bytes reach SEAL_THRESHOLD. seal cannot return
                                                     // nothing here, since a frame was just added.
                                                     arena.bytes.insert(arena.bytes.end(), frame.begin(), frame.end());
                                                     arena.ends.push_back(arena.bytes.size());
                                                     if (arena.bytes.size() < arena.seal_threshold) return {};
                                                     return builder.chunk(*arena.seal(), layout);
                                                 });
        if (!copied) return std::move(copied).error();
        // Writes the last partial chunk. seal returns nothing for an empty arena, so a store whose
        // frames ended exactly on a seal writes nothing more.
        if (std::optional<SealedChunk> last = arena.seal()) {
            IoStatus written = builder.chunk(*last, layout);
            if (!written) return std::move(written).error();
        }
    }

    for (std::size_t i = 0; i < thread_metadata.size(); ++i) {
        IoStatus written = builder.record(KIND_THREAD_METADATA, thread_metadata[i].thread_token, i, 1,
                                          std::span(thread_metadata[i].bytes));
        if (!written) return std::move(written).error();
    }
    IoStatus written = builder.record(KIND_TRACE_METADATA, 0, 0, 1, trace_metadata);
    // written is reused so that the index is built only after the trace metadata record succeeds,
    // and the first error is the one returned.
    if (written) written = builder.index_and_footer(layouts);
    if (!written) return std::move(written).error();
    return buffer;
}

}  // namespace quib::storage
