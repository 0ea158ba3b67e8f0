// The live wrapper's durations (live::wrapper::Duration) at their edges: debug
// forms, saturating subtraction and order.
#include <cstdint>

#include "vesh/live/wrapper/duration.h"
#include "tally/tally.h"

// Runs tables of hand-made durations through debug_repr and saturating_sub and compares each
// result with an exact expectation, then pins operator< with two direct assertions. The cases
// share no state, so their order does not matter.
#define TALLY_PREFIX "live_wrapper_duration_test::"
#define TALLY_SOURCE "tests\\live\\wrapper\\duration_test"

namespace {

using vesh::live::wrapper::Duration;

// The text takes the largest unit that leaves a nonzero whole part, and the fraction drops its
// trailing zeros: 1'500'000 ns is 1.5ms, and 999'812'000 ns after 899 s shows as .999812.
TALLY_CHECK(duration_debug_forms) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration::ZERO, "0ns"},
      {Duration::from_secs(900), "900s"},
      {Duration{899, 999'812'000}, "899.999812s"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_nanos(1'500'000), "1.5ms"},
      {Duration::from_nanos(1'000), "1\u00b5s"},
      {Duration::from_nanos(250), "250ns"},
      {Duration::MAX_WHOLE_SECS, "18446744073709551615s"},
  };
  for (const auto& c : cases) ASSERT_EQ(vesh::live::wrapper::debug_repr(c.d), std::string(c.text));
}

TALLY_CHECK(duration_saturating_sub_and_order) {
  const struct {
    // Where b has more nanoseconds, a second is borrowed: 5 s 100 ns less 2 s 200 ns leaves 2 s
    // and 1'000'000'100 - 200 = 999'999'900 ns.
    Duration a, b, difference;
  } cases[] = {
      {Duration::from_secs(900), Duration::from_secs(900), Duration::ZERO},
      {Duration::from_secs(900), Duration{899, 999'999'999}, Duration{0, 1}},
      {Duration::from_secs(900), Duration{0, 1}, Duration{899, 999'999'999}},
      {Duration{5, 100}, Duration{2, 200}, Duration{2, 999'999'900}},
      {Duration::from_secs(1), Duration::from_secs(2), Duration::ZERO},
      {Duration{1, 0}, Duration{1, 1}, Duration::ZERO},
      {Duration::MAX_WHOLE_SECS, Duration::ZERO, Duration::MAX_WHOLE_SECS},
  };
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(c.a.saturating_sub(c.b), c.difference, vesh::live::wrapper::debug_repr(c.a),
                  " - ", vesh::live::wrapper::debug_repr(c.b));
  }
  // The inner parentheses keep the comma in Duration{1, 1} from splitting the macro's arguments.
  ASSERT_MSG((Duration::from_secs(1) < Duration{1, 1}), "one nanosecond must order");
  ASSERT_MSG((Duration{0, 999'999'999} < Duration::from_secs(1)), "seconds outrank nanoseconds");
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(duration_debug_forms),
    TALLY_ENTRY(duration_saturating_sub_and_order),
};

}  // namespace

int main() { return tally::main_with(kTests); }
