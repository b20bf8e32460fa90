/*
 * Decides, for each large str, bytes or encoded value, whether the encoder writes it inline,
 * writes it and caches it, or replaces it with a reference to a published table entry. Objects
 * tracked by address move from candidate to cached to published through lookup_value and
 * cache_current_value. Values known only by their bytes move from seen to cached to published
 * through lookup_encoded. Both paths publish through publish_to_table, which appends to the shared
 * table under its lock, sends the bytes to the current capture and undoes the append if sending
 * fails. Cached bytes are counted in the thread's cached_charge and in the atomic shared counter,
 * and release_charge lowers both together. A full table or a failed publication sets disabled_,
 * after which both lookups answer WriteNormally.
 */
#include "storage/value_interning.hpp"

#include "storage/trace_capture.hpp"

#include <algorithm>
#include <cstring>

namespace quib::storage {

// 0xd6 is the MessagePack fixext 4 header; the identifier follows big-endian, so id 0x01020304
// becomes d6 09 01 02 03 04.
std::array<std::uint8_t, 6> value_reference(std::uint32_t value_id) noexcept {
    return {0xd6,
            VALUE_REFERENCE_EXT,
            static_cast<std::uint8_t>(value_id >> 24),
            static_cast<std::uint8_t>(value_id >> 16),
            static_cast<std::uint8_t>(value_id >> 8),
            static_cast<std::uint8_t>(value_id)};
}

// --- context -------------------------------------------------------------------

std::shared_ptr<TraceCapture> ValueInterningContext::current() const {
    if (const auto* direct = std::get_if<std::shared_ptr<TraceCapture>>(&source_)) return *direct;
    // The slot is locked only while its pointer is copied out, and the copy keeps the capture
    // alive for the caller even if the slot is swapped afterwards; the copy may be null.
    auto slot = std::get<std::shared_ptr<CaptureSlot>>(source_)->lock();
    return *slot;
}

IoStatus ValueInterningContext::publish_value(std::uint32_t value_id, const SharedBytes& bytes) const {
    std::shared_ptr<TraceCapture> capture = current();
    // A null capture is reported as a broken pipe, so publish_to_table rolls back its insert and
    // disables interning, as it would for any failed write.
    if (!capture) return IoError::make(IoErrorKind::BrokenPipe, "trace writer closed");
    return capture->publish_value(value_id, bytes);
}

bool ValueInterningContext::writer_circuit_is_open() const {
    std::shared_ptr<TraceCapture> capture = current();
    // With no capture to ask, the answer comes from the process-wide flag instead.
    return capture ? capture->runtime()->circuit_open() : PROCESS_WRITER_CIRCUIT_OPEN.load();
}

// --- fingerprints and borrowing ---------------------------------------------------

Fingerprint Fingerprint::of(InternedKind kind, std::string_view text) noexcept {
    Fingerprint print;
    print.kind = kind;
    print.length = text.size();
    // Texts shorter than 8 bytes fill first and last with the same n bytes and leave the rest
    // zero, so "abcde" gives first = last = a b c d e 0 0 0.
    std::size_t n = std::min<std::size_t>(8, text.size());
    std::memcpy(print.first.data(), text.data(), n);
    std::memcpy(print.last.data(), text.data() + text.size() - n, n);
    return print;
}

// A thread's interner is used by one lookup at a time; a nested use is a broken invariant.
class ValueInterning::Borrow {
public:
    explicit Borrow(ValueInterner& interner) : interner_(interner) {
        // The throw happens before the flag is set and before the object exists, so no destructor
        // runs and the outer borrow keeps its flag set.
        if (interner_.borrowed) throw py::InternalFailure("value interner is already borrowed on this thread");
        interner_.borrowed = true;
    }
    // Clearing on destruction also frees the interner when a lookup exits by exception.
    ~Borrow() { interner_.borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    ValueInterner& interner_;
};

// --- ValueInterning ------------------------------------------------------------

ValueInterner::~ValueInterner() {
    // Returns this interner's cached bytes to the shared counter. The subtraction is clamped so
    // the counter stops at zero instead of wrapping, and a failed exchange reloads current before
    // retrying.
    if (shared_charge == nullptr || cached_charge == 0) return;
    std::uint64_t current = shared_charge->load();
    while (!shared_charge->compare_exchange_weak(current, current - std::min(current, cached_charge))) {
    }
}

ValueInterning::ValueInterning() : table_("value table poisoned") {}

ValueInterning::~ValueInterning() = default;

ValueInterner& ValueInterning::this_thread() {
    ValueInterner& interner = interners_.get();
    // The pointer is set on every call, so an interner that a thread created or inherited points
    // at this instance's counter before it takes any charge, which its destructor relies on.
    interner.shared_charge = &shared_charge_;
    return interner;
}

std::size_t ValueInterning::table_size() {
    auto table = table_.lock();
    return table->values.size();
}

void ValueInterning::release_charge(ValueInterner& interner, std::uint64_t charge) noexcept {
    // Both subtractions are clamped, so releasing more than is held leaves zero instead of
    // wrapping.
    interner.cached_charge -= std::min(interner.cached_charge, charge);
    std::uint64_t current = shared_charge_.load();
    while (!shared_charge_.compare_exchange_weak(current, current - std::min(current, charge))) {
    }
}

bool ValueInterning::reserve_shared(std::uint64_t charge) noexcept {
    std::uint64_t current = shared_charge_.load();
    // The limit is checked again after each failed exchange reloads current. Example: limit 4 MiB,
    // 3.5 MiB held, charge 1 MiB gives false and leaves the counter unchanged.
    while (current + charge <= SHARED_CACHED_CHARGE_LIMIT) {
        if (shared_charge_.compare_exchange_weak(current, current + charge)) return true;
    }
    return false;
}

void ValueInterning::remove(ValueInterner& interner, const PyObject* address) {
    auto found = interner.entries.find(address);
    if (found == interner.entries.end()) return;
    // Only cached entries hold charge: a candidate never took any, and a published entry gave its
    // charge back when it was published.
    if (const auto* cached = std::get_if<CachedEntry>(&found->second)) release_charge(interner, cached->value->charge());
    interner.entries.erase(found);
}

bool ValueInterning::evict_cached_except(ValueInterner& interner, const PyObject* keep) {
    // Removes at most one entry, the first cached one in map order other than keep. It returns
    // right after the erase because remove invalidates the loop's iterator, and callers loop until
    // their budget fits.
    for (auto& [address, entry] : interner.entries) {
        if (address != keep && std::holds_alternative<CachedEntry>(entry)) {
            remove(interner, address);
            return true;
        }
    }
    return false;
}

std::optional<std::uint32_t> ValueInterning::insert_value(ValueTable& table,
                                                          const std::shared_ptr<const InternedValue>& value) {
    std::uint64_t charge = value->charge();
    // A table full by count or by bytes yields nullopt, and publish_to_table then disables
    // interning.
    if (table.values.size() >= VALUE_TABLE_MAX_ENTRIES || table.charge + charge > VALUE_TABLE_CHARGE_LIMIT) {
        return std::nullopt;
    }
    table.values.push_back(value);
    table.charge += charge;
    // An identifier is the value's index in the table, so identifiers are dense and only the
    // newest can be taken back.
    return static_cast<std::uint32_t>(table.values.size() - 1);
}

void ValueInterning::remove_last(ValueTable& table, std::uint32_t value_id) {
    // Only the newest entry can be undone, because older identifiers may already be written into
    // the trace; the caller holds the table lock between insert and rollback, so no other insert
    // can come in between.
    if (table.values.empty() || value_id != table.values.size() - 1) {
        throw py::InternalFailure("value-table rollback must remove its newest unpublished entry");
    }
    table.charge -= table.values.back()->charge();
    table.values.pop_back();
}

Lookup ValueInterning::publish(const ValueInterningContext& context, ValueInterner& interner, const PyObject* address,
                               std::shared_ptr<const InternedValue> value, std::optional<std::uint32_t> known_id) {
    Lookup published = publish_to_table(context, value, known_id);
    // Only the first publication turns the entry into PublishedEntry and releases its cached
    // charge; republishing a known identifier leaves the entry as it is.
    if (published.answer == LookupAnswer::ReferenceWritten && !known_id) {
        release_charge(interner, value->charge());
        interner.entries[address] = PublishedEntry{std::move(value), published.value_id};
    }
    return published;
}

Lookup ValueInterning::publish_to_table(const ValueInterningContext& context,
                                        const std::shared_ptr<const InternedValue>& value,
                                        std::optional<std::uint32_t> known_id) {
    // Table, then capture: publication runs under the table lock.
    auto table = table_.lock();
    std::uint32_t value_id = 0;
    // A known identifier is sent to the current capture again on each lookup, and nothing is
    // inserted.
    if (known_id) {
        value_id = *known_id;
    } else {
        std::optional<std::uint32_t> inserted = insert_value(*table, value);
        if (!inserted) {
            disabled_.store(true);
            return {};
        }
        value_id = *inserted;
    }
    IoStatus published = context.publish_value(value_id, value->encoded);
    if (!published) {
        // The table entry is rolled back only if this call inserted it.
        if (!known_id) remove_last(*table, value_id);
        disabled_.store(true);
        // With the writer's circuit open the value fails with the writer's message; otherwise the
        // empty answer makes the encoder write it inline.
        if (context.writer_circuit_is_open()) return {LookupAnswer::Failed, 0, published.error().message};
        return {};
    }
    return {LookupAnswer::ReferenceWritten, value_id, {}, value->encoded};
}

Lookup ValueInterning::lookup_encoded(const ValueInterningContext& context, std::span<const std::uint8_t> encoded) {
    // The bounds apply to the whole encoding, header included.
    if (disabled() || encoded.size() < INTERN_MIN_TEXT || encoded.size() > INTERN_MAX_TEXT) return {};
    ValueInterner& interner = this_thread();
    Borrow borrow(interner);
    // The key is only a hash; a match is confirmed below by length and, once bytes are kept, by
    // comparing them.
    const std::uint64_t key =
        std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    auto found = interner.contents.find(key);
    if (found == interner.contents.end()) {
        if (interner.contents.size() >= INTERNER_MAX_ENTRIES) {
            auto victim = interner.contents.begin();
            // At capacity an arbitrary entry, the first in map order, is evicted. Its charge is
            // released only if it is cached and not yet published, because publication already
            // released it.
            if (victim->second.value && !victim->second.value_id) release_charge(interner, victim->second.value->charge());
            interner.contents.erase(victim);
        }
        // First sighting: only the length is kept, so nothing is charged.
        interner.contents.emplace(key, ContentEntry{encoded.size(), nullptr, std::nullopt});
        return {};
    }
    ContentEntry& entry = found->second;
    // An entry with no bytes yet can be compared only by length, so the second sighting counts as
    // a match when hash and length agree.
    const bool same = entry.length == encoded.size() &&
                      (!entry.value || std::equal(encoded.begin(), encoded.end(), entry.value->encoded->begin()));
    if (!same) {
        // A different value under the same key puts the entry back to a first sighting and gives
        // back any cached charge.
        if (entry.value && !entry.value_id) release_charge(interner, entry.value->charge());
        entry = ContentEntry{encoded.size(), nullptr, std::nullopt};
        return {};
    }
    if (!entry.value) {
        // Second sighting: keep a copy to compare the next one with, if the cache has room.
        const std::uint64_t charge = encoded.size();
        // The charge is the encoded size, which matches InternedValue::charge because
        // header_length equals the size: 10000 bytes cost 10000 + 0. The shared counter is
        // reserved before the thread counter is raised.
        if (interner.cached_charge + charge > THREAD_CACHED_CHARGE_LIMIT || !reserve_shared(charge)) return {};
        interner.cached_charge += charge;
        auto value = std::make_shared<InternedValue>();
        value->encoded = std::make_shared<const Bytes>(encoded.begin(), encoded.end());
        value->header_length = encoded.size();  // charged once: no object is kept alive
        entry.value = std::move(value);
        return {};
    }
    // Third and later sightings publish; an entry that already has an identifier is republished
    // under it.
    Lookup published = publish_to_table(context, entry.value, entry.value_id);
    if (published.answer == LookupAnswer::ReferenceWritten && !entry.value_id) {
        release_charge(interner, entry.value->charge());
        entry.value_id = published.value_id;
    }
    return published;
}

Lookup ValueInterning::lookup_value(const ValueInterningContext& context, PyObject* object, InternedKind kind,
                                    std::string_view text) {
    if (disabled()) return {};
    ValueInterner& interner = this_thread();
    Borrow borrow(interner);
    Fingerprint print = Fingerprint::of(kind, text);
    auto found = interner.entries.find(object);
    if (found == interner.entries.end()) {
        // The object is not in the map, so the first entry in map order is evicted, and remove
        // releases its charge if it was cached; the break is needed because the erase invalidates
        // the loop.
        if (interner.entries.size() >= INTERNER_MAX_ENTRIES) {
            for (const auto& entry : interner.entries) {
                if (entry.first != object) {
                    remove(interner, entry.first);
                    break;
                }
            }
        }
        // A candidate holds no reference to the object, only its fingerprint.
        interner.entries.emplace(object, CandidateValue{print});
        return {};
    }
    if (auto* candidate = std::get_if<CandidateValue>(&found->second)) {
        // A second sighting with the same fingerprint asks the encoder to write the value and then
        // call cache_current_value.
        if (candidate->fingerprint == print) return {LookupAnswer::WriteAndCache, 0, {}};
        // A changed fingerprint replaces the old one, so the next sighting is compared with this
        // one.
        candidate->fingerprint = print;
        return {};
    }
    // A cached or published entry holds its object, so the address cannot have been reused; the
    // kind check guards the rest.
    if (auto* cached = std::get_if<CachedEntry>(&found->second)) {
        // The entry is used only if the kind matches and it holds this very object.
        if (cached->value->kind == kind && cached->value->object.get() == object) {
            return publish(context, interner, object, cached->value, std::nullopt);
        }
    } else {
        const auto& published = std::get<PublishedEntry>(found->second);
        if (published.value->kind == kind && published.value->object.get() == object) {
            return publish(context, interner, object, published.value, published.value_id);
        }
    }
    // A kind mismatch discards the entry, releasing any cached charge, and starts again from a
    // candidate.
    remove(interner, object);
    interner.entries.emplace(object, CandidateValue{print});
    return {};
}

void ValueInterning::cache_current_value(PyObject* object, InternedKind kind, std::size_t text_length,
                                         std::span<const std::uint8_t> encoded) {
    // A text longer than the encoding would make header_length wrap, so such a call is ignored.
    if (disabled() || text_length > encoded.size()) return;
    ValueInterner& interner = this_thread();
    Borrow borrow(interner);
    // This equals InternedValue::charge, since the text is counted twice. Example: a 5-byte header
    // and 4096-byte text give encoded 4101, header_length 5 and charge 4101 + 4096 = 8197.
    const std::uint64_t charge = encoded.size() + text_length;
    // A value over the smaller limit could never fit, so it is dropped before anything is evicted.
    if (charge > std::min(THREAD_CACHED_CHARGE_LIMIT, SHARED_CACHED_CHARGE_LIMIT)) return;
    // Evicts this thread's other cached entries until its budget fits, and gives up when none are
    // left.
    while (interner.cached_charge + charge > THREAD_CACHED_CHARGE_LIMIT) {
        if (!evict_cached_except(interner, object)) return;
    }
    // Evicting this thread's entries also lowers the shared counter; if the rest of it is held by
    // other threads, the value is not cached.
    while (!reserve_shared(charge)) {
        if (!evict_cached_except(interner, object)) return;
    }
    // Drops the object's current entry, such as its candidate, releasing its charge if it was
    // cached, before the new entry takes its place.
    remove(interner, object);
    interner.cached_charge += charge;
    auto value = std::make_shared<InternedValue>();
    value->encoded = std::make_shared<const Bytes>(encoded.begin(), encoded.end());
    // The value holds the object, which lookup_value relies on when it compares object.get() with
    // the address.
    value->object = py::Ref::take(object);
    value->kind = kind;
    value->header_length = encoded.size() - text_length;
    interner.entries.emplace(object, CachedEntry{std::move(value)});
}

std::vector<PublishedValue> ValueInterning::snapshot_ids(std::span<const std::uint32_t> value_ids) {
    auto table = table_.lock();
    std::vector<PublishedValue> out;
    for (std::uint32_t value_id : value_ids) {
        // Runs under the table lock; identifiers outside the table are skipped, and the rest keep
        // the given order.
        if (value_id < table->values.size()) out.push_back({value_id, table->values[value_id]->encoded});
    }
    return out;
}

}  // namespace quib::storage
