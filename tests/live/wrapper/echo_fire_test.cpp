// The fire decision (live::wrapper::echo_fire) at its edges: the window
// boundaries, ages from wall times and from the file system, time stamps in
// the future, a missing sentinel, and the pulse floor.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "vesh/live/wrapper/duration.h"
#include "vesh/live/wrapper/echo_fire.h"
#include "vesh/platform/platform.h"
#include "platform/probes.h"
#include "tally/tally.h"
#include "live/wrapper/int_limits.h"

#define TALLY_PREFIX "live_wrapper_echo_fire_test::"
#define TALLY_SOURCE "tests\\live\\wrapper\\echo_fire_test"

namespace {

namespace fs = std::filesystem;
using vesh::live::wrapper::Duration;
using vesh::live::wrapper::Instant;
using vesh::platform::WallTime;
namespace ef = vesh::live::wrapper::echo_fire;

using test_helpers::kI64Min;
using test_helpers::kI64Max;
using test_helpers::kU64Max;

ef::EchoFireDecision fresh(Duration remaining) { return ef::SkipSentinelFresh{remaining}; }

// Long enough for any file system's time stamps to tell two moments apart.
void pause_for_time_stamps() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

void create(const fs::path& p, std::string_view content = "") {
  REQUIRE_OK_MSG(vesh::platform::write_file(p, content), "writing the file must succeed");
}

TALLY_CHECK(decision_at_window_boundaries) {
  const Duration window = ef::ECHO_COMMUNE_WINDOW;
  const struct {
    std::optional<Duration> age;
    Duration window;
    ef::EchoFireDecision expected;
  } cases[] = {
      {Duration::from_secs(900), window, ef::Fire{}},  // equal to the window fires
      {Duration{899, 999'999'999}, window, fresh(Duration{0, 1})},
      {Duration{900, 1}, window, ef::Fire{}},
      {Duration::ZERO, window, fresh(window)},  // remaining at most the window
      {Duration::from_secs(840), window, fresh(Duration::from_secs(60))},
      {std::nullopt, window, ef::Fire{}},  // no readable time stamp fires
      {std::nullopt, Duration::ZERO, ef::Fire{}},
      {Duration::ZERO, Duration::ZERO, ef::Fire{}},
      {Duration::from_secs(1), Duration{900, 500'000'000}, fresh(Duration{899, 500'000'000})},
      {Duration::MAX_WHOLE_SECS, Duration::MAX_WHOLE_SECS, ef::Fire{}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(ef::decision_for_age(c.age, c.window), c.expected, "age ", tally::debug(c.age),
                  ", window ", vesh::live::wrapper::debug_repr(c.window));
  }
}

TALLY_CHECK(age_from_wall_times) {
  const struct {
    WallTime created, now;
    Duration age;
  } cases[] = {
      {{100, 5}, {100, 5}, Duration::ZERO},
      {{99, 999'999'999}, {100, 0}, Duration{0, 1}},
      {{100, 0}, {1000, 0}, Duration::from_secs(900)},
      {{-5, 500'000'000}, {5, 0}, Duration{9, 500'000'000}},  // across 1970
      {{kI64Min, 0}, {kI64Max, 999'999'999}, Duration{kU64Max, 999'999'999}},
      // In the future, by a nanosecond or by centuries: the largest whole-second age.
      {{100, 1}, {100, 0}, Duration::MAX_WHOLE_SECS},
      {{101, 0}, {100, 999'999'999}, Duration::MAX_WHOLE_SECS},
      {{9'999'999'999, 0}, {1'700'000'000, 0}, Duration::MAX_WHOLE_SECS},
      {{kI64Max, 0}, {kI64Min, 0}, Duration::MAX_WHOLE_SECS},
  };
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(ef::age_at(c.created, c.now), c.age, "created ", c.created.secs, ".",
                  c.created.nanos, ", now ", c.now.secs, ".", c.now.nanos);
  }
}

TALLY_CHECK(future_time_stamp_fires_for_every_window) {
  const Duration age = ef::age_at(WallTime{2'000'000'000, 0}, WallTime{1'700'000'000, 0});
  const Duration windows[] = {Duration::ZERO, Duration{0, 1}, ef::ECHO_COMMUNE_WINDOW,
                              Duration::from_secs(400'000'000), Duration::MAX_WHOLE_SECS};
  for (Duration w : windows) {
    ASSERT_EQ_MSG(ef::decision_for_age(age, w), ef::EchoFireDecision{ef::Fire{}}, "window ",
                  vesh::live::wrapper::debug_repr(w));
  }
}

TALLY_CHECK(missing_sentinel_skips_for_every_window) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path paths[] = {dir.path() / ".more-done", dir.path() / "no-dir" / ".more-done"};
  for (const fs::path& p : paths) {
    for (Duration w : {Duration::ZERO, ef::ECHO_COMMUNE_WINDOW, Duration::MAX_WHOLE_SECS}) {
      ASSERT_EQ(ef::fire_decision(p, w), ef::EchoFireDecision{ef::SkipNoSentinel{}});
      ASSERT_MSG(!ef::should_fire(p, w), "a missing sentinel must not fire");
    }
    ASSERT_EQ(ef::sentinel_age(p), std::optional<Duration>());
  }
}

TALLY_CHECK(age_is_measured_from_file_created) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path sentinel = dir.path() / ".more-done";
  create(sentinel);
  pause_for_time_stamps();
  const WallTime created =
      REQUIRE_SOME(vesh::platform::file_created(sentinel), "the sentinel must have a time stamp");
  if (std::optional<WallTime> birth = vesh::platform::file_birth_time(sentinel)) {
    ASSERT_MSG(*birth == created, "the creation time is the birth time where one is recorded");
  }
  const Duration age = REQUIRE_SOME(ef::sentinel_age(sentinel), "the sentinel must have an age");
  const Duration upper = ef::age_at(created, vesh::platform::wall_now());
  ASSERT_MSG(age >= Duration::from_millis(20) && age <= upper,
             "age must run from the creation time, got ", vesh::live::wrapper::debug_repr(age));
  // A window just past the age is fresh; the age itself as window fires.
  ASSERT_EQ(ef::fire_decision(sentinel, Duration::from_secs(3600)).index(), std::size_t{2});
  ASSERT_EQ(ef::fire_decision(sentinel, age), ef::EchoFireDecision{ef::Fire{}});
}

// Where the file system records birth times, writing into the sentinel again
// leaves its age running; elsewhere the modification time stands in and the
// rewrite restarts it. Both ways, deleting and recreating restarts it.
TALLY_CHECK(rewrite_keeps_age_where_birth_time_is_known) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path sentinel = dir.path() / ".more-done";
  create(sentinel);
  const WallTime first = REQUIRE_SOME(vesh::platform::file_created(sentinel), "time stamp before");
  pause_for_time_stamps();
  create(sentinel, "rewritten");
  const WallTime after = REQUIRE_SOME(vesh::platform::file_created(sentinel), "time stamp after");
  if (vesh::platform::file_birth_time(sentinel)) {
    ASSERT_MSG(after == first, "a rewrite must not move the birth time");
    const Duration age = REQUIRE_SOME(ef::sentinel_age(sentinel), "age after the rewrite");
    ASSERT_MSG(age >= Duration::from_millis(20), "the age must run from the first creation, got ",
               vesh::live::wrapper::debug_repr(age));
  } else {
    ASSERT_MSG(after > first, "without a birth time the rewrite restarts the age");
  }
}

// Ages read at two moments differ by however long the machine took between
// them, and the file system's clock ticks more coarsely than the wall clock:
// so the new age is compared with the old file's age at a moment after it
// was read, never with an age read earlier.
TALLY_CHECK(delete_and_recreate_restarts_age) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path sentinel = dir.path() / ".more-done";
  create(sentinel);
  const WallTime first = REQUIRE_SOME(vesh::platform::file_created(sentinel), "time stamp before");
  pause_for_time_stamps();
  REQUIRE_OK_MSG(vesh::platform::remove_file(sentinel), "deleting the sentinel must succeed");
  create(sentinel);
  const WallTime second = REQUIRE_SOME(vesh::platform::file_created(sentinel), "time stamp after");
  const Duration new_age = REQUIRE_SOME(ef::sentinel_age(sentinel), "age after");
  const Duration old_file_age = ef::age_at(first, vesh::platform::wall_now());
  ASSERT_MSG(second > first, "the new file must have a later creation time");
  ASSERT_MSG(new_age < old_file_age, "the age must restart: the new file ",
             vesh::live::wrapper::debug_repr(new_age), ", the old one by then ",
             vesh::live::wrapper::debug_repr(old_file_age));
}

TALLY_CHECK(clamp_short_pulse_boundaries) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 60}, {1, 60}, {59, 60}, {60, 60}, {61, 61}, {899, 899}, {kU64Max, kU64Max},
  };
  for (auto [in, out] : cases) ASSERT_EQ_MSG(ef::clamp_short_pulse(in), out, "pulse ", in);
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(age_from_wall_times),
    TALLY_ENTRY(age_is_measured_from_file_created),
    TALLY_ENTRY(clamp_short_pulse_boundaries),
    TALLY_ENTRY(decision_at_window_boundaries),
    TALLY_ENTRY(delete_and_recreate_restarts_age),
    TALLY_ENTRY(future_time_stamp_fires_for_every_window),
    TALLY_ENTRY(missing_sentinel_skips_for_every_window),
    TALLY_ENTRY(rewrite_keeps_age_where_birth_time_is_known),
};

}  // namespace

int main() { return tally::main_with(kTests); }
