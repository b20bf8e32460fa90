/*
 * Adapts the value encoder's interning callbacks to a `ValueInterning` and its context. Each
 * request goes to the interner, and its four-way answer is translated into the encoder's enum. On
 * a hit for an object lookup, the hook writes the reference bytes into the encoder's output
 * itself. On a hit for an already-encoded lookup, it hands back only the identifier. Both kinds of
 * hit are recorded in the optional `referenced` list.
 */
#include "storage/interning_hook.hpp"

namespace quib::storage {

namespace {

// Any kind other than Str is treated as Bytes.
InternedKind kind_of(values::InternKind kind) noexcept {
    return kind == values::InternKind::Str ? InternedKind::Str : InternedKind::Bytes;
}

static_assert(INTERN_MIN_TEXT == values::INTERN_MIN && INTERN_MAX_TEXT == values::INTERN_MAX,
              "the encoder and the interner agree on which texts are eligible");

}  // namespace

// Moves the encoded bytes out of the lookup, so `lookup.encoded` must not be read after this call.
// With no list given, nothing is moved.
void InterningHook::note_reference(Lookup& lookup) {
    if (referenced_ != nullptr) referenced_->push_back(PublishedValue{lookup.value_id, std::move(lookup.encoded)});
}

values::InternAnswer InterningHook::lookup_value(PyObject* object, values::InternKind kind, std::string_view text,
                                                 values::ByteBuffer& out, std::string& message) {
    Lookup lookup = interning_.lookup_value(context_, object, kind_of(kind), text);
    switch (lookup.answer) {
        // The reference bytes from `value_reference` are appended here, so the encoder must emit
        // nothing more for this value.
        case LookupAnswer::ReferenceWritten: {
            auto reference = value_reference(lookup.value_id);
            out.append(reference.data(), reference.size());
            note_reference(lookup);
            return values::InternAnswer::ReferenceWritten;
        }
        // Leaves `out` untouched: the encoder writes the value itself.
        case LookupAnswer::WriteAndCache: return values::InternAnswer::WriteAndCache;
        case LookupAnswer::Failed:
            message = std::move(lookup.message);
            return values::InternAnswer::Failed;
        // Breaks out of the switch to the shared WriteNormally return below.
        case LookupAnswer::WriteNormally: break;
    }
    return values::InternAnswer::WriteNormally;
}

void InterningHook::cache_current_value(PyObject* object, values::InternKind kind, std::size_t text_length,
                                        std::span<const std::uint8_t> encoded) {
    interning_.cache_current_value(object, kind_of(kind), text_length, encoded);
}

values::InternAnswer InterningHook::lookup_encoded(std::span<const std::uint8_t> encoded, std::uint32_t& value_id,
                                                   std::string& message) {
    // Unlike `lookup_value`, a hit writes nothing to any buffer; it only passes the identifier
    // back through `value_id`.
    Lookup lookup = interning_.lookup_encoded(context_, encoded);
    switch (lookup.answer) {
        case LookupAnswer::ReferenceWritten:
            value_id = lookup.value_id;
            note_reference(lookup);
            return values::InternAnswer::ReferenceWritten;
        case LookupAnswer::Failed:
            message = std::move(lookup.message);
            return values::InternAnswer::Failed;
        // Both write answers become WriteNormally, so this path never asks the encoder to cache.
        case LookupAnswer::WriteAndCache:
        case LookupAnswer::WriteNormally: break;
    }
    return values::InternAnswer::WriteNormally;
}

}  // namespace quib::storage

