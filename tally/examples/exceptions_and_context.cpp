// Exceptions, expected failures, skips, context, C strings and the debug
// forms of library types, and a failure on a thread of the check.
//
// run: --test-threads 1
// prints: test stats::mean_of_nothing_throws ... ok
// prints: test stats::mean_of_nothing_fails_as_expected ... ok
// prints: test stats::needs_a_network ... ignored, no network here
// prints: test stats::names_compare_by_text ... ok
// prints: test stats::each_row_is_checked ... ok
// prints: test stats::a_thread_of_the_check ... ok
// prints: test result: ok. 5 passed; 0 failed; 1 ignored
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tally/tally.h"

namespace {

// The code under test.
double mean(const std::vector<double>& values) {
  if (values.empty()) throw std::domain_error("mean of nothing");
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

TALLY_SUITE("stats") {

TALLY_TEST(mean_of_nothing_throws) {
  ASSERT_THROW(mean({}), std::domain_error);
  ASSERT_THROW_WITH(mean({}), "of nothing");  // the message contains it
  ASSERT_NO_THROW(mean({1.0}));
}

// The expected message is matched against an escaping exception's text too.
TALLY_TEST(mean_of_nothing_fails_as_expected, tally::should_fail("mean of nothing")) {
  (void)mean({});
}

TALLY_TEST(needs_a_network) { TALLY_SKIP("no network here"); }

// C strings compare by their text, in ASSERT_EQ as in ASSERT_STREQ.
TALLY_TEST(names_compare_by_text) {
  std::string name = "mean";
  const char* shown = name.c_str();
  ASSERT_EQ(shown, "mean");
  ASSERT_STREQ(shown, "mean");
}

// Each failure inside shows the row it came from ("  info: row 2"); a pair,
// a map or an optional fails with its values shown: (2, 1.5), {"a": 1}.
TALLY_TEST(each_row_is_checked) {
  const std::vector<std::pair<int, double>> rows = {{1, 1.0}, {2, 1.5}};
  for (const auto& [n, expected] : rows) {
    TALLY_INFO("row ", n);
    std::vector<double> values(static_cast<std::size_t>(n), expected);
    EXPECT_NEAR(mean(values), expected, 1e-12);
  }
  EXPECT_EQ((std::map<std::string, int>{{"a", 1}}).size(), 1u);
}

// A failure on a thread wrapped in tally::in_check fails this check alone.
TALLY_TEST(a_thread_of_the_check) {
  std::thread worker(tally::in_check([] { EXPECT_EQ(mean({2.0, 4.0}), 3.0); }));
  worker.join();
}

}  // TALLY_SUITE
