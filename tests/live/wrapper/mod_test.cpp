// The live wrapper's pulse override (live::wrapper) at its edges.
#include <cstdint>

#include "vesh/live/wrapper/mod.h"
#include "tally/tally.h"
#include "live/wrapper/int_limits.h"

// Checks how an override is computed from a window and the time elapsed in it, and how a wrapper
// then uses one up when it picks its next period.
#define TALLY_PREFIX "live_wrapper_mod_test::"
#define TALLY_SOURCE "tests\\live\\wrapper\\mod_test"

namespace {

using test_helpers::kU64Max;

// The override is what remains of the window, but at least 60: 900 - 839 = 61 stays, 900 - 841 =
// 59 is raised. Elapsed time past the window must not wrap the unsigned subtraction.
TALLY_CHECK(pulse_override_boundaries) {
  const struct {
    std::uint64_t window, elapsed, override_secs;
  } cases[] = {
      {900, 0, 900},  {900, 839, 61}, {900, 840, 60},   {900, 841, 60},
      {900, 899, 60}, {900, 900, 60}, {900, 5000, 60},  // past the window: the floor
      {60, 0, 60},    {0, 0, 60},     {kU64Max, 0, kU64Max},
  };
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(vesh::live::wrapper::pulse_override_for(c.window, c.elapsed), c.override_secs,
                  "window ", c.window, ", elapsed ", c.elapsed);
  }
}

// The steps share one wrapper and depend on their order, since each call clears the override it
// returns.
TALLY_CHECK(select_pulse_period_takes_each_override_once) {
  vesh::live::wrapper::LiveWrapper w;
  w.pulse_period_secs = 1200;
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{1200});
  w.pulse_override = 0;  // an override of zero is still an override
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{0});
  w.pulse_override = 300;
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{300});
  // The 300 was used up by the call before, so the regular period is back.
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{1200});
  ASSERT_EQ(w.pulse_period_secs, std::uint64_t{1200});
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(pulse_override_boundaries),
    TALLY_ENTRY(select_pulse_period_takes_each_override_once),
};

}  // namespace

int main() { return tally::main_with(kTests); }
