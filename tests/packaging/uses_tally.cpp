// A runner on tally::tally alone, with no language level set by its project:
// the target must bring C++20.
#include "tally/tally.h"

static_assert(__cplusplus >= 202002L, "tally::tally must carry C++20");

#define TALLY_PREFIX "uses_tally::"
#define TALLY_SOURCE "uses_tally"

namespace {

TALLY_CHECK(adds) { ASSERT_EQ(1 + 1, 2); }

constexpr tally::TestEntry kTests[] = {TALLY_ENTRY(adds)};

}  // namespace

int main() { return tally::main_with(kTests); }
