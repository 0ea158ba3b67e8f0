// Reports that CI tools read: --format junit (or json) with no gate, each
// failure with its first line as its message and its whole text inside, a
// skip with its reason, the suite named after the program, a time per case.
// After a crash the report is still whole: the finished checks and the
// crashed one as an error.
//
// run: --format junit --test-threads 1
// prints: <testsuite name="reports" tests="3" failures="1" errors="0" skipped="1"
// prints: <failure message="assertion `left == right` failed" type="assert">
// prints: <skipped message="no printer attached"/>
// schema: junit
// status: 101
#include <string>

#include "tally/tally.h"

TALLY_SUITE("report") {

TALLY_TEST(title_is_upper_case) { ASSERT_EQ(std::string("TITLE"), "TITLE"); }

TALLY_TEST(page_count) {
  int pages = 3;
  TALLY_INFO("pages counted: ", pages);
  ASSERT_EQ(pages, 4);
}

TALLY_TEST(prints_a_copy) { TALLY_SKIP("no printer attached"); }

}  // TALLY_SUITE
