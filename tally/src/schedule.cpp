// The pool of worker threads and the coordinating loop. A worker takes the
// next check itself, names itself after it, runs it and hands back the result
// with its next claim, under one lock: the coordinating thread is woken only
// when it waits, and then takes every event that piled up at once. So a check
// costs a claim, a name and its own run, not the wake-up of a thread.
#include "schedule.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

#include "capture.h"
#include "vesh/platform/crash.h"
#include "vesh/platform/thread.h"

namespace tally::detail {
namespace {

std::atomic<bool> g_backtrace_note_shown{false};

// ---- Which checks run, for a crash report ----------------------------------

// One slot per worker thread while it lives, holding the check it runs. A
// crash reads them from its signal handler: plain atomic loads, and names
// that outlive the run. Workers past the last slot (more than this many at
// once) go unrecorded.
struct BoardSlot {
  std::atomic<bool> taken{false};
  std::atomic<const TestDesc*> check{nullptr};
};
constexpr std::size_t kBoardSlots = 1024;
BoardSlot g_board[kBoardSlots];

// A worker's slot for its life.
class BoardSeat {
 public:
  BoardSeat() {
    for (BoardSlot& slot : g_board) {
      bool expected = false;
      if (slot.taken.compare_exchange_strong(expected, true)) {
        slot_ = &slot;
        return;
      }
    }
  }
  ~BoardSeat() {
    if (slot_ == nullptr) return;
    slot_->check.store(nullptr, std::memory_order_release);
    slot_->taken.store(false, std::memory_order_release);
  }
  BoardSeat(const BoardSeat&) = delete;
  BoardSeat& operator=(const BoardSeat&) = delete;
  void running(const TestDesc* desc) {
    if (slot_ != nullptr) slot_->check.store(desc, std::memory_order_release);
  }

 private:
  BoardSlot* slot_ = nullptr;
};

void crash_text(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  vesh::platform::crash_write(text, n);
}

// Runs inside a signal handler: writes only, through the platform's
// async-signal-safe write.
void report_crash(const char* cause) {
  crash_text("\nerror: the process got ");
  crash_text(cause);
  bool any = false;
  for (BoardSlot& slot : g_board) {
    const TestDesc* desc = slot.check.load(std::memory_order_acquire);
    if (desc == nullptr) continue;
    crash_text(any ? ", " : " while these checks ran: ");
    vesh::platform::crash_write(desc->name.data(), desc->name.size());
    any = true;
  }
  crash_text(any ? "\n" : " while no check ran\n");
}

// The report of a fatal failure, as it stands in the check's output. Made on
// the check's own thread, which carries the check's name.
std::string failure_report(const TestDesc& desc, const std::string& message,
                           const SourceLoc* where, const std::vector<std::string>& backtrace) {
  std::string out = "\nthread '" + std::string(desc.name) + "' (" +
                    std::to_string(vesh::platform::current_thread_id()) + ") failed";
  if (where != nullptr) {
    out += " at " + std::string(where->file) + ":" + std::to_string(where->line) + ":" +
           std::to_string(where->column);
  }
  out += ":\n" + message + "\n";
  if (!backtrace.empty()) {
    out += "stack backtrace:\n";
    for (std::size_t i = 0; i < backtrace.size(); ++i) {
      out += "  " + std::to_string(i) + ": " + backtrace[i] + "\n";
    }
  } else if (!backtrace_enabled() && !g_backtrace_note_shown.exchange(true)) {
    out += std::string("note: set the environment variable ") + kBacktraceVar +
           "=1 to see the stack of the failed thread\n";
  }
  return out;
}

// Runs one check on the calling worker. Everything the harness keeps per
// thread (the capture target) is set here and reset before it returns, so
// nothing of one check reaches the next on the same worker.
CheckResult run_one(const TestEntry& entry, bool capture) {
  CheckResult r;
  r.desc = &entry.desc;
  vesh::platform::set_thread_name(entry.desc.name);
  if (capture) set_capture_target(&r.output);
  std::int64_t start = vesh::platform::monotonic_now_ns();
  std::string report;
  std::optional<std::string> fatal_message;
  std::vector<AssertionFailure> expectations;
  set_expectations(&expectations);
  try {
    std::optional<std::string> text = entry.fn();
    r.outcome = text ? Outcome::kFailedMsg : Outcome::kOk;
    if (text) r.message = std::move(*text);
  } catch (const AssertionFailure& f) {
    r.outcome = Outcome::kFailed;
    fatal_message = f.message;
    report = failure_report(entry.desc, f.message, &f.where, f.backtrace);
  } catch (const std::exception& e) {
    r.outcome = Outcome::kFailed;
    report = failure_report(entry.desc, std::string("uncaught exception: ") + e.what(), nullptr, {});
  } catch (...) {
    r.outcome = Outcome::kFailed;
    report = failure_report(entry.desc, "uncaught exception of unknown type", nullptr, {});
  }
  r.exec_secs = static_cast<double>(vesh::platform::monotonic_now_ns() - start) / 1e9;
  set_expectations(nullptr);
  if (!expectations.empty()) {
    // Every failed expectation in the order they failed, then the fatal
    // failure that ended the check, if any.
    std::string reports;
    for (const AssertionFailure& f : expectations) {
      reports += failure_report(entry.desc, f.message, &f.where, f.backtrace);
    }
    report = reports + report;
    if (r.outcome == Outcome::kOk) r.outcome = Outcome::kFailed;
    if (!fatal_message) fatal_message = expectations.front().message;
  }
  if (!capture) {
    // Printed directly: out before the result line that follows.
    std::cout.flush();
    std::fflush(stdout);
  }
  set_capture_target(nullptr);
  // A check expected to fail passes by failing fatally (with the expected
  // text in its message, when one is given).
  if (entry.desc.should_fail != ShouldFail::kNo) {
    if (r.outcome == Outcome::kOk || r.outcome == Outcome::kFailedMsg) {
      r.outcome = Outcome::kFailedMsg;
      r.message = "the check did not fail as it was expected to";
    } else if (entry.desc.should_fail == ShouldFail::kYesWithMessage &&
               (!fatal_message ||
                fatal_message->find(entry.desc.expected_message) == std::string::npos)) {
      r.outcome = Outcome::kFailedMsg;
      r.message = "the check failed, but its failure message does not contain " +
                  quote(entry.desc.expected_message);
    } else {
      r.outcome = Outcome::kOk;
      report.clear();
    }
  }
  if (!report.empty()) {
    if (capture) {
      r.output += report;
    } else {
      (void)vesh::platform::write_stderr(report);
    }
  }
  return r;
}

bool should_run(const TestEntry& t, const RunPlan& plan) {
  return plan.run_checks && (!t.desc.ignore || plan.run_ignored);
}

// With --ensure-time a passed check over its critical time fails.
void apply_time_limit(CheckResult& r, const RunPlan& plan) {
  if (!plan.ensure_time || r.outcome != Outcome::kOk) return;
  const TimeLimit& limit = plan.limits.of(r.desc->test_type);
  if (r.exec_secs * 1000.0 <= static_cast<double>(limit.critical_ms)) return;
  r.outcome = Outcome::kTimedOut;
  r.message = std::string("the check ran for ") + seconds_text(r.exec_secs, 3) +
              "s, over its critical time of " +
              seconds_text(static_cast<double>(limit.critical_ms) / 1000.0, 3) + "s";
}

struct Event {
  enum class Kind { kStarted, kFinished };
  Kind kind;
  std::size_t index;       // into plan.selected
  std::int64_t started;    // kStarted: when, on the monotonic clock
  CheckResult result;      // kFinished
};

// What the workers and the coordinating thread share.
struct Shared {
  explicit Shared(const RunPlan& p)
      : plan(p), in_order(!p.capture && p.threads == 1) {}
  const RunPlan& plan;
  // Checks print directly on one thread: each waits until the report up to
  // its own "test ... " is written, so that its output follows that line.
  const bool in_order;
  std::mutex mutex;
  std::condition_variable wake;       // the coordinating thread waits on it
  std::condition_variable announced;  // in_order: a worker waits on it
  // Guarded by mutex:
  std::vector<Event> events;  // in the order they happened
  std::size_t next = 0;       // the next check to claim
  std::size_t working = 0;    // workers that have not ended
  std::size_t written = 0;    // in_order: checks whose start is written out
  bool stop = false;          // claim nothing more
};

// The longest single wait of the coordinating thread. Waits are bounded
// because a C library's condition variable can lose a wake-up under this
// pattern of one waiter and many signallers (glibc's bug 25847, seen with
// glibc 2.36 when only the first event after a wait signalled); signalling
// on every event makes a loss rare, and the bound makes one cost this much,
// never the run.
constexpr std::int64_t kMaxWaitNs = 50'000'000;

void work(Shared& s) {
  BoardSeat seat;
  vesh::platform::CrashStack crash_stack;
  std::optional<Event> finished;
  while (true) {
    const TestEntry* entry = nullptr;
    std::size_t index = 0;
    {
      std::unique_lock lock(s.mutex);
      if (finished) {
        if (s.plan.fail_fast && is_failure(finished->result.outcome)) s.stop = true;
        s.events.push_back(std::move(*finished));
        finished.reset();
      }
      if (!s.stop && s.next < s.plan.selected.size()) {
        index = s.next++;
        entry = s.plan.selected[index];
        s.events.push_back(
            Event{Event::Kind::kStarted, index, vesh::platform::monotonic_now_ns(), {}});
      } else {
        --s.working;
      }
      // Cheap while nobody waits: the condition variable then makes no call.
      s.wake.notify_one();
      if (entry != nullptr && s.in_order) {
        s.announced.wait(lock, [&] { return s.written > index || s.stop; });
      }
    }
    if (entry == nullptr) return;
    seat.running(&entry->desc);
    CheckResult r = should_run(*entry, s.plan)
                        ? run_one(*entry, s.plan.capture)
                        : CheckResult{&entry->desc, Outcome::kIgnored, {}, {}, 0};
    seat.running(nullptr);
    apply_time_limit(r, s.plan);
    finished = Event{Event::Kind::kFinished, index, 0, std::move(r)};
  }
}

// A check that has started and not finished, as the coordinating thread
// knows it.
struct Running {
  std::size_t index;
  std::int64_t started;
  bool warned;
};

// The coordinating thread's side of a run: what it has told the reporter so
// far and the checks it knows to be running.
struct Coordinator {
  const RunPlan& plan;
  Reporter& reporter;
  std::int64_t slow_after_ns;
  RunEnd end;
  std::vector<Running> running;  // in start order
  std::size_t started = 0;       // start events handed on

  // Hands a batch of events to the reporter, in the order they happened,
  // and counts the results.
  void dispatch(std::vector<Event>& batch) {
    for (Event& e : batch) {
      const TestEntry& entry = *plan.selected[e.index];
      if (e.kind == Event::Kind::kStarted) {
        reporter.check_started(entry.desc);
        running.push_back(Running{e.index, e.started, false});
        ++started;
        continue;
      }
      running.erase(std::find_if(running.begin(), running.end(),
                                 [&](const Running& r) { return r.index == e.index; }));
      CheckResult& r = e.result;
      switch (r.outcome) {
        case Outcome::kOk: ++end.passed; break;
        case Outcome::kIgnored: ++end.ignored; break;
        default: ++end.failed; break;
      }
      reporter.check_finished(r);
      end.results.push_back(std::move(r));
    }
    batch.clear();
  }

  // The "has been running for over" notice, once, for each check running
  // longer than slow_after_ns at `now`.
  void warn_slow(std::int64_t now) {
    for (Running& r : running) {
      if (!r.warned && now - r.started >= slow_after_ns) {
        r.warned = true;
        // Named as the nominal wait even when a test of the harness shortens it.
        reporter.check_slow(plan.selected[r.index]->desc, kSlowSeconds);
      }
    }
  }

  // When the next notice falls due, bounded by kMaxWaitNs from `now`.
  std::int64_t next_wake(std::int64_t now) const {
    std::int64_t wake = now + kMaxWaitNs;
    for (const Running& r : running) {
      if (!r.warned) wake = std::min(wake, r.started + slow_after_ns);
    }
    return wake;
  }
};

// Waits until an event comes, every worker has ended or `wake` (monotonic)
// passes, and takes the events that are in. True when every worker has ended:
// a worker ends in the same step that hands over its last result, so then
// every event is in.
bool take_events(Shared& s, std::int64_t wake, std::vector<Event>& batch) {
  std::unique_lock lock(s.mutex);
  if (s.events.empty() && s.working > 0) {
    std::int64_t now = vesh::platform::monotonic_now_ns();
    s.wake.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(wake - now, 0)),
                    [&] { return !s.events.empty() || s.working == 0; });
  }
  batch.swap(s.events);
  return s.working == 0;
}

}  // namespace

RunEnd execute(const RunPlan& plan, Reporter& reporter, std::int64_t slow_after_ns,
               const std::function<bool()>& flush) {
  std::int64_t start = vesh::platform::monotonic_now_ns();
  CaptureScope capture(plan.capture);
  vesh::platform::install_crash_handlers(report_crash);
  Coordinator c{plan, reporter, slow_after_ns, {}, {}, 0};
  c.end.filtered_out = plan.filtered_out;

  Shared s(plan);
  // The report so far goes out before any check starts: a reader that is
  // already gone stops the run before it begins.
  bool writing = flush();
  s.stop = !writing;
  std::size_t workers = std::min(plan.threads, plan.selected.size());
  s.working = workers;
  std::vector<std::unique_ptr<vesh::platform::Thread>> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<vesh::platform::Thread>([&s] { work(s); }, plan.stack_size));
  }

  std::vector<Event> batch;
  while (true) {
    // Written out before every wait: a check that hangs shows what came before.
    if (writing && !flush()) {
      writing = false;
      std::lock_guard lock(s.mutex);
      s.stop = true;
    }
    if (s.in_order) {
      std::lock_guard lock(s.mutex);
      s.written = c.started;
      s.announced.notify_all();
    }
    bool ended = take_events(s, c.next_wake(vesh::platform::monotonic_now_ns()), batch);
    c.dispatch(batch);
    c.warn_slow(vesh::platform::monotonic_now_ns());
    if (ended) break;
  }
  pool.clear();  // joins
  if (writing) (void)flush();
  c.end.exec_secs = static_cast<double>(vesh::platform::monotonic_now_ns() - start) / 1e9;
  return std::move(c.end);
}

RunEnd run_checks(std::span<const TestEntry* const> selected, std::size_t threads,
                  Reporter& reporter) {
  RunPlan plan;
  plan.selected.assign(selected.begin(), selected.end());
  plan.threads = threads;
  return execute(plan, reporter, std::int64_t{kSlowSeconds} * 1'000'000'000, [] { return true; });
}

}  // namespace tally::detail
