// Epoch conversion (live::wrapper::lifecycle) at the ends of both clocks.
#include <cstdint>
#include <utility>

#include "vesh/live/wrapper/duration.h"
#include "vesh/live/wrapper/lifecycle.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"
#include "live/wrapper/int_limits.h"

// Checks the conversions between epoch seconds and monotonic instants mostly against fixed
// readings of both clocks, so that the expected values can be written out exactly. One check reads
// the real clock instead and can only bracket its answer. No check leaves state for another.
#define TALLY_PREFIX "live_wrapper_lifecycle_test::"
#define TALLY_SOURCE "tests\\live\\wrapper\\lifecycle_test"

namespace {

using vesh::live::wrapper::Instant;
using vesh::platform::WallTime;
namespace lc = vesh::live::wrapper::lifecycle;

using test_helpers::kI64Min;
using test_helpers::kI64Max;

// The result is now less the seconds from epoch to now_epoch, or now itself when that would lie in
// the future or before the origin. With now at 5000 s, n - 5000 lands exactly on 0 ns, while n -
// 5001 falls back to now.
TALLY_CHECK(epoch_to_instant_at_clock_limits) {
  // 5000 s after the monotonic clock's origin, at wall-clock second N.
  const Instant now = Instant::from_clock_ns(5'000'000'000'000);
  const std::int64_t n = 1'700'000'000;
  const struct {
    // The extreme pairs strain the arithmetic: n - kI64Min does not fit in a signed 64-bit
    // integer, while 0 - (kI64Min + 1) just fits but would overflow once scaled to nanoseconds.
    // kI64Max - 10 against kI64Max still converts, since only the difference counts.
    std::int64_t epoch, now_epoch;
    std::int64_t expected_ns;
  } cases[] = {
      {n, n, now.clock_ns()},                     // the present second
      {n + 1, n, now.clock_ns()},                 // the future never lies after now
      {9'999'999'999, n, now.clock_ns()},
      {kI64Max, n, now.clock_ns()},
      {n - 10, n, now.clock_ns() - 10'000'000'000},
      {n - 5000, n, 0},                           // the origin itself
      {n - 5001, n, now.clock_ns()},              // before the origin
      {0, n, now.clock_ns()},
      {-1, n, now.clock_ns()},
      {kI64Min, n, now.clock_ns()},               // beyond the signed range
      {kI64Min, kI64Max, now.clock_ns()},
      {kI64Min + 1, 0, now.clock_ns()},
      {kI64Max - 10, kI64Max, now.clock_ns() - 10'000'000'000},
      {-10, 0, now.clock_ns() - 10'000'000'000},  // a wall clock at 1970
  };
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(lc::epoch_to_instant_at(c.epoch, now, c.now_epoch).clock_ns(), c.expected_ns,
                  "epoch ", c.epoch, " at ", c.now_epoch);
  }
}

// The elapsed time is cut to whole seconds before it is taken from n, so instant 0, which lies
// 5000.5 s back, gives n - 5000.
TALLY_CHECK(instant_to_epoch_at_drops_fractions) {
  const Instant now = Instant::from_clock_ns(5'000'500'000'000);  // 5000.5 s
  const std::int64_t n = 1'700'000'000;
  const struct {
    std::int64_t instant_ns;
    std::int64_t expected;
  } cases[] = {
      {now.clock_ns(), n},
      {now.clock_ns() - 10'900'000'000, n - 10},  // 10.9 s back: 10 whole seconds
      {now.clock_ns() + 3'000'000'000, n},        // in the future: no time has passed
      {0, n - 5000},
      {kI64Max, n},
  };
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(lc::instant_to_epoch_at(Instant::from_clock_ns(c.instant_ns), now, n), c.expected,
                  "instant ", c.instant_ns);
  }
}

TALLY_CHECK(wall_clock_before_1970_counts_as_zero) {
  // The nanoseconds count forward from secs, so {-1, 999'999'999} is one nanosecond before 1970
  // and still gives 0.
  const std::pair<WallTime, std::int64_t> cases[] = {
      {{-100, 0}, 0}, {{-1, 999'999'999}, 0}, {{0, 5}, 0}, {{1'700'000'000, 999'999'999}, 1'700'000'000},
  };
  for (const auto& [wall, secs] : cases) ASSERT_EQ_MSG(lc::epoch_secs_clamped(wall), secs, "wall ", wall.secs);
}

TALLY_CHECK(epoch_far_in_the_past_gives_now) {
  const std::int64_t epochs[] = {kI64Min, -1'000'000'000'000, 0, 1};
  for (std::int64_t e : epochs) {
    // The clock moves between calls, so two readings bracket the result. Epochs 0 and 1 count on
    // the monotonic clock having run for less time than has passed since 1970.
    const Instant before = Instant::now();
    const Instant got = lc::epoch_to_instant(e);
    const Instant after = Instant::now();
    ASSERT_MSG(before <= got && got <= after, "epoch ", e, " must give now, got ",
               vesh::live::wrapper::debug_repr(got));
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(epoch_far_in_the_past_gives_now),
    TALLY_ENTRY(epoch_to_instant_at_clock_limits),
    TALLY_ENTRY(instant_to_epoch_at_drops_fractions),
    TALLY_ENTRY(wall_clock_before_1970_counts_as_zero),
};

}  // namespace

int main() { return tally::main_with(kTests); }
