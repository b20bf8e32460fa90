/*
 * Remembers lists and dicts already written so that a later occurrence can be written as a
 * back-reference, and counts the plain containers nested in a value. AddressIndex is an
 * open-addressing table from object address to completion ordinal; SharedContainers gives each
 * completed container the next ordinal, keeps a strong reference to each eligible one it indexes,
 * and writes a SHARED fixext4 holding the distance back from the latest completion.
 * count_plain_containers chooses between counting every occurrence and counting per distinct
 * container, depending on the limit.
 */
#include "values/shared_containers.hpp"

#include "runtime/arithmetic.hpp"
#include "values/ext_types.hpp"
#include "values/msgpack_writer.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace quib::values {

// Linear probing from the key's home slot; an empty slot ends the search, and the table is never
// full because inserts keep it at most half used.
const std::uint64_t* AddressIndex::find(PyObject* key) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = slot_of(key);; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.key == key) return &slot.value;
        if (slot.key == nullptr) return nullptr;
    }
}

void AddressIndex::insert_or_assign(PyObject* key, std::uint64_t value) {
    // Keeps the load at most half: with 1024 slots, the 513th entry gives 513 * 2 = 1026 > 1024
    // and doubles the table to 2048.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = slot_of(key);; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.key == key) {
            slot.value = value;
            return;
        }
        if (slot.key == nullptr) {
            slot = {key, value};
            ++used_;
            return;
        }
    }
}

void AddressIndex::grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t size = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(size, Slot{});
    // 64 minus log2 of the size: 1024 slots have 10 trailing zeros, so shift_ is 54.
    shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
    used_ = 0;
    for (const Slot& slot : old) {
        // used_ was reset, so reinsertion counts the entries again; at most a quarter of the new
        // table is filled, so no nested grow happens.
        if (slot.key != nullptr) insert_or_assign(slot.key, slot.value);
    }
}

// Distance counts back from the most recent completion: with completed_ = 10, ordinal 9 gives 0
// and ordinal 7 gives 2. Unknown or too distant containers return false so the caller writes them
// in full.
bool SharedContainers::write_reference(PyObject* container, ByteBuffer& out) const {
    const std::uint64_t* ordinal = index_.find(container);
    if (ordinal == nullptr) return false;
    const std::uint64_t distance = completed_ - 1 - *ordinal;
    if (distance > MAX_DISTANCE) return false;
    msgpack::write_fixext4(out, ext::SHARED, static_cast<std::uint32_t>(distance));
    return true;
}

void SharedContainers::record_completed(PyObject* container, bool eligible) {
    // The ordinal is spent even for ineligible containers, so distances count every completion.
    // The kept reference holds the object alive, so its address cannot pass to a new object while
    // it is indexed.
    const std::uint64_t ordinal = completed_++;
    if (!eligible || kept_.size() >= MAX_REMEMBERED) return;
    kept_.push_back(py::Ref::take(container));
    index_.insert_or_assign(container, ordinal);
}

namespace {

// Only exact lists and dicts; subclasses are not followed.
bool is_plain(PyObject* object) noexcept { return PyList_CheckExact(object) || PyDict_CheckExact(object); }

// A borrowed-pointer stack with inline room for 32 entries.
class PointerStack {
public:
    void push(PyObject* object) {
        if (size_ < INLINE) {
            inline_[size_] = object;
        } else {
            heap_.push_back(object);
        }
        ++size_;
    }
    // Precondition: the stack is not empty. Entries 32 and up live in heap_, so after the
    // decrement an index below 32 is read from the inline array.
    PyObject* pop() noexcept {
        --size_;
        if (size_ < INLINE) return inline_[size_];
        PyObject* top = heap_.back();
        heap_.pop_back();
        return top;
    }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t INLINE = 32;
    PyObject* inline_[INLINE] = {};
    std::vector<PyObject*> heap_;
    std::size_t size_ = 0;
};

// Limits up to this are answered by walking every occurrence, which takes at most `limit` steps
// per container scanned. Above it the count is computed per distinct container instead, so a
// self-containing value or a deep chain of shared lists cannot keep the walk going for ever.
constexpr std::uint64_t WALK_LIMIT = std::uint64_t{1} << 20;

// Counts every occurrence, so a container reached twice counts twice; only dict values are
// followed, not keys. With limit 3 and a root list holding two plain children: the root pop gives
// count 1, pushing the second child makes 1 + 2 = 3, and 3 is returned.
std::uint64_t walk_count(PyObject* value, std::uint64_t limit) {
    PointerStack pending;
    pending.push(value);
    std::uint64_t count = 0;
    while (pending.size() != 0) {
        PyObject* container = pending.pop();
        ++count;
        if (count + pending.size() >= limit) return limit;
        if (PyList_CheckExact(container)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
                PyObject* item = PyList_GET_ITEM(container, i);
                if (!is_plain(item)) continue;
                pending.push(item);
                if (count + pending.size() >= limit) return limit;
            }
        } else {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(container, &position, &key, &item)) {
                if (!is_plain(item)) continue;
                pending.push(item);
                if (count + pending.size() >= limit) return limit;
            }
        }
    }
    return count;
}

// Occurrences counted per distinct container: count(c) = 1 + the counts of its children.
std::uint64_t exact_count(PyObject* value, std::uint64_t limit) {
    // position resumes the scan: a list index, or the cursor PyDict_Next advances; total is 1 for
    // the container plus its finished children.
    struct Frame {
        PyObject* container;
        Py_ssize_t position;
        std::uint64_t total;
    };
    // Marks containers on the current path; meeting one again means a cycle.
    constexpr std::uint64_t IN_PROGRESS = ~std::uint64_t{0};
    std::unordered_map<PyObject*, std::uint64_t> counted;
    std::vector<Frame> path;
    path.push_back({value, 0, 1});
    counted[value] = IN_PROGRESS;
    while (true) {
        Frame& frame = path.back();
        PyObject* child = nullptr;
        if (PyList_CheckExact(frame.container)) {
            while (frame.position < PyList_GET_SIZE(frame.container)) {
                PyObject* item = PyList_GET_ITEM(frame.container, frame.position++);
                if (is_plain(item)) {
                    child = item;
                    break;
                }
            }
        } else {
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(frame.container, &frame.position, &key, &item)) {
                if (is_plain(item)) {
                    child = item;
                    break;
                }
            }
        }
        if (child != nullptr) {
            // A child already finished adds its stored total without being walked again, so a
            // shared child counts once per occurrence, the same as walk_count.
            auto [entry, fresh] = counted.try_emplace(child, IN_PROGRESS);
            if (fresh) {
                path.push_back({child, 0, 1});
                continue;
            }
            if (entry->second == IN_PROGRESS) return limit;  // contains itself: no end to the count
            frame.total = std::min(limit, runtime::saturating_add(frame.total, entry->second));
            if (frame.total >= limit) return limit;
            continue;
        }
        // The container is done: its total is stored for later occurrences and added to its
        // parent's total, capped at the limit.
        const std::uint64_t total = frame.total;
        counted[frame.container] = total;
        path.pop_back();
        if (path.empty()) return total;
        path.back().total = std::min(limit, runtime::saturating_add(path.back().total, total));
        if (path.back().total >= limit) return limit;
    }
}

}  // namespace

// A value that is not a plain container counts 0; a limit of 0 is raised to 1, so a plain root
// gives 1.
std::uint64_t count_plain_containers(PyObject* value, std::uint64_t limit) {
    if (!is_plain(value)) return 0;
    limit = std::max<std::uint64_t>(limit, 1);
    if (limit <= WALK_LIMIT) return walk_count(value, limit);
    return exact_count(value, limit);
}

}  // namespace quib::values
