// Isolation: with --isolate each check runs in a process of its own, so a
// check that crashes, aborts, exits or hangs past its time limit fails
// alone, with what happened, and the run goes on. (Without --isolate the
// first crash ends the process, after the crash report names the check.)
//
// run: --isolate --test-threads 1
// prints: test crashing::reads_through_null ... FAILED
// prints: test crashing::exits_midway ... FAILED
// prints: test crashing::never_ends ... FAILED
// prints: test crashing::still_runs ... ok
// prints: note: the check's process exited with status 7 before the check finished
// prints: note: timed out after 1 s
// prints: test result: FAILED. 1 passed; 3 failed
// status: 101
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tally/tally.h"

namespace {

int* volatile g_nowhere = nullptr;

}  // namespace

TALLY_SUITE("crashing") {

TALLY_TEST(reads_through_null) { ASSERT_EQ(*g_nowhere, 0); }

TALLY_TEST(exits_midway) { std::exit(7); }

// Its own time limit; --timeout SECONDS gives every check one.
TALLY_TEST(never_ends, tally::timeout(1)) {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TALLY_TEST(still_runs) { ASSERT_EQ(1 + 1, 2); }

}  // TALLY_SUITE
