#include "vesh/live/wrapper/echo_fire.h"

namespace vesh::live::wrapper::echo_fire {

std::string debug_repr(const EchoFireDecision& d) {
  if (std::holds_alternative<Fire>(d)) return "Fire";
  if (std::holds_alternative<SkipNoSentinel>(d)) return "SkipNoSentinel";
  // Reached only after the other two alternatives are ruled out. std::get throws on a mismatch, so
  // a further alternative would need its own test above this line.
  return "SkipSentinelFresh { remaining: " + live::wrapper::debug_repr(std::get<SkipSentinelFresh>(d).remaining) +
         " }";
}

Duration age_at(platform::WallTime created, platform::WallTime now) {
  // A creation time ahead of the clock, as after the clock was set back, counts as a huge age. The
  // sentinel then reads as stale instead of staying fresh until the clock catches up.
  if (created > now) return Duration::MAX_WHOLE_SECS;
  // now >= created, so the true difference of the seconds lies in
  // [0, 2^64 - 1] and unsigned wrap-around gives it exactly.
  std::uint64_t secs = static_cast<std::uint64_t>(now.secs) - static_cast<std::uint64_t>(created.secs);
  std::uint32_t nanos = now.nanos;
  if (nanos < created.nanos) {
    secs -= 1;  // secs > 0 here: equal seconds with fewer nanoseconds is `created > now`
    // Borrows one second: from 10 s 900,000,000 ns to 12 s 100,000,000 ns, the seconds drop from 2
    // to 1 and the nanoseconds become 1,100,000,000 - 900,000,000, giving 1.2 s. The sum stays
    // below 2,000,000,000, which fits 32 bits.
    nanos += Duration::kNanosPerSec;
  }
  return Duration{secs, nanos - created.nanos};
}

// Age runs from the file's creation, not its last change, and is measured on the wall clock
// because file times are. The result is empty when no creation time can be had.
std::optional<Duration> sentinel_age(const fs::path& sentinel) {
  std::optional<platform::WallTime> created = platform::file_created(sentinel);
  if (!created) return std::nullopt;
  return age_at(*created, platform::wall_now());
}

EchoFireDecision decision_for_age(std::optional<Duration> age, Duration window) {
  // An unknown age counts as stale, so an unreadable creation time cannot block firing for good.
  // The window's end is inclusive: with 900 s, an age of 900 s fires and one of 899 s skips with 1
  // s remaining. A zero window therefore fires at any age.
  if (!age || *age >= window) return Fire{};
  return SkipSentinelFresh{window.saturating_sub(*age)};
}

EchoFireDecision fire_decision(const fs::path& sentinel, Duration window) {
  // Must come before the age is asked for: decision_for_age turns a missing age into Fire, so
  // without this test an absent sentinel could fire instead of being skipped.
  if (!platform::exists(sentinel)) return SkipNoSentinel{};
  return decision_for_age(sentinel_age(sentinel), window);
}

// Both kinds of skip become false here; a caller that needs the reason or the remaining time must
// use fire_decision.
bool should_fire(const fs::path& sentinel, Duration window) {
  return std::holds_alternative<Fire>(fire_decision(sentinel, window));
}

}  // namespace vesh::live::wrapper::echo_fire

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "live::wrapper::echo_fire::tests::"
#define TALLY_SOURCE "src\\live\\wrapper\\echo_fire"

namespace vesh::live::wrapper::echo_fire::tests {

// The sentinel's path in a check's scratch directory.
fs::path sentinel_in(const platform::TempDir& dir) { return dir.path() / ".more-done"; }

// An empty file is enough, since the decision looks at existence and creation time and not at
// content.
void create(const fs::path& sentinel) {
  REQUIRE_OK_MSG(platform::write_file(sentinel, ""), "creating the sentinel must succeed");
}

// Tests both sides of the floor: 59 is raised to 60, while 60 and 61 come back unchanged.
TALLY_CHECK(clamp_short_pulse_floor_is_60) {
  ASSERT_EQ(clamp_short_pulse(0), std::uint64_t{60});
  ASSERT_EQ(clamp_short_pulse(30), std::uint64_t{60});
  ASSERT_EQ(clamp_short_pulse(59), std::uint64_t{60});
  ASSERT_EQ(clamp_short_pulse(60), std::uint64_t{60});
  ASSERT_EQ(clamp_short_pulse(61), std::uint64_t{61});
  ASSERT_EQ(clamp_short_pulse(500), std::uint64_t{500});
}

TALLY_CHECK(decision_fire_on_zero_window) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  create(sentinel);
  ASSERT_EQ(fire_decision(sentinel, Duration::ZERO), EchoFireDecision{Fire{}});
}

// Takes the stale path without sleeping, since any age reaches a window of zero.
TALLY_CHECK(decision_fire_when_sentinel_stale_via_zero_window) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  create(sentinel);
  ASSERT_EQ(fire_decision(sentinel, Duration::ZERO), EchoFireDecision{Fire{}});
}

TALLY_CHECK(decision_skip_no_sentinel_when_absent) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  ASSERT_EQ(fire_decision(sentinel, Duration::from_secs(900)), EchoFireDecision{SkipNoSentinel{}});
}

TALLY_CHECK(decision_skip_sentinel_fresh_when_sentinel_just_written) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  create(sentinel);
  EchoFireDecision d = fire_decision(sentinel, Duration::from_secs(900));
  if (const auto* fresh = std::get_if<SkipSentinelFresh>(&d)) {
    // Only bounds can be asserted, because an unknown moment passes between creating the file and
    // reading the clock. An age of exactly zero leaves the whole window, hence the inclusive upper
    // bound.
    ASSERT_MSG(fresh->remaining > Duration::ZERO, "remaining must be > 0");
    ASSERT_MSG(fresh->remaining <= Duration::from_secs(900), "remaining must be <= window");
  } else {
    FAIL("expected SkipSentinelFresh, got ", debug_repr(d));
  }
}

TALLY_CHECK(echo_commune_window_constant_is_15_min) {
  ASSERT_EQ(ECHO_COMMUNE_WINDOW, Duration::from_secs(15 * 60));
}

TALLY_CHECK(fire_when_sentinel_stale_via_zero_window) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  create(sentinel);
  ASSERT_MSG(should_fire(sentinel, Duration::ZERO),
             "assertion failed: should_fire(&sentinel, Duration::ZERO)");
}

TALLY_CHECK(lifecycle_delete_then_recreate_resets_age) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  create(sentinel);
  ASSERT_MSG(should_fire(sentinel, Duration::ZERO), "ZERO window should fire when sentinel present");
  REQUIRE_OK_MSG(platform::remove_file(sentinel), "deleting the sentinel must succeed");
  // A zero window fires for a sentinel that is present, so a refusal here can come only from its
  // absence.
  ASSERT_MSG(!should_fire(sentinel, Duration::ZERO), "sentinel absent \u2192 !Fire regardless of window");
  create(sentinel);
  // The recreated file is judged twice: a window of 900 s finds it fresh and a zero window finds
  // it stale, so the window alone makes the difference.
  ASSERT_MSG(!should_fire(sentinel, Duration::from_secs(900)),
             "fresh sentinel within 15-min window should not fire");
  ASSERT_MSG(should_fire(sentinel, Duration::ZERO), "ZERO window always fires when sentinel present");
}

TALLY_CHECK(missing_sentinel_returns_skip_no_sentinel) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  ASSERT_EQ(fire_decision(sentinel, Duration::from_secs(900)), EchoFireDecision{SkipNoSentinel{}});
}

TALLY_CHECK(no_fire_when_sentinel_absent) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  ASSERT_MSG(!should_fire(sentinel, Duration::from_secs(900)),
             "assertion failed: !should_fire(&sentinel, Duration::from_secs(900))");
}

TALLY_CHECK(no_fire_when_sentinel_fresh) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  create(sentinel);
  ASSERT_MSG(!should_fire(sentinel, Duration::from_secs(900)),
             "assertion failed: !should_fire(&sentinel, Duration::from_secs(900))");
}

// Needs a scratch directory on a file system that reports creation times; elsewhere the age is
// empty and the check fails. The 5 s limit leaves room for a slow machine.
TALLY_CHECK(sentinel_age_uses_creation_time_on_supported_fs) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path sentinel = sentinel_in(dir);
  create(sentinel);
  Duration age = REQUIRE_SOME(sentinel_age(sentinel), "sentinel_age returned None");
  ASSERT_MSG(age < Duration::from_secs(5), "sentinel just written, age should be < 5s, got ",
             live::wrapper::debug_repr(age));
}

std::span<const tally::TestEntry> checks() {
  // Static because the returned span only points at the array, which must outlive the call.
  // Entries stand in name order.
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(clamp_short_pulse_floor_is_60),
      TALLY_ENTRY(decision_fire_on_zero_window),
      TALLY_ENTRY(decision_fire_when_sentinel_stale_via_zero_window),
      TALLY_ENTRY(decision_skip_no_sentinel_when_absent),
      TALLY_ENTRY(decision_skip_sentinel_fresh_when_sentinel_just_written),
      TALLY_ENTRY(echo_commune_window_constant_is_15_min),
      TALLY_ENTRY(fire_when_sentinel_stale_via_zero_window),
      TALLY_ENTRY(lifecycle_delete_then_recreate_resets_age),
      TALLY_ENTRY(missing_sentinel_returns_skip_no_sentinel),
      TALLY_ENTRY(no_fire_when_sentinel_absent),
      TALLY_ENTRY(no_fire_when_sentinel_fresh),
      TALLY_ENTRY(sentinel_age_uses_creation_time_on_supported_fs),
  };
  return kChecks;
}

}  // namespace vesh::live::wrapper::echo_fire::tests
#endif  // VESH_WITH_CHECKS
