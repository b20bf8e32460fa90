/*
 * Each method takes the cache's mutex for its whole body. Lookups therefore hand back values taken
 * under the lock, and inserts settle races by keeping whichever entry reached the map first.
 */
#include "selection/code_metadata.hpp"

namespace quib::selection {

std::optional<CachedCodeMetadata> CodeMetadataCache::find(std::uintptr_t code) {
    auto entries = entries_.lock();
    auto found = entries->map.find(code);
    if (found == entries->map.end()) return std::nullopt;
    return found->second;
}

bool CodeMetadataCache::insert_excluded(PyObject* code) {
    auto entries = entries_.lock();
    auto key = reinterpret_cast<std::uintptr_t>(code);
    // An entry already present, Full or Excluded, counts as success and is left untouched, without
    // counting against the cap again.
    if (entries->map.contains(key)) return true;
    if (entries->excluded >= EXCLUDED_CAP) return false;
    entries->map.emplace(key, ExcludedCode{py::Ref::take(code)});
    ++entries->excluded;
    return true;
}

FullCode CodeMetadataCache::insert_full(FullCode metadata) {
    auto entries = entries_.lock();
    auto key = reinterpret_cast<std::uintptr_t>(metadata->code.get());
    auto found = entries->map.find(key);
    if (found != entries->map.end()) {
        // A Full entry from another thread wins. This way every thread that gets past this point
        // uses the same CodeMetadata and the same native_eligible flag.
        if (auto* full = std::get_if<FullCode>(&found->second)) return *full;
        return metadata;  // another thread found it excluded; this event goes on with its own metadata
    }
    bool excluded = metadata->decision == FilterDecision::Excluded;
    // Included and undecided metadata is cached whatever the count. Only excluded metadata is
    // refused once the counter reaches EXCLUDED_CAP.
    if (excluded && entries->excluded >= EXCLUDED_CAP) return metadata;
    entries->map.emplace(key, metadata);
    if (excluded) ++entries->excluded;
    return metadata;
}

std::size_t CodeMetadataCache::excluded_count() { return entries_.lock()->excluded; }

std::size_t CodeMetadataCache::full_count() {
    auto entries = entries_.lock();
    std::size_t count = 0;
    // Found by scanning every entry under the lock, since only excluded entries have a counter.
    for (const auto& [key, entry] : entries->map) count += std::holds_alternative<FullCode>(entry) ? 1 : 0;
    return count;
}

std::vector<std::string> CodeMetadataCache::python_serializer_file_names() {
    auto entries = entries_.lock();
    std::vector<std::string> names;
    for (const auto& [key, entry] : entries->map) {
        const FullCode* full = std::get_if<FullCode>(&entry);
        if (full != nullptr && !(*full)->native_eligible.load(std::memory_order_acquire)) {
            names.push_back((*full)->co_filename);
        }
    }
    return names;
}

}  // namespace quib::selection
