// The value encoder's interning hook, backed by a tracer's `ValueInterning` and the capture of the
// trace being recorded. A tracer makes one per encoding job and hands it to the encoder.
#pragma once

#include "storage/value_interning.hpp"
#include "values/value_interning_hook.hpp"

#include <vector>

namespace quib::storage {

class InterningHook final : public values::ValueInterningHook {
public:
    // All must outlive the hook (a tracer keeps them; the hook lives for one encoding job).
    // `referenced` (may be null) receives the values this job writes references to: the trace
    // that finally stores the record must hold them too, and the capture they were published to
    // may have been swapped for the next trace's while the job ran Python code.
    InterningHook(ValueInterning& interning, const ValueInterningContext& context,
                  std::vector<PublishedValue>* referenced = nullptr)
        : interning_(interning), context_(context), referenced_(referenced) {}

    values::InternAnswer lookup_value(PyObject* object, values::InternKind kind, std::string_view text,
                                      values::ByteBuffer& out, std::string& message) override;
    void cache_current_value(PyObject* object, values::InternKind kind, std::size_t text_length,
                             std::span<const std::uint8_t> encoded) override;
    values::InternAnswer lookup_encoded(std::span<const std::uint8_t> encoded, std::uint32_t& value_id,
                                        std::string& message) override;

private:
    void note_reference(Lookup& lookup);

    ValueInterning& interning_;
    const ValueInterningContext& context_;
    std::vector<PublishedValue>* referenced_;
};

}  // namespace quib::storage

