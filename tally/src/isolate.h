// --isolate: each check in a child process of its own, the same program
// started again with `--isolated-child NAME`. The child runs that one check
// as a run in process does and writes its result as one JSON line to its
// standard output (the child reporter below); the parent reads it back. A
// child that ends without writing it (a fault, an abort, an exit() of the
// check's own) or that outlives the check's time limit fails the check with
// what happened, and the run goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board.h"
#include "schedule.h"
#include "tally_internal.h"

namespace tally::detail {

// Runs `entry` in a child process, on `seat` meanwhile; `limit_secs` ends
// the child when it runs that long (0: no limit).
CheckResult run_isolated(const TestEntry& entry, const Isolation& how, double limit_secs,
                         BoardSeat& seat);

// The child's reporter: the one result, as the line the parent reads.
std::unique_ptr<Reporter> make_child_reporter(Output& out, Output& err,
                                              const ReporterConfig& config);

// The line of a result and back; nothing when `line` is not one.
std::string child_record(const CheckResult& r);
std::optional<CheckResult> read_child_record(std::string_view line, const TestDesc& desc);

}  // namespace tally::detail
