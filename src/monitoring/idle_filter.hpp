// What the monitoring tool does between sessions, when nothing is recorded but the tool stays armed:
// each event is answered with None or sys.monitoring.DISABLE, so that the interpreter stops calling
// back for code no session would record, while code a session may record keeps its events for a
// while. The filter remembers whether it ever switched off such code: the next session must then
// re-enable every location (sys.monitoring.restart_events), or it would miss events.
//
// A monitor and the IdleMonitor that stands in for it between sessions share one filter, so that
// the monitor itself can be dropped while its decisions live on.
#pragma once

#include "py/error.hpp"
#include "py/gil_mutex.hpp"
#include "selection/filters.hpp"
#include "selection/plugins.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quib::monitoring {

// Code name to the path fragments of the plug-ins registered for it, in declaration order.
using PluginMatchers = std::unordered_map<std::string, std::vector<selection::SubstringFinder>>;

PluginMatchers plugin_matchers(const selection::PluginRegistry& registry);

class IdleFilter {
public:
    // Idle events a location that a session may record gets before it is switched off, counting the
    // first one.
    static constexpr std::uint32_t IDLE_ALLOWANCE = 64;
    // Recordable code objects counted at most; the next new one is switched off at once.
    static constexpr std::size_t COUNTED_CAP = 4096;

    IdleFilter(selection::Finders include, selection::Finders ignore, PluginMatchers plugins, py::Ref disable);
    IdleFilter(const IdleFilter&) = delete;
    IdleFilter& operator=(const IdleFilter&) = delete;

    // Whether a session with these matchers may record the code's frames (for itself or for its
    // plug-ins). Code without a file name may always be recorded.
    py::Result<bool> session_may_record(PyCodeObject* code) const;

    // The answer to one idle PY_START, PY_RESUME, PY_YIELD or PY_RETURN event: None or DISABLE (a
    // new reference). Never fails: code that cannot be judged is answered None, never switched off.
    py::Ref idle_event(PyCodeObject* code);

    // Whether a location that a session may record was switched off since the last call; clears it.
    bool take_disabled_recordable() noexcept { return disabled_recordable_.exchange(false, std::memory_order_acq_rel); }
    bool disabled_recordable() const noexcept { return disabled_recordable_.load(std::memory_order_acquire); }

    // Same include, ignore and plug-in matchers (needles compared in order).
    bool same_matchers(const IdleFilter& other) const noexcept;

    const py::Ref& disable() const noexcept { return disable_; }
    const selection::Finders& include() const noexcept { return include_; }
    const selection::Finders& ignore() const noexcept { return ignore_; }

    // The number of counted recordable code objects, for tests.
    std::size_t counted();

private:
    py::Ref answer_disable_recordable();

    selection::Finders include_;
    selection::Finders ignore_;
    PluginMatchers plugins_;
    py::Ref disable_;
    // Code address to the idle events seen for it. No strong reference is kept: a code object that
    // dies and whose address is reused only makes its successor count from where it left off,
    // which at worst switches a location off early and so asks the next session to restart events.
    py::Guarded<std::unordered_map<std::uintptr_t, std::uint32_t>> counts_{"idle filter mutex poisoned"};
    std::atomic<bool> disabled_recordable_{false};
    std::atomic<bool> failure_reported_{false};
};

}  // namespace quib::monitoring
