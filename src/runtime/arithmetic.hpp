// Sums of sizes and counts that must not wrap: budgets, byte totals and counters stop at the
// largest value instead, which every caller reads as "too much".
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quib::runtime {

// Sizes and 64-bit counts are one type here, so one function serves both.
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "size_t is a 64-bit unsigned integer on supported hosts");

inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

}  // namespace quib::runtime
