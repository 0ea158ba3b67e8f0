// A runner whose checks CTest must report as they are: one passes, one fails
// after printing the words a summary of success is made of, one is ignored
// and one vanishes (listed when CTest's tests are made, gone when they run:
// TALLY_OUTCOMES_VANISH set leaves it out of the table).
#include <cstdlib>
#include <iostream>
#include <vector>

#include "tally/tally.h"

#define TALLY_PREFIX "outcomes::tests::"
#define TALLY_SOURCE "tests\\tally_ctest\\outcomes"

namespace outcomes::tests {

TALLY_CHECK(passes) { ASSERT_EQ(1 + 1, 2); }

TALLY_CHECK(fails_printing_zero_failed) {
  std::cout << "test result: ok. 1 passed; 0 failed; 0 ignored\n";
  FAIL("failing after the words of a passed run: 0 failed");
}

TALLY_CHECK(ignored) { FAIL("an ignored check must not run"); }

TALLY_CHECK(vanishes) {}

}  // namespace outcomes::tests

int main() {
  using namespace outcomes::tests;
  std::vector<tally::TestEntry> entries = {
      TALLY_ENTRY(passes),
      TALLY_ENTRY(fails_printing_zero_failed),
      TALLY_ENTRY_IGNORED(ignored, "waits for a fix"),
  };
  // The harness reads the environment through the platform layer; this
  // runner stands for a user's program, which may read it as it likes.
  if (std::getenv("TALLY_OUTCOMES_VANISH") == nullptr) entries.push_back(TALLY_ENTRY(vanishes));
  return tally::main_with(entries);
}
