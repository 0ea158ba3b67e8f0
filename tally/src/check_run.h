// Running one check on the calling worker thread, in two steps: the attempt
// (the body under capture, how it ended and how long it took) while the
// check is on the board, then the verdict (failed expectations, the
// expected-failure rule, the failure report) once it has left it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "tally_internal.h"

namespace tally::detail {

// How the body of a check ended, before the verdict.
struct Attempt {
  Outcome outcome = Outcome::kOk;
  std::string message;                    // a returned failure text, a skip's reason
  std::optional<AssertionFailure> fatal;  // what ended the body early
  std::string output;                     // what the check printed
  double exec_secs = 0;
};

// How a check prints: into its captured output, or directly; directly and
// alone (one check at a time), what it printed is flushed before its result
// line follows it.
struct Printing {
  bool capture = true;
  bool alone = false;
};

// Runs the body, printing as `printing` says. Its failures from other
// threads and its expectations land in the sink of the board's slot.
Attempt attempt_check(const TestEntry& entry, Printing printing);

// The result of the attempt, with the failures collected meanwhile (in the
// order they happened); the failure report goes into the output, or to
// standard error when not captured.
CheckResult settle_check(const TestEntry& entry, Attempt attempt,
                         std::vector<AssertionFailure> expectations, bool capture);

// Both steps, with the check on `seat` while its body runs.
CheckResult run_one(const TestEntry& entry, Printing printing, BoardSeat& seat);

}  // namespace tally::detail
