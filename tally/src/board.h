// Which checks run at this moment: one slot per worker thread while it
// lives, holding the check it runs and where that check's failures go. A
// crash reads the slots from its signal handler (plain atomic loads of
// names that outlive the run); a failure on a thread that is not a check's
// own finds its check here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tally_internal.h"

namespace tally::detail {

// The failures of one running check, from its own thread and from threads
// it started.
class CheckSink {
 public:
  void add(AssertionFailure failure);
  std::vector<AssertionFailure> take();

 private:
  std::mutex mutex_;
  std::vector<AssertionFailure> failures_;  // guarded by mutex_
  // Whether add() ever ran: take(), after the check has left the board,
  // then skips the lock of a check that had no failure (nearly every one).
  std::atomic<bool> added_{false};
};

// One run of one check: its worker's slot and the how-manieth check of that
// slot it is, so that a thread outliving its check finds it gone.
struct CheckRef {
  std::size_t slot = 0;
  std::uint64_t generation = 0;
};

// A worker's slot for its life. Workers past the last slot (more than 1024
// at once) go unrecorded.
class BoardSeat {
 public:
  BoardSeat();
  ~BoardSeat();
  BoardSeat(const BoardSeat&) = delete;
  BoardSeat& operator=(const BoardSeat&) = delete;
  // The check starts: the calling thread is its own thread from now on.
  void enter(const TestDesc* desc, CheckSink* sink);
  // The check's body has ended: no failure reaches its sink after this.
  void leave();

 private:
  std::optional<std::size_t> slot_;
};

// The check whose failures the calling thread reports: its own check, or
// that of the tally::in_check thread it is.
std::optional<CheckRef> current_check();
// Makes the calling thread report to `owner` (nothing: to no check).
void set_thread_owner(std::optional<CheckRef> owner);

// Adds `failure` to the sink of `ref`'s check; false when it has ended.
bool add_failure_to(const CheckRef& ref, const AssertionFailure& failure);
// Adds `failure` to every check running now; how many took it.
std::size_t add_failure_to_running(const AssertionFailure& failure);
// How many running checks would take a failure now.
std::size_t count_running_sinks();

// The checks running now, up to `max` of them, into `out`; how many. Plain
// atomic loads: safe inside a signal handler.
std::size_t running_checks(const TestDesc** out, std::size_t max);

}  // namespace tally::detail
