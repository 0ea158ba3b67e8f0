// A second runner on the harness, with a small table of its own that shows
// each kind of result: the end-to-end tests of the runner's command line and
// reports run it and compare what it prints with saved outputs.
//
// TALLY_DEMO_SLOW_AFTER_MS shortens the wait before the "has been running for
// over" line, so that a test sees the line without waiting a minute.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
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

TALLY_CHECK(slow) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// With TALLY_MIN_STACK set, the thread must have at least that much stack.
TALLY_CHECK(stack_size) {
  std::optional<std::string> wanted = platform::env_text("TALLY_MIN_STACK");
  if (!wanted) return;
  std::size_t have = platform::current_thread_stack_size();
  std::cout << "stack size: " << have << "\n";
  ASSERT_MSG(have >= std::stoull(*wanted), "stack of ", have, " bytes, asked for ", *wanted);
}

}  // namespace demo::tests

int main() {
  using namespace demo::tests;
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(condition_fails),
      TALLY_ENTRY(equality_fails),
      TALLY_ENTRY(passes),
      TALLY_ENTRY(prints),
      TALLY_ENTRY(returns_status),
      TALLY_ENTRY(slow),
      TALLY_ENTRY(stack_size),
  };
  std::vector<const tally::TestEntry*> table;
  for (const tally::TestEntry& e : entries) table.push_back(&e);
  std::int64_t slow_after_ns = std::int64_t{tally::detail::kSlowSeconds} * 1'000'000'000;
  if (std::optional<std::string> ms = platform::env_text("TALLY_DEMO_SLOW_AFTER_MS")) {
    slow_after_ns = std::stoll(*ms) * 1'000'000;
  }
  return tally::detail::run_tests_with(table, platform::process_arguments(), slow_after_ns);
}
