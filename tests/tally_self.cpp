// The harness's own tests, in process: the message of each assertion form,
// runs of small tables whose checks fail (the run goes on, guards undo what
// the failed check held, a failed lock holder blocks nobody), and the
// reporters fed with results directly, since they know nothing of how the
// checks were scheduled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/probes.h"
#include "tally/tally.h"
#include "schedule.h"
#include "settings.h"
#include "tally_internal.h"
#include "tally_testing.h"

// Each check here runs tally on something small and compares what comes back with a literal
// expectation. The scheduling checks build a table of inner entries, run it through the real
// scheduler into a Recorder and then read the recorded results. The inner bodies report back
// through the globals of the unnamed namespace, so a check resets the ones it uses before the run
// and reads them after it. The reporter checks skip the scheduler and hand made-up results to a
// reporter that writes into a string. The table in main names the outer checks; the inner entries
// are expected to fail in places and must stay out of it.
#define TALLY_PREFIX "tally_self::"
#define TALLY_SOURCE "tests\\tally_self"

namespace {

using tally::detail::CheckResult;
using tally::detail::Outcome;

using tally_testing::failure_of;
using tally_testing::Recorder;

// Runs the table on one thread, so results arrive in table order and callers may index
// rec.finished by position. The scheduler gets pointers into entries, and the recorded results
// point at their descriptions, so the caller's array must outlive its use of the recorder.
tally::detail::RunEnd run_table(std::span<const tally::TestEntry> entries, Recorder& recorder) {
  std::vector<const tally::TestEntry*> table;
  for (const tally::TestEntry& e : entries) table.push_back(&e);
  return tally::detail::run_checks(table, 1, recorder);
}

// Makes a table entry without the macros, so that a body can appear several times under different
// names and failure expectations. Callers pass string literals, whose text outlives the entry.
tally::TestEntry inner(std::string_view name, tally::TestFn fn,
                       tally::ShouldFail should_fail = tally::ShouldFail::kNo,
                       std::string_view expected = {}) {
  return tally::TestEntry{tally::TestDesc{.name = name, .should_fail = should_fail,
                                          .expected_message = expected},
                          fn};
}

// The checks below that run tables taking the shared environment lock must
// not interleave, or one would see the other's abandoned mark.
std::mutex g_lock_tables;

// ---- Bodies of the inner tables ------------------------------------------

vesh::platform::fs::path g_scratch;
// Slot 0 is what the first taker after a failed holder saw, slot 1 what the second saw. Plain
// bools do, because the table that writes them runs on one thread.
bool g_abandoned_seen[2] = {false, false};
int g_ran_after_failure = 0;

// The text matters to two callers: one looks for the whole of it in the output, and
// should_fail_checks matches the part "on purpose".
void fails_at_once() { ASSERT_MSG(false, "failing on purpose"); }
void passes_after_a_failure() { ++g_ran_after_failure; }
void passes() {}
// Fails by status rather than by assertion, which gives Outcome::kFailedMsg with a message instead
// of kFailed with output.
int returns_one() { return 1; }

// The lock is taken first and therefore released last: the scratch directory goes, then the
// variable is restored, and only then can another holder of the lock look at the environment.
void fails_holding_guards() {
  auto held = tally::shared_env_lock().lock();
  // The guard must exist before the variable is changed, since the value it has to bring back is
  // the one from before.
  tally::EnvGuard guard{"TALLY_SELF_VAR"};
  vesh::platform::env_set("TALLY_SELF_VAR", "changed by the check");
  vesh::platform::TempDir dir = SCRATCH_DIR();
  REQUIRE_OK(vesh::platform::write_file(dir.path() / "file", "data"));
  // Keeps the path beyond this body, so that the outer check can see whether the directory is
  // gone.
  g_scratch = dir.path();
  FAIL("failing while holding guards");
}

void fails_holding_lock() {
  auto held = tally::shared_env_lock().lock();
  FAIL("failing while holding the lock");
}
std::atomic<int> g_active{0};
std::atomic<int> g_most_active{0};
// Raises the maximum without a lock. When the exchange fails, most is reloaded and the test
// repeated: with now 3 and most 1, another thread storing 2 makes the exchange fail, most becomes
// 2 and the next round stores 3. Had the other thread stored 3 or more, the loop would simply end.
void counts_how_many_run() {
  int now = ++g_active;
  int most = g_most_active.load();
  while (now > most && !g_most_active.compare_exchange_weak(most, now)) {
  }
  // Keeps the check active long enough for others to overlap with it; without the pause, a pool
  // running too many at once could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --g_active;
}

// The lock is a temporary, held only until the end of the statement, so the next taker finds it
// free.
void takes_lock_first() { g_abandoned_seen[0] = tally::shared_env_lock().lock().was_abandoned(); }
void takes_lock_second() { g_abandoned_seen[1] = tally::shared_env_lock().lock().was_abandoned(); }

// Both the condition of an expectation that has to fail and the proof that the body ran past it.
bool g_went_on = false;
bool g_ignored_ran = false;

// The second expectation fails only while g_went_on is still false. A second run of this body
// without a reset fails at the first expectation alone.
void two_expectations_fail() {
  EXPECT_EQ(1, 2);
  EXPECT(g_went_on);
  g_went_on = true;
}
void expectation_then_assertion() {
  TALLY_EXPECT_LT(3, 2);
  ASSERT_MSG(false, "fatal after the expectation");
}
void expectations_hold() {
  EXPECT_EQ(std::string("a"), "a");
  EXPECT_NEAR(0.1 + 0.2, 0.3, 1e-9);
  EXPECT_GE(2u, 2);
}

// Lets `count` threads through once all of them have arrived. (std::latch
// waits through libstdc++'s atomic waits, which lose wake-ups under Wine.)
class Meeting {
 public:
  // The count must equal the number of arrivals, and a meeting serves once. With too few arrivals
  // everyone waits forever; one too many takes left_ to -1, and that thread never gets through.
  explicit Meeting(int count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_here_.notify_all();
    // The predicate covers spurious wake-ups, and lets the last to arrive pass without waiting, as
    // it has already brought left_ to 0.
    all_here_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int left_;  // guarded by mutex_
};

// Two checks at once, each starting a thread of its own through in_check:
// only the one whose thread failed fails.
Meeting* g_both_running = nullptr;
// Set only if the thread's function runs on past its failed assertion, which must not happen.
std::atomic<bool> g_after_assertion{false};
// Waits for the other check before starting its thread, so both are certainly in progress when the
// failure is reported. This needs two pool threads; with one, the wait would never end.
void thread_fails_in_check() {
  g_both_running->arrive_and_wait();
  std::thread worker(tally::in_check([] {
    EXPECT_EQ(1, 2);
    ASSERT_MSG(false, "from the check's own thread");
    g_after_assertion = true;
  }));
  // The thread must be joined before the body returns: destroying a joinable std::thread ends the
  // process.
  worker.join();
}
void thread_passes_beside() {
  g_both_running->arrive_and_wait();
  std::thread worker(tally::in_check([](int v) { EXPECT_EQ(v, 4); }), 4);
  worker.join();
}
// An exception leaving the function of a bare std::thread calls std::terminate, so this body also
// shows that in_check catches it.
void thread_throws_in_check() {
  std::thread worker(tally::in_check([] { throw std::runtime_error("escaped"); }));
  worker.join();
}
// Fails on purpose: 4 is passed and 3 expected, so the message "left: 4, right: 3" proves that the
// argument reached the function through the wrapper.
void thread_passes_an_argument() {
  std::thread worker(tally::in_check([](int v) { EXPECT_EQ(v, 3); }), 4);
  worker.join();
}

// A value that a macro stands for, to see an assertion show its text as written.
#define TALLY_SELF_LIMIT 3

}  // namespace

// Checks declared as a user's would be: one giving a status, one ignored.
namespace tally_self::declared {

TALLY_CHECK(gives_status_two) { return 2; }
TALLY_CHECK(gives_status_zero) { return 0; }
TALLY_CHECK(ignored_with_reason) { g_ignored_ran = true; }

}  // namespace tally_self::declared

namespace tally_self {

TALLY_CHECK(assertion_message_forms) {
  int x = 2;
  std::optional<int> nothing;
  // Holds the error side, so that the REQUIRE_OK forms have something to refuse and to show.
  vesh::platform::Expected<int, std::string> error =
      vesh::platform::unexpected(std::string("broken"));
  struct Case {
    std::string got;
    std::string expected;
  };
  // Each body runs while the array is being built, in the order written, so the loop afterwards
  // only compares finished texts. Strings are shown quoted and escaped: the line end in "a\n"
  // appears as a backslash and an n, which keeps each value on its own line.
  const Case cases[] = {
      {failure_of([&] { ASSERT(x == 1); }), "assertion failed: x == 1"},
      {failure_of([&] { ASSERT_MSG(x == 1, "x was ", x); }), "x was 2"},
      {failure_of([&] { ASSERT_EQ(std::string("a\n"), std::string("b")); }),
       "assertion `left == right` failed\n  left: \"a\\n\"\n right: \"b\""},
      {failure_of([&] { ASSERT_EQ_MSG(x, 3, "counting ", "apples"); }),
       "assertion `left == right` failed: counting apples\n  left: 2\n right: 3"},
      {failure_of([&] { ASSERT_NE(x, 2); }), "assertion `left != right` failed\n  left: 2\n right: 2"},
      {failure_of([&] { ASSERT_NE_MSG(nothing, std::nullopt, "why"); }),
       "assertion `left != right` failed: why\n  left: None\n right: None"},
      {failure_of([&] { (void)REQUIRE_OK(error); }), "`error` must succeed: \"broken\""},
      {failure_of([&] { (void)REQUIRE_OK_MSG(error, "opening the spool"); }),
       "opening the spool: \"broken\""},
      {failure_of([&] { (void)REQUIRE_SOME(std::move(nothing), "a value must be there"); }),
       "a value must be there"},
      {failure_of([&] { FAIL("given up after ", 3, " tries"); }), "given up after 3 tries"},
  };
  for (const Case& c : cases) ASSERT_EQ(c.got, c.expected);
}

// The ordering comparisons, integers of mixed signedness compared by value,
// floating-point values shown with the digits that tell them apart, the
// tolerance form, and the TALLY_ names giving what the short ones give.
TALLY_CHECK(comparison_message_forms) {
  // Its size is an unsigned 1, to be compared with a plain int 1.
  std::vector<int> one{7};
  int x = 2;
  struct Case {
    std::string got;
    std::string expected;
  };
  // The values are picked where a careless comparison goes wrong. Converted to unsigned, -1 would
  // equal 4294967295, and cut to eight bits, -56 would equal 200. The sum 0.1 + 0.2 misses 0.3 by
  // about 5.55e-17, which is over the limit 1e-17 and under 1e-9. The macro's name has to appear
  // in the message, not the 3 it stands for.
  const Case cases[] = {
      {failure_of([&] { ASSERT_LT(x, 2); }), "assertion `left < right` failed\n  left: 2\n right: 2"},
      {failure_of([&] { ASSERT_LE(x, 1); }), "assertion `left <= right` failed\n  left: 2\n right: 1"},
      {failure_of([&] { ASSERT_GT(x, 2); }), "assertion `left > right` failed\n  left: 2\n right: 2"},
      {failure_of([&] { ASSERT_GE_MSG(x, 3, "at least ", 3); }),
       "assertion `left >= right` failed: at least 3\n  left: 2\n right: 3"},
      {failure_of([&] { ASSERT_LT(std::string("b"), std::string("a")); }),
       "assertion `left < right` failed\n  left: \"b\"\n right: \"a\""},
      // By value: -1 is neither 4294967295u nor above 0u.
      {failure_of([&] { ASSERT_EQ(one.size(), 1); }), "<no failure>"},
      {failure_of([&] { ASSERT_EQ(-1, 4294967295u); }),
       "assertion `left == right` failed\n  left: -1\n right: 4294967295"},
      {failure_of([&] { ASSERT_LT(-1, 0u); }), "<no failure>"},
      {failure_of([&] { ASSERT_GT(std::size_t{0}, -1); }), "<no failure>"},
      {failure_of([&] { ASSERT_NE(std::uint8_t{200}, -56); }), "<no failure>"},
      {failure_of([&] { ASSERT_EQ(0.1 + 0.2, 0.3); }),
       "assertion `left == right` failed\n  left: 0.30000000000000004\n right: 0.3"},
      {failure_of([&] { ASSERT_EQ(0.1f, 0.2f); }),
       "assertion `left == right` failed\n  left: 0.1\n right: 0.2"},
      {failure_of([&] { ASSERT_NEAR(0.1 + 0.2, 0.3, 1e-17); }),
       "assertion `|left - right| <= tolerance` failed\n  left: 0.30000000000000004\n"
       " right: 0.3\n  diff: 5.551115123125783e-17\n limit: 1e-17"},
      {failure_of([&] { ASSERT_NEAR(0.1 + 0.2, 0.3, 1e-9); }), "<no failure>"},
      {failure_of([&] { ASSERT(x == TALLY_SELF_LIMIT); }), "assertion failed: x == TALLY_SELF_LIMIT"},
      {failure_of([&] { TALLY_ASSERT(x == 1); }), "assertion failed: x == 1"},
      {failure_of([&] { TALLY_ASSERT_EQ(x, 3); }), "assertion `left == right` failed\n  left: 2\n right: 3"},
      {failure_of([&] { TALLY_FAIL("given up after ", 3, " tries"); }), "given up after 3 tries"},
  };
  for (const Case& c : cases) ASSERT_EQ(c.got, c.expected);
}

// A failed expectation lets the check go on; the check fails at its end with
// every failed expectation reported in order, before a fatal failure after
// them.
TALLY_CHECK(expectations_let_the_check_go_on) {
  g_went_on = false;
  // Entries a and d share a body but not its course. In a, g_went_on is false and both
  // expectations fail; by the time d runs it is true, so only the comparison fails, and its text
  // "left == right" is what d is expected to fail with. Hence a and b count as failed, c and d as
  // passed.
  const tally::TestEntry table[] = {
      inner("a", &tally::check_fn<&two_expectations_fail>),
      inner("b", &tally::check_fn<&expectation_then_assertion>),
      inner("c", &tally::check_fn<&expectations_hold>),
      inner("d", &tally::check_fn<&two_expectations_fail>, tally::ShouldFail::kYesWithMessage,
            "left == right"),
  };
  Recorder rec;
  tally::detail::RunEnd end = run_table(table, rec);
  ASSERT(g_went_on);
  ASSERT_EQ(end.failed, std::size_t{2});
  ASSERT_EQ(end.passed, std::size_t{2});
  const CheckResult& a = rec.finished.at(0);
  ASSERT(a.outcome == Outcome::kFailed);
  std::size_t first = a.output.find("\nthread 'a' (");
  std::size_t eq = a.output.find("assertion `left == right` failed\n  left: 1\n right: 2\n");
  // Starts one past the first header, or the search would find that same header again.
  std::size_t second = a.output.find("\nthread 'a' (", first + 1);
  std::size_t cond = a.output.find("assertion failed: g_went_on\n");
  // Only the last position needs a test against npos. As npos is the largest value, a missing
  // earlier piece already breaks the chain of comparisons.
  ASSERT_MSG(first < eq && eq < second && second < cond && cond != std::string::npos, a.output);
  const CheckResult& b = rec.finished.at(1);
  ASSERT(b.outcome == Outcome::kFailed);
  std::size_t lt = b.output.find("assertion `left < right` failed\n  left: 3\n right: 2\n");
  std::size_t fatal = b.output.find("fatal after the expectation\n");
  ASSERT_MSG(lt < fatal && fatal != std::string::npos, b.output);
  ASSERT(rec.finished.at(2).outcome == Outcome::kOk);
  // Expectations that hold must leave no trace in the output.
  ASSERT_EQ(rec.finished.at(2).output, std::string());
  ASSERT(rec.finished.at(3).outcome == Outcome::kOk);
}

// TALLY_CHECK declares a check that gives a status as it declares a void
// one, and TALLY_ENTRY_IGNORED makes an ignored entry with its reason.
TALLY_CHECK(status_checks_and_ignored_entries) {
  using namespace tally_self::declared;
  const tally::TestEntry table[] = {
      TALLY_ENTRY(gives_status_two),
      TALLY_ENTRY(gives_status_zero),
      TALLY_ENTRY_IGNORED(ignored_with_reason, "waits for a fix"),
  };
  ASSERT(!table[0].desc.ignore);
  ASSERT(table[2].desc.ignore);
  ASSERT_EQ(table[2].desc.ignore_message, std::optional<std::string_view>("waits for a fix"));
  // The name comes from TALLY_PREFIX and the check's own name; the inner namespace "declared" does
  // not show in it.
  ASSERT_EQ(table[2].desc.name, std::string_view("tally_self::ignored_with_reason"));
  g_ignored_ran = false;
  Recorder rec;
  tally::detail::RunEnd end = run_table(table, rec);
  ASSERT(rec.finished.at(0).outcome == Outcome::kFailedMsg);
  ASSERT(rec.finished.at(0).message.find("status code (2)") != std::string::npos);
  ASSERT(rec.finished.at(1).outcome == Outcome::kOk);
  ASSERT(rec.finished.at(2).outcome == Outcome::kIgnored);
  ASSERT_EQ(end.ignored, std::size_t{1});
  // The outcome alone would not show that the body was skipped, so the flag it would have set is
  // looked at too.
  ASSERT(!g_ignored_ran);
}

TALLY_CHECK(status_conversion) {
  // Status 0 gives no message at all, which is how success is told from failure; any other status
  // tried here gives text, and a negative one keeps its sign.
  ASSERT_EQ(tally::status_to_result(0), std::optional<std::string>());
  ASSERT_EQ(tally::status_to_result(1),
            std::optional<std::string>("the test returned a termination value with a non-zero "
                                       "status code (1) which indicates a failure"));
  ASSERT(tally::status_to_result(-7)->find("(-7)") != std::string::npos);
}

TALLY_CHECK(failing_check_does_not_stop_the_run) {
  g_ran_after_failure = 0;
  // The counting body stands once after an assertion failure and once after a non-zero status, so
  // a count of 2 shows that neither kind stops the run.
  const tally::TestEntry table[] = {
      inner("a", &tally::check_fn<&fails_at_once>),
      inner("b", &tally::check_fn<&passes_after_a_failure>),
      inner("c", &tally::check_fn<&returns_one>),
      inner("d", &tally::check_fn<&passes_after_a_failure>),
  };
  Recorder rec;
  tally::detail::RunEnd end = run_table(table, rec);
  ASSERT_EQ(rec.started, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_EQ(g_ran_after_failure, 2);
  ASSERT_EQ(end.passed, std::size_t{2});
  ASSERT_EQ(end.failed, std::size_t{2});
  ASSERT(rec.finished.at(0).outcome == Outcome::kFailed);
  ASSERT(rec.finished.at(0).output.find("failing on purpose\n") != std::string::npos);
  ASSERT(rec.finished.at(2).outcome == Outcome::kFailedMsg);
  ASSERT(rec.finished.at(2).message.find("status code (1)") != std::string::npos);
}

TALLY_CHECK(guards_undo_a_failed_check) {
  // Held to the end of the check, because the last assertion takes the environment lock again.
  // That both reads the abandoned mark and clears it, so a table run in between would disturb it
  // or be disturbed.
  std::lock_guard serial(g_lock_tables);
  vesh::platform::env_set("TALLY_SELF_VAR", "before");
  const tally::TestEntry table[] = {inner("guarded", &tally::check_fn<&fails_holding_guards>)};
  Recorder rec;
  run_table(table, rec);
  // Read and removed before the first assertion, so that a failure below does not leave the
  // variable set for other checks.
  std::optional<std::string> after = vesh::platform::env_text("TALLY_SELF_VAR");
  vesh::platform::env_remove("TALLY_SELF_VAR");
  ASSERT(rec.finished.at(0).outcome == Outcome::kFailed);
  ASSERT(rec.finished.at(0).output.find("failing while holding guards") != std::string::npos);
  ASSERT_EQ(after, std::optional<std::string>("before"));
  // An empty path does not exist either, so without this the next assertion would hold even if the
  // body had never made its directory.
  ASSERT(!g_scratch.empty());
  ASSERT_MSG(!vesh::platform::exists(g_scratch),
             "scratch directory left behind: ", g_scratch.string());
  // The lock was released on the way out and marked.
  ASSERT(tally::shared_env_lock().lock().was_abandoned());
}

TALLY_CHECK(failed_lock_holder_does_not_block_the_next) {
  std::lock_guard serial(g_lock_tables);
  g_abandoned_seen[0] = g_abandoned_seen[1] = false;
  // The order is the test: a abandons the lock, b must see the mark, and c must no longer see it
  // because b's taking cleared it.
  const tally::TestEntry table[] = {
      inner("a", &tally::check_fn<&fails_holding_lock>),
      inner("b", &tally::check_fn<&takes_lock_first>),
      inner("c", &tally::check_fn<&takes_lock_second>),
  };
  Recorder rec;
  tally::detail::RunEnd end = run_table(table, rec);
  ASSERT_EQ(end.failed, std::size_t{1});
  ASSERT_EQ(end.passed, std::size_t{2});
  ASSERT_MSG(g_abandoned_seen[0], "the next taker did not see the abandoned mark");
  ASSERT_MSG(!g_abandoned_seen[1], "the abandoned mark was not cleared");
}

// The pool never runs more checks at once than it has threads. (How many
// did run together depends on the machine's load: only the bound is checked.)
TALLY_CHECK(at_most_n_checks_at_once) {
  const tally::TestEntry one = inner("counted", &tally::check_fn<&counts_how_many_run>);
  // The pointers collected next refer to the elements of this vector, so it must not grow after
  // them.
  std::vector<tally::TestEntry> table(24, one);
  std::vector<const tally::TestEntry*> refs;
  for (const tally::TestEntry& e : table) refs.push_back(&e);
  for (std::size_t threads : {1, 3}) {
    // The maximum is reset for each thread count, or the 3 of a later round could be mixed with an
    // earlier one. g_active needs no reset, since each body takes back its own increment.
    g_most_active = 0;
    Recorder rec;
    tally::detail::RunEnd end = tally::detail::run_checks(refs, threads, rec);
    ASSERT_EQ(end.passed, table.size());
    ASSERT_MSG(g_most_active.load() <= static_cast<int>(threads), g_most_active.load(),
               " checks ran at once on ", threads, " threads");
  }
}

TALLY_CHECK(should_fail_checks) {
  // One body gives three outcomes by what is expected of it: any failure will do for kYes, while
  // kYesWithMessage also wants its text found within the failure message. Passing where a failure
  // is expected counts as failing.
  const tally::TestEntry table[] = {
      inner("fails_as_expected", &tally::check_fn<&fails_at_once>, tally::ShouldFail::kYes),
      inner("fails_with_the_text", &tally::check_fn<&fails_at_once>,
            tally::ShouldFail::kYesWithMessage, "on purpose"),
      inner("fails_with_other_text", &tally::check_fn<&fails_at_once>,
            tally::ShouldFail::kYesWithMessage, "something else"),
      inner("passes_unexpectedly", &tally::check_fn<&passes>,
            tally::ShouldFail::kYes),
  };
  Recorder rec;
  run_table(table, rec);
  const Outcome expected[] = {Outcome::kOk, Outcome::kOk, Outcome::kFailedMsg, Outcome::kFailedMsg};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_MSG(rec.finished.at(i).outcome == expected[i], rec.finished.at(i).desc->name);
  }
}

// A thread whose function goes through tally::in_check reports to its own
// check alone, also while others run: a failed assertion there ends the
// function, not the process, and an exception that escapes it fails the
// check; the run goes on.
TALLY_CHECK(in_check_threads_report_to_their_own_check) {
  // Lives on this check's stack while the bodies reach it through the global pointer, which is
  // valid because run_checks returns only after they have finished.
  Meeting both(2);
  g_both_running = &both;
  g_after_assertion = false;
  const tally::TestEntry table[] = {
      inner("fails", &tally::check_fn<&thread_fails_in_check>),
      inner("passes_beside", &tally::check_fn<&thread_passes_beside>),
      inner("throws", &tally::check_fn<&thread_throws_in_check>),
      inner("argument", &tally::check_fn<&thread_passes_an_argument>),
  };
  std::vector<const tally::TestEntry*> refs;
  for (const tally::TestEntry& e : table) refs.push_back(&e);
  Recorder rec;
  // Two threads are the least that work: the first two entries wait for each other.
  tally::detail::run_checks(refs, 2, rec);
  // With two threads the order of finishing is not fixed, so results are found by name. The
  // pointers into rec.finished hold because nothing is added to it after the run.
  std::map<std::string, const CheckResult*> by_name;
  for (const CheckResult& r : rec.finished) by_name[std::string(r.desc->name)] = &r;
  const CheckResult& fails = *by_name.at("fails");
  ASSERT(fails.outcome == Outcome::kFailed);
  std::size_t eq = fails.output.find("left: 1\n right: 2");
  std::size_t own = fails.output.find("from the check's own thread");
  ASSERT_MSG(eq < own && own != std::string::npos, fails.output);
  ASSERT(!g_after_assertion);
  ASSERT_MSG(by_name.at("passes_beside")->outcome == Outcome::kOk, by_name.at("passes_beside")->output);
  const CheckResult& throws = *by_name.at("throws");
  ASSERT(throws.outcome == Outcome::kFailed);
  ASSERT_MSG(throws.output.find("uncaught exception in a thread of the check: std::runtime_error: "
                                "\"escaped\"") != std::string::npos,
             throws.output);
  ASSERT(by_name.at("argument")->output.find("left: 4\n right: 3") != std::string::npos);
}

TALLY_CHECK(worker_thread_gets_its_stack_size) {
  // 1 MiB and 48 MiB lie on either side of common defaults, so a thread that ignored the request
  // would miss at least one of them. With 8 MiB for both, the first would be too large and the
  // second too small.
  for (std::size_t wanted : {std::size_t{1} << 20, std::size_t{48} << 20}) {
    std::size_t have = 0;
    vesh::platform::Thread t([&] { have = vesh::platform::current_thread_stack_size(); }, wanted);
    // The join also makes it correct to read have here, which the thread wrote.
    t.join();
    ASSERT_MSG(have >= wanted, "asked for ", wanted, ", got ", have);
    // Up to 1 MiB above the request is accepted, which leaves room for rounding and extra pages.
    ASSERT_MSG(have < wanted + (std::size_t{1} << 20), "asked for ", wanted, ", got ", have);
  }
}

TALLY_CHECK(time_limit_parsing) {
  using tally::detail::parse_time_limit;
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> limit;
  };
  // Two whole numbers, the first not above the second: equal ones are accepted, as in "7,7", while
  // "2000,500" is refused. Spaces, signs, fractions and missing or additional parts are refused
  // rather than read in part.
  const Case cases[] = {
      {"500,2000", std::pair<std::uint64_t, std::uint64_t>{500, 2000}},
      {"0,0", std::pair<std::uint64_t, std::uint64_t>{0, 0}},
      {"7,7", std::pair<std::uint64_t, std::uint64_t>{7, 7}},
      {"500", std::nullopt},         {"2000,500", std::nullopt}, {"1,2,3", std::nullopt},
      {" 1,2", std::nullopt},        {"1,", std::nullopt},       {",2", std::nullopt},
      {"1.5,2", std::nullopt},       {"-1,2", std::nullopt},     {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<tally::detail::TimeLimit> got = parse_time_limit(c.text);
    ASSERT_EQ_MSG(got.has_value(), c.limit.has_value(), c.text);
    // Where a refusal was expected and given there are no numbers to compare.
    if (got) {
      ASSERT_EQ_MSG(got->warn_ms, c.limit->first, c.text);
      ASSERT_EQ_MSG(got->critical_ms, c.limit->second, c.text);
    }
  }
}

// ---- Reporters, fed directly ---------------------------------------------

// Rows of marks end with the progress when the count of marks (not of
// failures) reaches 87, then every 88 marks; a failure that meets an open row
// ends it with the progress so far; the line end that begins the failures
// section or the summary ends the last row, so no empty line stands there.
TALLY_CHECK(terse_rows_end_at_87_then_every_88) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> failing;  // indexes of the failed checks
    std::vector<std::string> rows;     // each row as it stands before its line end
  };
  auto dots = [](std::size_t n) { return std::string(n, '.'); };
  // In the row of 300, 87 + 88 + 88 marks make 263 and 37 remain. With failure 9 of 100, 9 marks
  // and then 78 make 87, yet the progress says 88 because it counts finished checks, the failed
  // one included. With failures 87 and 88 of 90, the row has just ended, so neither failure prints
  // a progress of its own. An empty last row means that nothing follows the previous line end.
  const Case cases[] = {
      {300, {}, {dots(87) + " 87/300", dots(88) + " 175/300", dots(88) + " 263/300", dots(37)}},
      {87, {}, {dots(87) + " 87/87", ""}},
      {88, {}, {dots(87) + " 87/88", dots(1)}},
      {84, {11}, {dots(11) + " 11/84", "c11 --- FAILED", dots(72)}},
      {200, {0}, {"c0 --- FAILED", dots(87) + " 88/200", dots(88) + " 176/200", dots(24)}},
      {100, {9}, {dots(9) + " 9/100", "c9 --- FAILED", dots(78) + " 88/100", dots(12)}},
      {90, {86}, {dots(86) + " 86/90", "c86 --- FAILED", dots(1) + " 88/90", dots(2)}},
      {90, {87, 88}, {dots(87) + " 87/90", "c87 --- FAILED", "c88 --- FAILED", dots(1)}},
      {3, {2}, {dots(2) + " 2/3", "c2 --- FAILED", ""}},
  };
  for (const Case& c : cases) {
    std::vector<tally::TestDesc> descs(c.total);
    // Sized once and kept beside descs, so the text each description refers to stays in place
    // while the reporter runs.
    std::vector<std::string> names(c.total);
    for (std::size_t i = 0; i < c.total; ++i) {
      names[i] = std::string("c") + std::to_string(i);
      descs[i].name = names[i];
    }
    std::string text;
    tally::detail::Output out(&text);
    auto reporter = tally::detail::make_terse_reporter(out, out, {});
    reporter->run_started({c.total, 0, 1, std::nullopt});
    tally::detail::RunEnd end;
    for (std::size_t i = 0; i < c.total; ++i) {
      CheckResult r;
      r.desc = &descs[i];
      bool failed = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
      r.outcome = failed ? Outcome::kFailed : Outcome::kOk;
      reporter->check_finished(r);
      // The summary works from end, not from the calls before it, so each result and count is
      // gathered here as the scheduler would.
      end.results.push_back(r);
      ++(failed ? end.failed : end.passed);
    }
    reporter->run_finished(end);
    // Which section follows the rows depends on whether anything failed; its leading line end is
    // the one that closes the last row.
    std::string closing = c.failing.empty() ? "\ntest result: " : "\nfailures:\n";
    std::string expected = std::string("\nrunning ") + std::to_string(c.total) + " tests\n";
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // The last row gets no line end here, since closing begins with it.
      expected += c.rows[i] + (i + 1 < c.rows.size() ? "\n" : "");
    }
    // Compares only the beginning of the output, up to the heading of the next section; what the
    // summary says after it is not part of this check.
    ASSERT_EQ_MSG(text.substr(0, expected.size() + closing.size()), expected + closing,
                  "total ", c.total, ", failing ", tally::debug(c.failing));
  }
}

TALLY_CHECK(json_lines_parse_whatever_a_check_printed) {
  tally::TestDesc desc{.name = "odd::tests::output"};
  CheckResult r;
  r.desc = &desc;
  r.outcome = Outcome::kFailed;
  // Control characters, a quote and two bytes that are never valid in UTF-8: what a check may
  // print, but a JSON string cannot hold as it is.
  r.output = std::string("ctl \x01\x1b tab\t quote\" bad \xff\xfe end\n");
  r.exec_secs = 0.25;
  std::string text, err_text;
  tally::detail::Output out(&text), err(&err_text);
  tally::detail::ReporterConfig config;
  config.report_time = true;
  auto reporter = tally::detail::make_json_reporter(out, err, config);
  reporter->check_finished(r);
  // The notice of a slow check goes to the error output. Were it written to text, the parse below
  // would meet a second piece after the object and throw.
  reporter->check_slow(desc, 60);
  // The ordered variant keeps keys as they were written, which lets the check below compare their
  // order and not just their presence.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  ASSERT_EQ(keys, (std::vector<std::string>{"type", "name", "event", "exec_time", "stdout"}));
  // Valid characters come back unchanged after parsing, and each of the two bad bytes has become a
  // replacement character of its own, the bytes EF BF BD.
  ASSERT_EQ(j["stdout"].get<std::string>(),
            std::string("ctl \x01\x1b tab\t quote\" bad \xEF\xBF\xBD\xEF\xBF\xBD end\n"));
  // 0.25 has an exact binary form, so comparing for equality is sound.
  ASSERT_EQ(j["exec_time"].get<double>(), 0.25);
  ASSERT_EQ(err_text, std::string("test odd::tests::output has been running for over 60 seconds\n"));
}

TALLY_CHECK(junit_replaces_what_xml_forbids) {
  tally::TestDesc desc{.name = "odd::tests::output"};
  CheckResult r;
  r.desc = &desc;
  r.outcome = Outcome::kFailedMsg;
  r.message = "text with \x02 and <&>";
  // One of each kind: an escape character, markup, a byte invalid in UTF-8, the noncharacter
  // U+FFFE in well-formed UTF-8, and an accented letter that must pass unchanged.
  r.output = "esc \x1b[31m & <x> bad \xff nonchar \xEF\xBF\xBE ok \xC3\xA9\n";
  tally::detail::RunEnd end;
  end.failed = 1;
  end.results.push_back(r);
  std::string text, err_text;
  tally::detail::Output out(&text), err(&err_text);
  auto reporter = tally::detail::make_junit_reporter(out, err, {});
  // No check_finished comes before this: the report has to be complete from the results in end
  // alone.
  reporter->run_finished(end);
  // XML 1.0 forbids U+0002 even as a character reference, so it is spelled out as visible text,
  // while markup characters become entities.
  ASSERT(text.find("message=\"text with \\u{2} and &lt;&amp;&gt;\"") != std::string::npos);
  ASSERT(text.find("<system-out>esc \\u{1b}[31m &amp; &lt;x&gt; bad \xEF\xBF\xBD nonchar "
                   "\\u{fffe} ok \xC3\xA9\n</system-out>") != std::string::npos);
  ASSERT(text.find("failures=\"1\" tests=\"1\" skipped=\"0\"") != std::string::npos);
  // The name is split at its last "::", so the module path becomes the class name.
  ASSERT(text.find("classname=\"odd::tests\" name=\"output\"") != std::string::npos);
  for (char c : text) {
    // Where char is signed, the bytes of non-ASCII text are negative and would look like control
    // characters; as unsigned they lie above 0x20.
    unsigned char u = static_cast<unsigned char>(c);
    ASSERT_MSG(u >= 0x20 || c == '\n', "raw control character ", static_cast<int>(u));
  }
}

}  // namespace tally_self

// A check runs only if it is listed here, so a new TALLY_CHECK needs its TALLY_ENTRY as well. The
// declared samples stay out, because gives_status_two would fail the program.
int main() {
  using namespace tally_self;
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(assertion_message_forms),
      TALLY_ENTRY(at_most_n_checks_at_once),
      TALLY_ENTRY(comparison_message_forms),
      TALLY_ENTRY(expectations_let_the_check_go_on),
      TALLY_ENTRY(failed_lock_holder_does_not_block_the_next),
      TALLY_ENTRY(failing_check_does_not_stop_the_run),
      TALLY_ENTRY(guards_undo_a_failed_check),
      TALLY_ENTRY(in_check_threads_report_to_their_own_check),
      TALLY_ENTRY(json_lines_parse_whatever_a_check_printed),
      TALLY_ENTRY(junit_replaces_what_xml_forbids),
      TALLY_ENTRY(should_fail_checks),
      TALLY_ENTRY(status_checks_and_ignored_entries),
      TALLY_ENTRY(status_conversion),
      TALLY_ENTRY(terse_rows_end_at_87_then_every_88),
      TALLY_ENTRY(time_limit_parsing),
      TALLY_ENTRY(worker_thread_gets_its_stack_size),
  };
  return tally::main_with(entries);
}
