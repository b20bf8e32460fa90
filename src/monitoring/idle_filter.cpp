/*
 * Answers idle events for one set of session matchers with None or DISABLE. idle_event first looks
 * the code address up in the mutex-guarded count map; a counted location answers None until its
 * count reaches IDLE_ALLOWANCE, then DISABLE and sets the recordable flag. Uncounted code is
 * judged by session_may_record, without the lock. Unrecordable code is disabled at once, and
 * recordable code enters the map at zero. While the thread's hooks are off, counting and inserting
 * are skipped and the answer is None.
 */
#include "monitoring/idle_filter.hpp"

#include "diagnostics/report_panic.hpp"
#include "runtime/thread_hooks.hpp"
#include "py/conversions.hpp"

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

// Needles are compared position by position, so the same finders in another order count as
// different.
bool same_finders(const std::vector<selection::SubstringFinder>& a,
                  const std::vector<selection::SubstringFinder>& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].needle() != b[i].needle()) return false;
    }
    return true;
}

}  // namespace

PluginMatchers plugin_matchers(const selection::PluginRegistry& registry) {
    PluginMatchers matchers;
    for (const auto& [name, processors] : registry) {
        std::vector<selection::SubstringFinder>& fragments = matchers[name];
        fragments.reserve(processors.size());
        for (const auto& processor : processors) fragments.push_back(processor->path_fragment);
    }
    return matchers;
}

IdleFilter::IdleFilter(selection::Finders include, selection::Finders ignore, PluginMatchers plugins, Ref disable)
    : include_(std::move(include)), ignore_(std::move(ignore)), plugins_(std::move(plugins)), disable_(std::move(disable)) {}

Result<bool> IdleFilter::session_may_record(PyCodeObject* code) const {
    auto file_name = py::utf8_view(code->co_filename);
    if (!file_name) return std::move(file_name).error();
    if (file_name->empty()) return true;
    Result<bool> included = selection::include_frame(file_name.value(), include_, ignore_);
    // A read error or a positive include verdict is returned as it is; only an exclusion goes on
    // to the plug-in fragments, which can still claim the frame.
    if (!included || included.value()) return included;
    if (plugins_.empty()) return false;
    auto name = py::utf8_view(code->co_name);
    if (!name) return std::move(name).error();
    auto found = plugins_.find(std::string(name.value()));
    if (found == plugins_.end()) return false;
    for (const selection::SubstringFinder& fragment : found->second) {
        if (fragment.matches(file_name.value())) return true;
    }
    return false;
}

Ref IdleFilter::answer_disable_recordable() {
    disabled_recordable_.store(true, std::memory_order_release);
    return disable_;
}

Ref IdleFilter::idle_event(PyCodeObject* code) {
    // Failures inside are the filter's own (a poisoned mutex, no memory): the event is answered
    // None, which never loses anything, and the failure is reported once per filter.
    try {
        const bool hooks_off = runtime::hooks_off();
        const auto key = reinterpret_cast<std::uintptr_t>(code);
        {
            auto counts = counts_.lock();
            auto found = counts->find(key);
            if (found != counts->end()) {
                if (hooks_off) return Ref::none();
                if (found->second < UINT32_MAX) ++found->second;
                // The first event stored 0, so the k-th event sees k-1: events 1 to 64 answer
                // None, and the 65th, with a count of 64, is the first DISABLE.
                if (found->second < IDLE_ALLOWANCE) return Ref::none();
                return answer_disable_recordable();
            }
        }
        Result<bool> may_record = session_may_record(code);
        if (!may_record) return Ref::none();  // unreadable code is never switched off
        // Unrecordable code is disabled without setting the recordable flag; only recordable
        // locations oblige the next session to restart events.
        if (!may_record.value()) return disable_;
        if (hooks_off) return Ref::none();
        // The lock was dropped while session_may_record ran, so another thread may have inserted
        // this key in the meantime; the assignment below then resets its count to zero.
        auto counts = counts_.lock();
        // A full map does not grow: new recordable code is switched off at once and still flags
        // the restart.
        if (counts->size() >= COUNTED_CAP) return answer_disable_recordable();
        (*counts)[key] = 0;
        return Ref::none();
    } catch (...) {
        // The exchange makes the report happen once per filter, even when several threads fail.
        if (!failure_reported_.exchange(true)) diagnostics::report_caught_panic();
        return Ref::none();
    }
}

bool IdleFilter::same_matchers(const IdleFilter& other) const noexcept {
    if (!same_finders(include_.items(), other.include_.items())) return false;
    if (!same_finders(ignore_.items(), other.ignore_.items())) return false;
    if (plugins_.size() != other.plugins_.size()) return false;
    for (const auto& [name, fragments] : plugins_) {
        auto found = other.plugins_.find(name);
        if (found == other.plugins_.end() || !same_finders(fragments, found->second)) return false;
    }
    return true;
}

std::size_t IdleFilter::counted() { return counts_.lock()->size(); }

}  // namespace quib::monitoring
