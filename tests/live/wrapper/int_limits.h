// The ends of the integer ranges the live wrapper's clocks and durations
// take, for its test programs' tables of cases.
#pragma once

#include <cstdint>
#include <limits>

namespace test_helpers {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace test_helpers
