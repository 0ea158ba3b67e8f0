// A second runner on the harness, with a small table of its own that shows
// each kind of result: the end-to-end tests of the runner's command line and
// reports run it and compare what it prints with saved outputs.
//
// TALLY_DEMO_SLOW_AFTER_MS shortens the wait before the "has been running for
// over" line, so that a test sees the line without waiting a minute, and
// TALLY_DEMO_SLEEP_MS sets how long the sleeping check sleeps (500 ms).
// TALLY_DEMO_TABLE=stray runs the second table instead: checks that print
// around the captured streams, log through std::clog, fail leaving output
// behind, and look at their worker and at the log file (TALLY_DEMO_LOGFILE).
// TALLY_DEMO_TABLE=crash runs checks that end the process: one dereferences
// null, one overflows its stack, one lets an exception escape a thread of its
// own; and one that passes before them.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/probes.h"
#include "tally/tally.h"
#include "tally_internal.h"

#define TALLY_PREFIX "demo::tests::"
#define TALLY_SOURCE "tests\\tally_demo"

namespace demo::tests {

TALLY_CHECK(condition_fails) {
  // Text that neither JSON nor XML may carry as it stands.
  std::cout << "before the failure: <tag> & \"quoted\" \x01 \xff\n";
  std::vector<int> values{1, 2};
  ASSERT(values.empty());
}

TALLY_CHECK(equality_fails) { ASSERT_EQ(std::string("left"), std::string("right")); }

TALLY_CHECK(passes) { ASSERT_EQ(2 + 2, 4); }

TALLY_CHECK(prints) {
  std::cout << "hello from standard output\n";
  std::cerr << "hello from standard error\n";
}

// A body that gives a status code instead of returning nothing.
[[maybe_unused]] constexpr std::uint32_t returns_status_line_ = __LINE__ + 1;
int returns_status() { return 3; }

// Sleeps 500 ms, or TALLY_DEMO_SLEEP_MS: the tests whose runs do not look at
// its time set 0, so that they do not wait for it.
TALLY_CHECK(slow) {
  std::optional<std::string> ms = vesh::platform::env_text("TALLY_DEMO_SLEEP_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::stoll(*ms) : 500));
}

// With TALLY_MIN_STACK set, the thread must have at least that much stack.
TALLY_CHECK(stack_size) {
  std::optional<std::string> wanted = vesh::platform::env_text("TALLY_MIN_STACK");
  if (!wanted) return;
  std::size_t have = vesh::platform::current_thread_stack_size();
  std::cout << "stack size: " << have << "\n";
  ASSERT_MSG(have >= std::stoull(*wanted), "stack of ", have, " bytes, asked for ", *wanted);
}

std::span<const tally::TestEntry> table() {
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(condition_fails),
      TALLY_ENTRY(equality_fails),
      TALLY_ENTRY(passes),
      TALLY_ENTRY(prints),
      TALLY_ENTRY(returns_status),
      TALLY_ENTRY(slow),
      TALLY_ENTRY(stack_size),
  };
  return entries;
}

}  // namespace demo::tests

#undef TALLY_PREFIX
#define TALLY_PREFIX "stray::tests::"

namespace stray::tests {

TALLY_CHECK(clog_line) { std::clog << "from clog\n"; }

// Leaves captured output and the id of its worker behind.
TALLY_CHECK(fails_leaving_output) {
  std::cout << "worker id: " << vesh::platform::current_thread_id() << "\n";
  FAIL("failing on purpose");
}

// Runs after a failed check: its output holds only its own line, and on
// Linux the system knows its thread by its name (shortened to 15 bytes).
TALLY_CHECK(later_check_starts_clean) {
#ifdef __linux__
  std::string comm = REQUIRE_OK(vesh::platform::read_file("/proc/thread-self/comm"));
  std::string name = "stray::tests::later_check_starts_clean";
  ASSERT_EQ(comm, name.substr(0, 15) + "\n");
#endif
  std::cout << "clean\n";
}

// With TALLY_DEMO_LOGFILE naming the --logfile, the lines of the checks that
// finished before this one are in the file while it runs. It waits for them
// (the coordinating thread writes them as it learns of the results), giving
// up after half a minute.
TALLY_CHECK(log_has_earlier_lines) {
  std::optional<std::string> path = vesh::platform::env_text("TALLY_DEMO_LOGFILE");
  if (!path) return;
  const std::string wanted =
      "ok stray::tests::clog_line\n"
      "failed stray::tests::fails_leaving_output\n"
      "ok stray::tests::later_check_starts_clean\n";
  std::string log;
  for (int i = 0; i < 3000 && log != wanted; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vesh::platform::IoResult<std::string> read = vesh::platform::read_file(*path);
    log = read ? *read : std::string();
  }
  ASSERT_EQ(log, wanted);
}

// Bytes that no capture of the streams sees: the C runtime's stdout (with
// and without a line end), a write to descriptor 1, and a thread of the
// check's own.
TALLY_CHECK(prints_around_the_streams) {
  std::printf("stray printf without a line end");
  std::puts("stray puts line");
  std::fputs("stray fputs line, flushed\n", stdout);
  std::fflush(stdout);
  (void)vesh::platform::write_stdout("stray line through the platform layer\n");
  std::thread other([] {
    std::cout << "stray line from a thread of the check\n";
    std::printf("stray printf from a thread of the check\n");
  });
  other.join();
}

std::span<const tally::TestEntry> table() {
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(clog_line),
      TALLY_ENTRY(fails_leaving_output),
      TALLY_ENTRY(later_check_starts_clean),
      TALLY_ENTRY(log_has_earlier_lines),
      TALLY_ENTRY(prints_around_the_streams),
  };
  return entries;
}

}  // namespace stray::tests

#undef TALLY_PREFIX
#define TALLY_PREFIX "crash::tests::"

namespace crash::tests {

int* volatile g_nowhere = nullptr;

// The store itself faults, also in a build with the undefined-behaviour
// sanitizer, which would otherwise stop the process before it.
#if defined(__GNUC__)
__attribute__((no_sanitize("undefined")))
#endif
void store_through_null() {
  *g_nowhere = 1;
}

// Passes; selected before the one that crashes, it has ended when the crash
// comes, and the report must not name it.
TALLY_CHECK(before_the_crash) {}

TALLY_CHECK(dereferences_null) {
  std::cout << "about to dereference null\n";
  store_through_null();
}

// Recurses until the thread's stack runs out: the report then runs on the
// worker's alternate signal stack.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
std::size_t recurse(std::size_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // A bound no stack reaches, which keeps the compiler from calling the
  // recursion infinite.
  if (depth == std::size_t{1} << 40) return 0;
  return recurse(depth + 1) + static_cast<std::size_t>(frame[0]);
}

TALLY_CHECK(escapes_a_thread) {
  std::thread other([] { throw std::runtime_error("nobody catches this"); });
  other.join();
}

TALLY_CHECK(overflows_its_stack) { (void)recurse(0); }

TALLY_CHECK(passes) {}

std::span<const tally::TestEntry> table() {
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(before_the_crash),
      TALLY_ENTRY(dereferences_null),
      TALLY_ENTRY(escapes_a_thread),
      TALLY_ENTRY(overflows_its_stack),
      TALLY_ENTRY(passes),
  };
  return entries;
}

}  // namespace crash::tests

int main() {
  std::optional<std::string> which = vesh::platform::env_text("TALLY_DEMO_TABLE");
  std::span<const tally::TestEntry> entries =
      which == "stray"   ? stray::tests::table()
      : which == "crash" ? crash::tests::table()
                         : demo::tests::table();
  std::vector<const tally::TestEntry*> table;
  for (const tally::TestEntry& e : entries) table.push_back(&e);
  std::int64_t slow_after_ns = std::int64_t{tally::detail::kSlowSeconds} * 1'000'000'000;
  if (std::optional<std::string> ms = vesh::platform::env_text("TALLY_DEMO_SLOW_AFTER_MS")) {
    slow_after_ns = std::stoll(*ms) * 1'000'000;
  }
  return tally::detail::run_tests_with(table, vesh::platform::process_arguments(), slow_after_ns);
}
