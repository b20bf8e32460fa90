#include "values/host_classes.hpp"

#include "py/compat.hpp"
#include "values/serializer_state.hpp"

namespace quib::values {

const HostClassCache::Classes* HostClassCache::find(const SerializerState& state) const noexcept {
    if (!kept_ || py::compat::dict_version(state.globals.get()) != globals_version_) return nullptr;
    if (modules_ != nullptr) {
        PyObject* modules = PyImport_GetModuleDict();  // borrowed
        if (modules != modules_ || py::compat::dict_version(modules) != modules_version_) return nullptr;
    }
    return &classes_;
}

void HostClassCache::keep(Classes classes, std::uint64_t globals_version, PyObject* modules) noexcept {
    if (!probe_) {
        probe_ = py::Ref::steal(PyDict_New());
        probe_key_ = py::Ref::steal(PyUnicode_FromString("counter"));
        if (!probe_ || !probe_key_) {
            PyErr_Clear();
            probe_ = py::Ref();
        }
    }
    if (step_ == 0) {
        // Versions come from one counter of the interpreter, moved by a fixed step per store
        // (larger from 3.12 on, where the low bits say who watches the dict): two stores with
        // nothing in between tell the step. 0 when they cannot be made: then no store is followed.
        const std::uint64_t first = counter_now();
        const std::uint64_t second = first != 0 ? counter_now() : 0;
        step_ = second != 0 ? second - first : 0;
    }
    kept_ = modules == nullptr || PyDict_CheckExact(modules);
    globals_version_ = globals_version;
    modules_ = modules;
    modules_version_ = kept_ && modules != nullptr ? py::compat::dict_version(modules) : 0;
    // Last: the classes let go may be the last references to classes the host dropped.
    classes_.swap(classes);
}

std::uint64_t HostClassCache::counter_now() noexcept {
    // A new value each time (storing the same one gives out no version); a bool held before is
    // never freed, so the store runs no code.
    if (!probe_) return 0;
    probe_flip_ = !probe_flip_;
    if (PyDict_SetItem(probe_.get(), probe_key_.get(), probe_flip_ ? Py_True : Py_False) != 0) {
        PyErr_Clear();
        return 0;
    }
    return py::compat::dict_version(probe_.get());
}

void HostClassCache::after_own_store(std::uint64_t counter, std::uint64_t after) noexcept {
    if (kept_ && counter != 0 && step_ != 0 && after - counter == step_) globals_version_ = after;
}

HostClassCache& host_class_cache() noexcept {
    static HostClassCache* const cache = new HostClassCache();  // never destroyed: it holds Python objects
    return *cache;
}

}  // namespace quib::values
