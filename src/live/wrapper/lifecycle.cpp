#include "vesh/live/wrapper/lifecycle.h"

#include <limits>
#include <optional>

namespace vesh::live::wrapper::lifecycle {

std::int64_t epoch_secs_clamped(platform::WallTime wall) { return wall.secs < 0 ? 0 : wall.secs; }

Instant epoch_to_instant_at(std::int64_t epoch, Instant now, std::int64_t now_epoch) {
  if (epoch >= now_epoch) return now;
  // now_epoch - epoch > 0 here; it leaves the signed range only when epoch
  // is negative and far enough below it.
  if (epoch < 0 && now_epoch > std::numeric_limits<std::int64_t>::max() + epoch) return now;
  // With epoch 940 and now_epoch 1000 this is 60, so the result lies 60 s before `now`.
  const auto back = static_cast<std::uint64_t>(now_epoch - epoch);
  std::optional<Instant> then = now.checked_sub(Duration::from_secs(back));
  // An epoch from before the monotonic clock's zero has no instant, so it becomes `now` too.
  return then ? *then : now;
}

// Drops fractions: 1.9 s before a now_epoch of 1000 gives 999. A later instant than `now` gives
// now_epoch itself.
std::int64_t instant_to_epoch_at(Instant instant, Instant now, std::int64_t now_epoch) {
  // At most about 9.2e9 seconds: the difference cannot overflow.
  const auto passed = static_cast<std::int64_t>(now.saturating_duration_since(instant).secs);
  return now_epoch - passed;
}

Instant epoch_to_instant(std::int64_t epoch) {
  Instant now = Instant::now();
  return epoch_to_instant_at(epoch, now, epoch_secs_clamped(platform::wall_now()));
}

std::int64_t instant_to_epoch(Instant instant) {
  Instant now = Instant::now();
  return instant_to_epoch_at(instant, now, epoch_secs_clamped(platform::wall_now()));
}

}  // namespace vesh::live::wrapper::lifecycle

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include <algorithm>

#include "tally/tally.h"

#define TALLY_PREFIX "live::wrapper::lifecycle::tests::"
#define TALLY_SOURCE "src\\live\\wrapper\\lifecycle"

namespace vesh::live::wrapper::lifecycle::tests {

// Whole seconds between two instants, either way round.
std::uint64_t distance_secs(Instant a, Instant b) {
  // The difference taken the wrong way round saturates to zero, so the larger one is the distance.
  return std::max(a.saturating_duration_since(b), b.saturating_duration_since(a)).secs;
}

TALLY_CHECK(epoch_roundtrip_recent) {
  Instant now = Instant::now();
  std::int64_t epoch = instant_to_epoch(now);
  Instant back = epoch_to_instant(epoch);
  // The two conversions read the clocks separately and work in whole seconds, so a small drift is
  // expected.
  std::uint64_t drift = distance_secs(now, back);
  ASSERT_MSG(drift <= 2, "epoch roundtrip drift > 2s: ", drift, "s");
}

TALLY_CHECK(epoch_to_instant_future_epoch_returns_now) {
  // This epoch falls in the year 2286, well ahead of a correctly set clock.
  Instant converted = epoch_to_instant(9999999999);
  Instant now = Instant::now();
  ASSERT_MSG(distance_secs(converted, now) <= 1, "future epoch should clamp to ~now");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(epoch_roundtrip_recent),
      TALLY_ENTRY(epoch_to_instant_future_epoch_returns_now),
  };
  return kChecks;
}

}  // namespace vesh::live::wrapper::lifecycle::tests
#endif  // VESH_WITH_CHECKS
