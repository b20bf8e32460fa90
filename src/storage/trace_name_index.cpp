/*
 * Keeps a bounded list of name observations (tests, requests, responses), ordered by frame index,
 * and adjusts it as frame ranges are merged in, shifted or split off. `text_size` holds the summed
 * text length of all observations and is kept current by every change; additions are refused, and
 * merges drop the whole index, once `MAX_OBSERVATIONS` or `MAX_TEXT_BYTES` would be exceeded.
 */
#include "storage/trace_name_index.hpp"

#include "runtime/arithmetic.hpp"

#include <algorithm>

namespace quib::storage {

namespace {

void sort_by_frame(std::vector<TraceNameObservation>& observations) {
    // Stable, so observations on the same frame keep their insertion order.
    std::stable_sort(observations.begin(), observations.end(),
                     [](const auto& a, const auto& b) { return a.frame_index < b.frame_index; });
}

}  // namespace

std::uint64_t TraceNameObservation::text_size() const noexcept {
    struct Size {
        std::uint64_t operator()(const TestObservation& t) const {
            return t.name.size() + (t.test_class ? t.test_class->size() : 0);
        }
        std::uint64_t operator()(const RequestObservation& r) const { return r.method.size() + r.path.size(); }
        std::uint64_t operator()(const ResponseObservation& r) const { return r.status.size(); }
    };
    return std::visit(Size{}, fact);
}

bool TraceNameIndex::add(TraceNameObservation observation) {
    // Saturating, so a huge total can only fail the limit check below and never wrap to a small
    // number.
    std::uint64_t size = runtime::saturating_add(text_size, observation.text_size());
    // On refusal nothing changes: neither the list nor `text_size`.
    if (observations.size() >= MAX_OBSERVATIONS || size > MAX_TEXT_BYTES) return false;
    observations.push_back(std::move(observation));
    sort_by_frame(observations);
    text_size = size;
    return true;
}

void TraceNameIndex::recompute_text_size() noexcept {
    text_size = 0;
    for (const auto& observation : observations) text_size = runtime::saturating_add(text_size, observation.text_size());
}

void merge_name_index(OptionalNameIndex& into, OptionalNameIndex&& other) {
    OptionalNameIndex taken = std::move(other);
    other.reset();
    // An absent side makes the result absent too, and so does going over either limit below.
    if (!into || !taken) {
        into.reset();
        return;
    }
    std::uint64_t size = runtime::saturating_add(into->text_size, taken->text_size);
    if (into->observations.size() + taken->observations.size() > TraceNameIndex::MAX_OBSERVATIONS ||
        size > TraceNameIndex::MAX_TEXT_BYTES) {
        into.reset();
        return;
    }
    // The merged list is sorted again because `taken`'s frames can fall among `into`'s.
    for (auto& observation : taken->observations) into->observations.push_back(std::move(observation));
    sort_by_frame(into->observations);
    into->text_size = size;
}

void shift_name_index(OptionalNameIndex& index, std::uint64_t from, std::uint64_t delta) noexcept {
    if (!index) return;
    for (auto& observation : index->observations) {
        // Example: from=10, delta=5 moves frame 12 to 17 and leaves frame 9 alone.
        if (observation.frame_index >= from) observation.frame_index += delta;
    }
}

OptionalNameIndex split_name_index(OptionalNameIndex& index, std::uint64_t lo, std::uint64_t hi) {
    if (!index) return std::nullopt;
    TraceNameIndex range;
    std::vector<TraceNameObservation> kept;
    for (auto& observation : index->observations) {
        // Example: lo=10, hi=20 moves frame 15 into the range as 5, keeps frame 3 as 3 and turns
        // frame 25 into 15. Both lists stay sorted, and neither can exceed the limits.
        if (observation.frame_index >= lo && observation.frame_index < hi) {
            observation.frame_index -= lo;
            range.observations.push_back(std::move(observation));
        } else {
            if (observation.frame_index >= hi) observation.frame_index -= hi - lo;
            kept.push_back(std::move(observation));
        }
    }
    index->observations = std::move(kept);
    index->recompute_text_size();
    range.recompute_text_size();
    return range;
}

}  // namespace quib::storage
