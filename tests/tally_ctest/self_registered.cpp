// A program of self-registered checks with no main of its own (it links
// tally::tally_main), whose CTest tests must come out as they are: each case
// of a table a test of its own, a check that skips itself when it runs
// shown as skipped, a failed check that printed the words of a skip as
// failed, a fixture's check as passed.
#include <iostream>

#include "tally/tally.h"

namespace {

struct Counter {
  void set_up() { count = 2; }
  int count = 0;
};

struct Case {
  const char* name;
  int value;
};
const Case kCases[] = {{"one", 1}, {"two", 2}};

}  // namespace

TALLY_SUITE("self") {

TALLY_TEST(passes) { ASSERT_EQ(1 + 1, 2); }

TALLY_TEST_CASES(cases, kCases) { ASSERT_GT(param.value, 0); }

TALLY_TEST(skips_at_run_time) { TALLY_SKIP("nothing to check on this machine"); }

TALLY_TEST(fails_printing_a_skip_summary) {
  std::cout << "\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; "
               "finished in 0.00s\n\n";
  FAIL("failing after the words of a skipped check");
}

TALLY_TEST_F(Counter, fixture) { ASSERT_EQ(count, 2); }

}  // TALLY_SUITE
