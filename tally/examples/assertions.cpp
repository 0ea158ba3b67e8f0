// The assertion forms beside code that has an ASSERT of its own: with
// TALLY_NO_SHORT_MACRO_NAMES defined, tally.h defines only its TALLY_ names,
// so this file's ASSERT (a library's, say) stays as it is. Built in this
// repository as tally_assertions_example and run by CTest; every check
// passes and one is ignored.
//
// run: --test-threads 1
// prints: test example::assertions::tests::needs_a_network ... ignored, needs a network
// prints: test result: ok. 4 passed; 0 failed; 1 ignored
#define TALLY_NO_SHORT_MACRO_NAMES
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tally/tally.h"

// A library's own assertion, which the harness must leave alone.
#define ASSERT(cond) static_cast<void>(cond)

#define TALLY_PREFIX "example::assertions::tests::"
#define TALLY_SOURCE "examples\\assertions"

namespace example {

// The code under test: the mean of some numbers, and the index of the
// largest.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

std::size_t index_of_largest(const std::vector<int>& values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] > values[best]) best = i;
  }
  return best;
}

}  // namespace example

namespace example::assertions::tests {

// Expectations: a failed one is reported and the check goes on; the check
// fails at its end if any failed.
TALLY_CHECK(expectations_go_on) {
  std::vector<int> values{3, 9, 4};
  TALLY_EXPECT_EQ(index_of_largest(values), 1);  // a size_t beside an int: by value
  TALLY_EXPECT_LT(values[0], values[1]);
  TALLY_EXPECT(!values.empty());
  ASSERT(false);  // the library's ASSERT, not tally's
}

// Ordering comparisons, fatal, with and without a message.
TALLY_CHECK(ordering) {
  std::vector<int> values{3, 9, 4};
  TALLY_ASSERT_GE(values.size(), 3);
  TALLY_ASSERT_LE_MSG(index_of_largest(values), values.size() - 1, "an index of ", values.size());
  TALLY_ASSERT_GT(-1, -2);
  TALLY_ASSERT_NE(values.front(), values.back());
}

// Floating-point values within a tolerance; an exact comparison that failed
// would show 0.30000000000000004 beside 0.3.
TALLY_CHECK(floating_point) {
  TALLY_ASSERT_NEAR(mean({0.1, 0.2}), 0.15, 1e-12);
  TALLY_EXPECT_NEAR(std::sqrt(2.0) * std::sqrt(2.0), 2.0, 1e-12);
}

// A check may give a status (0 passes) and is declared as any other.
TALLY_CHECK(gives_a_status) { return index_of_largest({1, 2}) == 1 ? 0 : 1; }

TALLY_CHECK(needs_a_network) { TALLY_FAIL("does not run: it is ignored"); }

}  // namespace example::assertions::tests

int main() {
  using namespace example::assertions::tests;
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(expectations_go_on),
      TALLY_ENTRY(floating_point),
      TALLY_ENTRY(gives_a_status),
      TALLY_ENTRY_IGNORED(needs_a_network, "needs a network"),
      TALLY_ENTRY(ordering),
  };
  return tally::main_with(entries);
}
