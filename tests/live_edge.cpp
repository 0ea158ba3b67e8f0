// Edge cases of the live wrapper's modules beyond the registered checks: the
// fire decision at its boundaries, time stamps in the future, the pulse
// floor, epoch conversion at the ends of both clocks, and log relocation
// over an existing file, into a missing tree and when it must do nothing.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "vesh/live/start.h"
#include "vesh/live/wrapper/duration.h"
#include "vesh/live/wrapper/echo_fire.h"
#include "vesh/live/wrapper/lifecycle.h"
#include "vesh/live/wrapper/mod.h"
#include "vesh/platform/platform.h"
#include "platform/probes.h"
#include "tally/tally.h"

// Gathers the checks of several live modules into one program. The arithmetic checks are tables: a
// loop feeds each row to the function under test and puts the row's inputs into the failure
// message, and the clock functions get "now" as an argument so that the rows can use fixed
// numbers. The file checks work on real files, each in its own scratch directory, and pause
// between steps where time stamps must differ. No check relies on another having run. main lists
// them in one table and returns what tally::main_with makes of it.
#define TALLY_PREFIX "live_edge::"
#define TALLY_SOURCE "tests\\live_edge"

namespace live_edge {

namespace fs = std::filesystem;
using live::wrapper::Duration;
using live::wrapper::Instant;
using platform::WallTime;
namespace ef = live::wrapper::echo_fire;
namespace lc = live::wrapper::lifecycle;

// The distance from kI64Min to kI64Max is exactly kU64Max, so the longest possible age in whole
// seconds just fits an unsigned 64-bit count, though not a signed one.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Wraps the alternative in the decision type, so that table rows and comparisons work on the same
// type as the functions' results. Equality then covers the remaining time too, not just the kind
// of decision.
ef::EchoFireDecision fresh(Duration remaining) { return ef::SkipSentinelFresh{remaining}; }

// Long enough for any file system's time stamps to tell two moments apart.
void pause_for_time_stamps() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// Also used on a file that already exists, to rewrite the sentinel. Without content it leaves an
// empty file, which is enough for a sentinel, as its age comes from time stamps.
void create(const fs::path& p, std::string_view content = "") {
  REQUIRE_OK_MSG(platform::write_file(p, content), "writing the file must succeed");
}

// ---- Durations -------------------------------------------------------------

TALLY_CHECK(duration_debug_forms) {
  // The rows fix the unit and the fraction: the largest unit with a whole part of at least 1, up
  // to nine decimals for seconds, and no trailing zeros. So 999'812'000 ns after the point is
  // printed as .999812, while 1 ns needs all nine places.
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
  for (const auto& c : cases) ASSERT_EQ(live::wrapper::debug_repr(c.d), std::string(c.text));
}

TALLY_CHECK(duration_saturating_sub_and_order) {
  // Subtraction must borrow across the two fields: 900 s less 1 ns is 899 s and 999'999'999 ns.
  // Where b is larger, even by a single nanosecond as in {1, 0} - {1, 1}, the result stops at
  // ZERO.
  const struct {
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
    ASSERT_EQ_MSG(c.a.saturating_sub(c.b), c.difference, live::wrapper::debug_repr(c.a), " - ",
                  live::wrapper::debug_repr(c.b));
  }
  // The extra parentheses are needed: braces do not shield a comma from the preprocessor, so
  // without them Duration{1, 1} would be split into two macro arguments.
  ASSERT_MSG((Duration::from_secs(1) < Duration{1, 1}), "one nanosecond must order");
  ASSERT_MSG((Duration{0, 999'999'999} < Duration::from_secs(1)), "seconds outrank nanoseconds");
}

// ---- Fire decision ---------------------------------------------------------

TALLY_CHECK(decision_at_window_boundaries) {
  // The rows below hold only while this constant is 900 s: an age of 840 s is expected to leave 60
  // s, and 899.999999999 s to leave 1 ns. Changing the constant means changing those rows.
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
  // The decision fires once the age has reached the window, and otherwise reports window - age:
  // 900.5 s less 1 s leaves 899.5 s. A zero window therefore fires even at age zero.
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(ef::decision_for_age(c.age, c.window), c.expected, "age ", tally::debug(c.age),
                  ", window ", live::wrapper::debug_repr(c.window));
  }
}

TALLY_CHECK(age_from_wall_times) {
  // In a WallTime the nanoseconds count forward from the seconds, also before 1970: {-5,
  // 500'000'000} is 4.5 s before it, which makes 9.5 s up to {5, 0}.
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
  // The seconds must be compared before they are subtracted: {101, 0} is in the future of {100,
  // 999'999'999} by only 1 ns, and the widest past distance, from kI64Min to kI64Max, would
  // overflow a signed difference.
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(ef::age_at(c.created, c.now), c.age, "created ", c.created.secs, ".",
                  c.created.nanos, ", now ", c.now.secs, ".", c.now.nanos);
  }
}

TALLY_CHECK(future_time_stamp_fires_for_every_window) {
  // A creation time 300'000'000 s ahead of now gives the age MAX_WHOLE_SECS. Since an age equal to
  // the window fires, even the window MAX_WHOLE_SECS cannot hold it back; an age of zero would
  // instead skip for every window but zero.
  const Duration age = ef::age_at(WallTime{2'000'000'000, 0}, WallTime{1'700'000'000, 0});
  const Duration windows[] = {Duration::ZERO, Duration{0, 1}, ef::ECHO_COMMUNE_WINDOW,
                              Duration::from_secs(400'000'000), Duration::MAX_WHOLE_SECS};
  for (Duration w : windows) {
    ASSERT_EQ_MSG(ef::decision_for_age(age, w), ef::EchoFireDecision{ef::Fire{}}, "window ",
                  live::wrapper::debug_repr(w));
  }
}

TALLY_CHECK(missing_sentinel_skips_for_every_window) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path paths[] = {dir.path() / ".more-done", dir.path() / "no-dir" / ".more-done"};
  for (const fs::path& p : paths) {
    for (Duration w : {Duration::ZERO, ef::ECHO_COMMUNE_WINDOW, Duration::MAX_WHOLE_SECS}) {
      // A missing file and an unreadable time stamp must be told apart. Both give no age, yet
      // decision_for_age fires on std::nullopt, so fire_decision has to settle the file's absence
      // separately and not pass the empty age on.
      ASSERT_EQ(ef::fire_decision(p, w), ef::EchoFireDecision{ef::SkipNoSentinel{}});
      ASSERT_MSG(!ef::should_fire(p, w), "a missing sentinel must not fire");
    }
    ASSERT_EQ(ef::sentinel_age(p), std::optional<Duration>());
  }
}

TALLY_CHECK(age_is_measured_from_file_created) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path sentinel = dir.path() / ".more-done";
  create(sentinel);
  pause_for_time_stamps();
  const WallTime created =
      REQUIRE_SOME(platform::file_created(sentinel), "the sentinel must have a time stamp");
  // Where no birth time is recorded this comparison is skipped, and the rest of the check still
  // holds for whatever time file_created reports.
  if (std::optional<WallTime> birth = platform::file_birth_time(sentinel)) {
    ASSERT_MSG(*birth == created, "the creation time is the birth time where one is recorded");
  }
  const Duration age = REQUIRE_SOME(ef::sentinel_age(sentinel), "the sentinel must have an age");
  // Taken after the age was read, so it is an upper bound for it as long as the wall clock is not
  // set back in between.
  const Duration upper = ef::age_at(created, platform::wall_now());
  // The pause lasts at least 30 ms; asking for 20 ms leaves 10 ms for the coarser ticks of the
  // file system's clock.
  ASSERT_MSG(age >= Duration::from_millis(20) && age <= upper,
             "age must run from the creation time, got ", live::wrapper::debug_repr(age));
  // A window just past the age is fresh; the age itself as window fires.
  ASSERT_EQ(ef::fire_decision(sentinel, Duration::from_secs(3600)).index(), std::size_t{2});
  // fire_decision measures the age anew, a little later than the reading above, so it has reached
  // that window. For the same reason the hour-long window is checked by kind only: its remaining
  // time cannot be known in advance.
  ASSERT_EQ(ef::fire_decision(sentinel, age), ef::EchoFireDecision{ef::Fire{}});
}

// Where the file system records birth times, writing into the sentinel again
// leaves its age running; elsewhere the modification time stands in and the
// rewrite restarts it. Both ways, deleting and recreating restarts it.
TALLY_CHECK(rewrite_keeps_age_where_birth_time_is_known) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path sentinel = dir.path() / ".more-done";
  create(sentinel);
  const WallTime first = REQUIRE_SOME(platform::file_created(sentinel), "time stamp before");
  pause_for_time_stamps();
  create(sentinel, "rewritten");
  const WallTime after = REQUIRE_SOME(platform::file_created(sentinel), "time stamp after");
  // The file system under the scratch directory decides which branch runs, so a single run
  // exercises just one of the two behaviours.
  if (platform::file_birth_time(sentinel)) {
    ASSERT_MSG(after == first, "a rewrite must not move the birth time");
    const Duration age = REQUIRE_SOME(ef::sentinel_age(sentinel), "age after the rewrite");
    ASSERT_MSG(age >= Duration::from_millis(20),
               "the age must run from the first creation, got ", live::wrapper::debug_repr(age));
  } else {
    ASSERT_MSG(after > first, "without a birth time the rewrite restarts the age");
  }
}

// Ages read at two moments differ by however long the machine took between
// them, and the file system's clock ticks more coarsely than the wall clock:
// so the new age is compared with the old file's age at a moment after it
// was read, never with an age read earlier.
TALLY_CHECK(delete_and_recreate_restarts_age) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path sentinel = dir.path() / ".more-done";
  create(sentinel);
  const WallTime first = REQUIRE_SOME(platform::file_created(sentinel), "time stamp before");
  pause_for_time_stamps();
  REQUIRE_OK_MSG(platform::remove_file(sentinel), "deleting the sentinel must succeed");
  create(sentinel);
  const WallTime second = REQUIRE_SOME(platform::file_created(sentinel), "time stamp after");
  const Duration new_age = REQUIRE_SOME(ef::sentinel_age(sentinel), "age after");
  const Duration old_file_age = ef::age_at(first, platform::wall_now());
  ASSERT_MSG(second > first, "the new file must have a later creation time");
  ASSERT_MSG(new_age < old_file_age, "the age must restart: the new file ",
             live::wrapper::debug_repr(new_age), ", the old one by then ",
             live::wrapper::debug_repr(old_file_age));
}

// ---- Pulse floor and override ---------------------------------------------

TALLY_CHECK(clamp_short_pulse_boundaries) {
  // The floor is 60: 59 is raised to it, 60 stays, and from 61 upwards the value passes through
  // unchanged, up to kU64Max.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 60}, {1, 60}, {59, 60}, {60, 60}, {61, 61}, {899, 899}, {kU64Max, kU64Max},
  };
  for (auto [in, out] : cases) ASSERT_EQ_MSG(ef::clamp_short_pulse(in), out, "pulse ", in);
}

TALLY_CHECK(pulse_override_boundaries) {
  const struct {
    std::uint64_t window, elapsed, override_secs;
  } cases[] = {
      {900, 0, 900},  {900, 839, 61}, {900, 840, 60},   {900, 841, 60},
      {900, 899, 60}, {900, 900, 60}, {900, 5000, 60},  // past the window: the floor
      {60, 0, 60},    {0, 0, 60},     {kU64Max, 0, kU64Max},
  };
  // The override is window - elapsed, but at least 60: 900 - 839 = 61 stands, while 900 - 841 = 59
  // is raised. Once elapsed passes the window the difference must not be formed as it is, since
  // unsigned 900 - 5000 wraps to a huge number.
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(live::wrapper::pulse_override_for(c.window, c.elapsed), c.override_secs,
                  "window ", c.window, ", elapsed ", c.elapsed);
  }
}

TALLY_CHECK(select_pulse_period_takes_each_override_once) {
  live::wrapper::LiveWrapper w;
  w.pulse_period_secs = 1200;
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{1200});
  w.pulse_override = 0;  // an override of zero is still an override
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{0});
  w.pulse_override = 300;
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{300});
  // Nothing was set since the last call, so the standing period returns: selecting an override
  // clears it but never writes it into pulse_period_secs, as the next line confirms.
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{1200});
  ASSERT_EQ(w.pulse_period_secs, std::uint64_t{1200});
}

// ---- Epoch conversion ------------------------------------------------------

TALLY_CHECK(epoch_to_instant_at_clock_limits) {
  // 5000 s after the monotonic clock's origin, at wall-clock second N.
  const Instant now = Instant::from_clock_ns(5'000'000'000'000);
  const std::int64_t n = 1'700'000'000;
  const struct {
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
  // The result is now minus the epoch's age, and now itself whenever that cannot be expressed. An
  // epoch 5000 s back gives exactly 0, one 5001 s back would be negative and gives now. kI64Min at
  // n overflows already in the subtraction; kI64Min + 1 at 0 gives kI64Max seconds, which
  // overflows only when scaled to nanoseconds.
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(lc::epoch_to_instant_at(c.epoch, now, c.now_epoch).clock_ns(), c.expected_ns,
                  "epoch ", c.epoch, " at ", c.now_epoch);
  }
}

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
  // Whole seconds are cut from the elapsed time, not from each clock reading: instant 0 is 5000.5
  // s back and gives n - 5000. An instant after now counts as no time elapsed, so even kI64Max
  // gives n.
  for (const auto& c : cases) {
    ASSERT_EQ_MSG(lc::instant_to_epoch_at(Instant::from_clock_ns(c.instant_ns), now, n), c.expected,
                  "instant ", c.instant_ns);
  }
}

TALLY_CHECK(wall_clock_before_1970_counts_as_zero) {
  // {-1, 999'999'999} is one nanosecond before 1970 and {0, 5} just after it; both give 0.
  // Nanoseconds are dropped, never rounded up, as the last row shows.
  const std::pair<WallTime, std::int64_t> cases[] = {
      {{-100, 0}, 0}, {{-1, 999'999'999}, 0}, {{0, 5}, 0}, {{1'700'000'000, 999'999'999}, 1'700'000'000},
  };
  for (const auto& [wall, secs] : cases) ASSERT_EQ_MSG(lc::epoch_secs_clamped(wall), secs, "wall ", wall.secs);
}

TALLY_CHECK(epoch_far_in_the_past_gives_now) {
  const std::int64_t epochs[] = {kI64Min, -1'000'000'000'000, 0, 1};
  for (std::int64_t e : epochs) {
    // The call takes its own clock reading, so an exact value cannot be expected; a result
    // computed from an old epoch would fall before this first reading.
    const Instant before = Instant::now();
    const Instant got = lc::epoch_to_instant(e);
    const Instant after = Instant::now();
    ASSERT_MSG(before <= got && got <= after, "epoch ", e, " must give now, got ",
               live::wrapper::debug_repr(got));
  }
}

// ---- Log relocation --------------------------------------------------------

TALLY_CHECK(relocate_over_existing_destination) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path source = dir.path() / "agent.log";
  const fs::path dest_dir = dir.path() / "dest";
  REQUIRE_OK_MSG(platform::create_directories(dest_dir), "creating dest must succeed");
  // Longer than the new text, so a copy that wrote over the start without truncating would show up
  // when the whole file is compared.
  create(dest_dir / "agent.log", "an older and much longer log that must not leave a tail\n");
  create(source, "new\n");
  live::start::relocate_log_file(source, dest_dir, "agent.log");
  ASSERT_EQ(REQUIRE_OK(platform::read_file(dest_dir / "agent.log")), "new\n");
  ASSERT_EQ(REQUIRE_OK(platform::read_file(source)), "");
}

TALLY_CHECK(relocate_into_missing_directory_tree) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path source = dir.path() / "agent.log";
  const fs::path dest_dir = dir.path() / "a" / "b" / "c";
  create(source, "line\n");
  // The third argument names the destination file independently of the source's own name, and all
  // three directory levels are absent beforehand.
  live::start::relocate_log_file(source, dest_dir, "moved.log");
  ASSERT_MSG(platform::is_directory(dest_dir), "the destination tree must be created");
  ASSERT_EQ(REQUIRE_OK(platform::read_file(dest_dir / "moved.log")), "line\n");
  ASSERT_EQ(REQUIRE_OK(platform::read_file(source)), "");
}

TALLY_CHECK(relocate_with_nothing_to_move_creates_nothing) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path empty = dir.path() / "empty.log";
  create(empty);
  const fs::path sources[] = {dir.path() / "absent.log", dir.path() / "no-dir" / "absent.log", empty};
  // The rounds share one destination and dest is checked after each, so the first source that
  // causes a directory to be made is the one named in the message.
  for (const fs::path& source : sources) {
    const fs::path dest_dir = dir.path() / "dest" / "tree";
    live::start::relocate_log_file(source, dest_dir, "agent.log");
    ASSERT_MSG(!platform::exists(dir.path() / "dest"), "no directory may be created for ",
               tally::debug(source));
  }
  ASSERT_MSG(platform::exists(empty), "an empty source stays");
}

TALLY_CHECK(relocate_failed_copy_keeps_source) {
  platform::TempDir dir = SCRATCH_DIR();
  const fs::path source = dir.path() / "agent.log";
  create(source, "keep me\n");
  // A regular file where the destination directory should be: neither the
  // directory nor the copy can be made.
  const fs::path blocker = dir.path() / "blocker";
  create(blocker, "x");
  // This attempt must leave the source intact, both for its own check and because the second
  // attempt below moves the same file.
  live::start::relocate_log_file(source, blocker / "sub", "agent.log");
  ASSERT_EQ(REQUIRE_OK(platform::read_file(source)), "keep me\n");
  // The destination name taken by a directory: the copy fails as well.
  REQUIRE_OK(platform::create_directories(dir.path() / "dest" / "agent.log"));
  // The directory is already there, so this reaches the copy itself; emptying the source before
  // knowing the copy's result would lose the text here.
  live::start::relocate_log_file(source, dir.path() / "dest", "agent.log");
  ASSERT_EQ(REQUIRE_OK(platform::read_file(source)), "keep me\n");
}

}  // namespace live_edge

int main() {
  using namespace live_edge;
  // main_with gets the checks through this table, so a new check needs a row here. The rows are in
  // alphabetical order, not in the order of the definitions above.
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(age_from_wall_times),
      TALLY_ENTRY(age_is_measured_from_file_created),
      TALLY_ENTRY(clamp_short_pulse_boundaries),
      TALLY_ENTRY(decision_at_window_boundaries),
      TALLY_ENTRY(delete_and_recreate_restarts_age),
      TALLY_ENTRY(duration_debug_forms),
      TALLY_ENTRY(duration_saturating_sub_and_order),
      TALLY_ENTRY(epoch_far_in_the_past_gives_now),
      TALLY_ENTRY(epoch_to_instant_at_clock_limits),
      TALLY_ENTRY(future_time_stamp_fires_for_every_window),
      TALLY_ENTRY(instant_to_epoch_at_drops_fractions),
      TALLY_ENTRY(missing_sentinel_skips_for_every_window),
      TALLY_ENTRY(pulse_override_boundaries),
      TALLY_ENTRY(relocate_failed_copy_keeps_source),
      TALLY_ENTRY(relocate_into_missing_directory_tree),
      TALLY_ENTRY(relocate_over_existing_destination),
      TALLY_ENTRY(relocate_with_nothing_to_move_creates_nothing),
      TALLY_ENTRY(rewrite_keeps_age_where_birth_time_is_known),
      TALLY_ENTRY(select_pulse_period_takes_each_override_once),
      TALLY_ENTRY(wall_clock_before_1970_counts_as_zero),
  };
  return tally::main_with(kEntries);
}
