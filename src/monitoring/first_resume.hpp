// Whether an instruction lies in a code object's prefix, before its first real RESUME: an
// exception raised there (building a generator, copying free variables, argument checks) unwinds a
// frame that never started to run its body. The unwind callback uses it to skip such exits when
// the stack is short, since their frame's start was never seen.
#pragma once

#include "py/error.hpp"

#include <cstdint>
#include <optional>

namespace quib::monitoring {

struct PrefixEndOpcodes {
    std::uint8_t resume;
    std::uint8_t return_generator;
};

// The opcodes of RESUME and RETURN_GENERATOR on this interpreter, read once per process from the
// opcode module; a failure is returned and the next call tries again.
py::Result<PrefixEndOpcodes> prefix_end_opcodes();

// False whenever the answer cannot be worked out (no co_code, no opcodes, offset out of range).
bool before_first_resume(PyObject* code, std::uint64_t instruction_offset);

}  // namespace quib::monitoring
