// Scheduling: a pool of worker threads runs the selected checks, each worker
// taking the next check when it is free, while the coordinating thread (the
// caller) hands what happens to the reporter. Only the coordinating thread
// calls the reporter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tally_internal.h"

namespace tally::detail {

// How --isolate starts a check's child process: this program with the
// check's name (see isolate.h).
struct Isolation {
  std::string program;  // the running program's own path
};

struct RunPlan {
  std::vector<const TestEntry*> selected;  // in the order they start, in each round
  std::size_t filtered_out = 0;
  std::size_t threads = 1;     // checks at once: the size of the pool
  std::size_t stack_size = 0;  // of each worker; 0 keeps the system's default
  bool capture = true;
  bool run_checks = true;     // false with --bench alone: checks show as ignored
  bool run_ignored = false;   // --ignored or --include-ignored
  bool fail_fast = false;     // --fail-fast, or --repeat until-fail
  bool ensure_time = false;   // a passed check over its critical time fails
  TimeLimits limits;
  std::optional<std::uint64_t> shuffle_seed;
  std::uint64_t rounds = 1;   // each check this many times in turn; 0: no bound
  std::optional<Isolation> isolation;  // --isolate
  // A check's time limit when its definition gives none; 0: none.
  double timeout_secs = 0;
  // The one check of an isolated child runs on the calling thread, with no
  // pool and no coordinating loop (unless a stack size asks for a thread).
  bool inline_single = false;

  // The check that the index-th claim of the run starts.
  const TestEntry& entry_at(std::size_t index) const {
    return *selected[index < selected.size() ? index : index % selected.size()];
  }
  // How many claims the run has; nothing when the rounds have no bound.
  std::optional<std::size_t> claims() const {
    if (rounds == 0) return std::nullopt;
    return selected.size() * rounds;
  }
};

// Runs the plan and tells `reporter` every check's start, slow notice and end
// (but not run_started or run_finished). `slow_after_ns` is how long a check
// runs before its "has been running for over" notice. `flush` is called
// whenever the coordinating thread is about to wait, to write out what the
// reporter printed; when it gives false (the reader is gone) no further check
// starts, the running ones end and the run returns. RunEnd::abandoned: a
// check past its time limit still runs in this process (see there).
RunEnd execute(const RunPlan& plan, Reporter& reporter, std::int64_t slow_after_ns,
               const std::function<bool()>& flush);

// Runs `selected` in the given order, `threads` at a time, capturing their
// output, and tells `reporter` (but not its run_started or run_finished):
// a run without a command line or environment, for the harness's own tests.
RunEnd run_checks(std::span<const TestEntry* const> selected, std::size_t threads,
                  Reporter& reporter);

// "timed out after 2 s", "timed out after 0.5 s".
std::string timed_out_text(double secs);

}  // namespace tally::detail
