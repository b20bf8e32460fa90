#include "py/gil_mutex.hpp"

#include <cxxabi.h>

namespace quib::py {

namespace {

// The C++ runtime's per-thread exception globals as the Itanium C++ ABI lays them out: the stack
// of caught exceptions, then the count of exceptions thrown and not yet caught, which is what
// std::uncaught_exceptions() returns. Their address is fixed for the thread's life.
struct ExceptionGlobals {
    void* caught;
    unsigned int uncaught;
};

constinit thread_local ExceptionGlobals* EXCEPTION_GLOBALS = nullptr;

}  // namespace

int uncaught_exceptions() noexcept {
    ExceptionGlobals* globals = EXCEPTION_GLOBALS;
    if (globals == nullptr) {
        globals = reinterpret_cast<ExceptionGlobals*>(abi::__cxa_get_globals());
        EXCEPTION_GLOBALS = globals;
    }
    return static_cast<int>(globals->uncaught);
}

}  // namespace quib::py
