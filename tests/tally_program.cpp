// A program built on tally as a user writes one: self-registered checks, a
// fixture, cases, traits, and no main of its own (tally::tally_main). The
// end-to-end tests (tally_program_e2e) run it and read its reports.
//
// What ends the process, hangs or depends on timing acts only when asked:
//   TALLY_PROGRAM_CRASH=1     the crash:: checks fault, abort, exit, hang,
//                             let an exception escape a thread, or raise a
//                             termination request
//   TALLY_PROGRAM_FLAKY_AT=N  basic::flaky fails on its Nth run in a process
//   TALLY_PROGRAM_TOGETHER=1  threads::plain_fails waits for threads::beside
//                             to run beside it
//   TALLY_PROGRAM_DUPLICATE=1 registers basic::passes a second time
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tally/tally.h"
#include "vesh/platform/platform.h"

namespace {

bool asked(const char* variable) { return vesh::platform::env_text(variable) == "1"; }

// Waits until `flag` is set, for at most ten seconds.
void wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int* volatile g_nowhere = nullptr;

#if defined(__GNUC__)
__attribute__((no_sanitize("undefined")))
#endif
void store_through_null() {
  *g_nowhere = 1;
}

struct Counter {
  Counter() = default;
  void set_up() { count = 10; }
  int count = 0;
};

struct Case {
  const char* name;
  int in;
  int out;
};
const Case kDoubles[] = {{"one", 1, 2}, {"two", 2, 4}};

// A second registration of a name taken already, when asked.
const bool g_duplicate = [] {
  if (asked("TALLY_PROGRAM_DUPLICATE")) {
    tally::detail::add_check({"basic", "passes", __FILE__, __LINE__, 1}, {}, {}, nullptr,
                             [](const void*) -> std::optional<std::string> { return std::nullopt; },
                             nullptr);
  }
  return true;
}();

}  // namespace

TALLY_SUITE("basic") {

TALLY_TEST(passes) { ASSERT_EQ(2 + 2, 4); }

TALLY_TEST(fails_with_context) {
  int row = 3;
  TALLY_INFO("row ", row);
  std::cout << "printed before the failure\n";
  ASSERT_EQ(row * 2, 7);
}

TALLY_TEST(skips) { TALLY_SKIP("no network here"); }

TALLY_TEST(expected_failure, tally::should_fail("mean of nothing")) {
  throw std::runtime_error("mean of nothing");
}

TALLY_TEST(ignored_one, tally::ignore("waits for a fix")) { FAIL("an ignored check ran"); }

TALLY_TEST_F(Counter, fixture) { ASSERT_EQ(count, 10); }

TALLY_TEST_CASES(doubles, kDoubles) { ASSERT_EQ(param.in * 2, param.out); }

TALLY_TEST(c_strings) {
  std::string a = "same", b = "same";
  ASSERT_EQ(a.c_str(), b.c_str());
}

TALLY_TEST(flaky) {
  static std::atomic<int> runs{0};
  int run = ++runs;
  std::optional<std::string> at = vesh::platform::env_text("TALLY_PROGRAM_FLAKY_AT");
  if (at && run == std::stoi(*at)) FAIL("failing on run ", run);
}

}  // TALLY_SUITE

TALLY_SUITE("threads") {

std::atomic<bool> g_beside_started{false};
std::atomic<bool> g_thread_failed{false};

// A plain std::thread of the check fails an expectation: its check fails
// and the run goes on.
TALLY_TEST(plain_fails) {
  if (asked("TALLY_PROGRAM_TOGETHER")) wait_for(g_beside_started);
  std::thread worker([] {
    EXPECT_EQ(1, 2);
    g_thread_failed = true;
  });
  worker.join();
}

TALLY_TEST(beside) {
  if (!asked("TALLY_PROGRAM_TOGETHER")) return;
  g_beside_started = true;
  wait_for(g_thread_failed);
}

TALLY_TEST(after_it) { ASSERT(true); }

}  // TALLY_SUITE

TALLY_SUITE("crash") {

TALLY_TEST(segfault) {
  if (asked("TALLY_PROGRAM_CRASH")) store_through_null();
}

TALLY_TEST(aborts) {
  if (asked("TALLY_PROGRAM_CRASH")) std::abort();
}

TALLY_TEST(exits) {
  if (asked("TALLY_PROGRAM_CRASH")) std::exit(3);
}

// Never end by themselves: only a time limit stops them, the check's own or
// the run's.
TALLY_TEST(hangs, tally::timeout(1)) {
  while (asked("TALLY_PROGRAM_CRASH")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TALLY_TEST(hangs_without_a_limit) {
  while (asked("TALLY_PROGRAM_CRASH")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TALLY_TEST(escapes_a_thread) {
  if (!asked("TALLY_PROGRAM_CRASH")) return;
  std::thread other([] { throw std::runtime_error("nobody catches this"); });
  other.join();
}

TALLY_TEST(terminate_request) {
  if (asked("TALLY_PROGRAM_CRASH")) std::raise(SIGTERM);
}

TALLY_TEST(passes_between) { std::cout << "still here\n"; }

}  // TALLY_SUITE
