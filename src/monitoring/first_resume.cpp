/*
 * Decides whether an instruction offset lies in a code object's prefix by scanning co_code as
 * two-byte units. The RESUME and RETURN_GENERATOR opcode numbers come from the opcode module and
 * are cached in atomics for the process.
 */
#include "monitoring/first_resume.hpp"

#include "py/attributes.hpp"
#include "py/conversions.hpp"

#include <atomic>

namespace quib::monitoring {

using py::PyError;
using py::Ref;
using py::Result;

namespace {

py::InternedName CO_CODE{"co_code"};

// The opcode number with KNOWN set once it has been read; 0 until then.
std::atomic<std::uint16_t> RESUME_OPCODE{0};
std::atomic<std::uint16_t> RETURN_GENERATOR_OPCODE{0};
// Sits above the byte range, so a cached opcode of 0 still reads as known, while a plain 0 means
// not read yet.
constexpr std::uint16_t KNOWN = 0x100;

// Missing names raise KeyError and numbers above 255 raise OverflowError, since co_code stores
// each opcode in one byte.
Result<std::uint8_t> opcode_number(PyObject* opmap, const char* name) {
    PyObject* number = PyDict_GetItemString(opmap, name);  // borrowed
    if (number == nullptr) return PyError::format(PyExc_KeyError, "opcode %s is unknown to this interpreter", name);
    Result<std::uint64_t> value = py::to_u64(number);
    if (!value) return std::move(value).error();
    if (value.value() > 255) return PyError::format(PyExc_OverflowError, "opcode %s does not fit a byte", name);
    return static_cast<std::uint8_t>(value.value());
}

}  // namespace

Result<PrefixEndOpcodes> prefix_end_opcodes() {
    std::uint16_t resume = RESUME_OPCODE.load(std::memory_order_acquire);
    std::uint16_t generator = RETURN_GENERATOR_OPCODE.load(std::memory_order_acquire);
    // Both must be cached; otherwise the module is read again. Two threads may both read it, and
    // each stores what it read.
    if ((resume & KNOWN) != 0 && (generator & KNOWN) != 0) {
        return PrefixEndOpcodes{static_cast<std::uint8_t>(resume), static_cast<std::uint8_t>(generator)};
    }
    Ref opcode = Ref::steal(PyImport_ImportModule("opcode"));
    if (!opcode) return PyError::fetch();
    Ref opmap = Ref::steal(PyObject_GetAttrString(opcode.get(), "opmap"));
    if (!opmap) return PyError::fetch();
    if (!PyDict_Check(opmap.get())) return py::conversion_error(opmap.get(), "PyDict");
    Result<std::uint8_t> resume_number = opcode_number(opmap.get(), "RESUME");
    if (!resume_number) return std::move(resume_number).error();
    Result<std::uint8_t> generator_number = opcode_number(opmap.get(), "RETURN_GENERATOR");
    if (!generator_number) return std::move(generator_number).error();
    // Stored only after both numbers were read, so a failure leaves the cache as it was and the
    // next call retries.
    RESUME_OPCODE.store(KNOWN | resume_number.value(), std::memory_order_release);
    RETURN_GENERATOR_OPCODE.store(KNOWN | generator_number.value(), std::memory_order_release);
    return PrefixEndOpcodes{resume_number.value(), generator_number.value()};
}

// Offsets are in bytes and each unit is two bytes, so offset 6 is unit 3. Example with units [X,
// RESUME 0, Y]: target 0 returns true at X, while target 2 reaches RESUME 0 first and returns
// false. A RESUME with argument 4 is passed over, and RETURN_GENERATOR before the target ends the
// scan with false.
bool before_first_resume(PyObject* code, std::uint64_t instruction_offset) {
    Result<Ref> bytes = py::attribute(code, CO_CODE);
    if (!bytes || !PyBytes_Check(bytes->get())) return false;
    Result<PrefixEndOpcodes> opcodes = prefix_end_opcodes();
    if (!opcodes) return false;
    const auto* instructions = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes->get()));
    const std::uint64_t count = static_cast<std::uint64_t>(PyBytes_GET_SIZE(bytes->get())) / 2;
    const std::uint64_t target = instruction_offset / 2;
    if (target >= count) return false;
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::uint8_t opcode = instructions[2 * index];
        const std::uint8_t argument = instructions[2 * index + 1];
        if (opcode == opcodes->return_generator) return false;
        if (opcode == opcodes->resume) {
            if (index == target) return argument == 4;
            if (argument != 4) return false;
            continue;
        }
        if (index == target) return true;
    }
    return true;
}

}  // namespace quib::monitoring
