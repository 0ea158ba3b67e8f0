// The table of registered checks: every module's checks, in ascending byte
// order of their full names, built once and never changed.
#pragma once

#include <cstddef>
#include <span>

#include "tally/tally.h"

namespace vesh {

// The number of checks the registry holds.
inline constexpr std::size_t kRegisteredChecks = 84;

std::span<const tally::TestEntry* const> registry();

}  // namespace vesh
