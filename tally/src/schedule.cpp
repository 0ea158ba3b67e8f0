// The pool of worker threads and the coordinating loop. A worker takes the
// next check itself, names itself after it, runs it and hands back the result
// with its next claim, under one lock: the coordinating thread is woken only
// when it waits, and then takes every event that piled up at once. So a check
// costs a claim, a name and its own run, not the wake-up of a thread.
#include "schedule.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "board.h"
#include "capture.h"
#include "check_run.h"
#include "crash_report.h"
#include "isolate.h"
#include "vesh/platform/crash.h"
#include "vesh/platform/thread.h"

namespace tally::detail {
namespace {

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

// A check's own time limit, else the run's; 0: none.
double time_limit_of(const TestEntry& t, const RunPlan& plan) {
  return t.desc.timeout_secs > 0 ? t.desc.timeout_secs : plan.timeout_secs;
}

CheckResult run_claimed(const TestEntry& entry, const RunPlan& plan, BoardSeat& seat) {
  if (!should_run(entry, plan)) return CheckResult{&entry.desc, Outcome::kIgnored, {}, {}, 0, {}, 0};
  if (plan.isolation) {
    return run_isolated(entry, *plan.isolation, time_limit_of(entry, plan), seat);
  }
  return run_one(entry, Printing{plan.capture, plan.threads == 1}, seat);
}

struct Event {
  enum class Kind { kStarted, kFinished };
  // Constructors of their own, so that making a start event (under the
  // lock, once per check) builds the members and does not zero the whole
  // result first, as `{}` would.
  Event(std::size_t claim, std::int64_t at) : kind(Kind::kStarted), index(claim), started(at) {}
  Event(std::size_t claim, CheckResult r, PendingResult* p)
      : kind(Kind::kFinished), index(claim), result(std::move(r)), pending(p) {}
  Kind kind;
  std::size_t index;       // the claim's
  std::int64_t started = 0;  // kStarted: when, on the monotonic clock
  CheckResult result;      // kFinished
  PendingResult* pending = nullptr;  // kFinished: as a crash would write it
};

// What the workers and the coordinating thread share. The workers read the
// plan at every check: a copy of their own, on cache lines apart from what
// is written under the lock (the caller's stack holds the report beside
// the original).
struct Shared {
  explicit Shared(const RunPlan& p)
      : plan(p), in_order(!p.capture && p.threads == 1 && !p.isolation) {}
  const RunPlan plan;
  // Checks print directly on one thread: each waits until the report up to
  // its own "test ... " is written, so that its output follows that line.
  const bool in_order;
  alignas(64) std::mutex mutex;
  std::condition_variable wake;       // the coordinating thread waits on it
  std::condition_variable announced;  // in_order: a worker waits on it
  // Guarded by mutex:
  std::vector<Event> events;  // in the order they happened
  std::size_t next = 0;       // the next claim
  std::size_t working = 0;    // workers that have not ended
  std::size_t written = 0;    // in_order: checks whose start is written out
  bool stop = false;          // claim nothing more
  // Claims reported as timed out while their check still ran: their results
  // are dropped, and their workers are not waited for.
  std::set<std::size_t> abandoned;
};

// The longest single wait of the coordinating thread. Waits are bounded
// because a C library's condition variable can lose a wake-up under this
// pattern of one waiter and many signallers (glibc's bug 25847, seen with
// glibc 2.36 when only the first event after a wait signalled); signalling
// on every event makes a loss rare, and the bound makes one cost this much,
// never the run.
constexpr std::int64_t kMaxWaitNs = 50'000'000;

// Under the lock: hands over the worker's last result and claims the next
// check, started `now`; nothing when the run has no more for it.
std::optional<std::size_t> hand_over_and_claim(Shared& s, std::optional<Event>& finished,
                                               std::int64_t now) {
  if (finished) {
    bool dropped = s.abandoned.erase(finished->index) > 0;
    // Reported as timed out already: a crash from now on leaves it out too.
    if (dropped) mark_reported(finished->pending);
    if (!dropped) {
      if (s.plan.fail_fast && is_failure(finished->result.outcome)) s.stop = true;
      s.events.push_back(std::move(*finished));
    }
    finished.reset();
  }
  std::optional<std::size_t> claims = s.plan.claims();
  if (s.stop || (claims && s.next >= *claims)) {
    --s.working;
    return std::nullopt;
  }
  std::size_t index = s.next++;
  s.events.emplace_back(index, now);
  return index;
}

void work(Shared& s) {
  BoardSeat seat;
  vesh::platform::CrashStack crash_stack;
  std::optional<Event> finished;
  while (true) {
    std::optional<std::size_t> index;
    // Read before the lock, to keep its hold short.
    std::int64_t now = vesh::platform::monotonic_now_ns();
    {
      std::unique_lock lock(s.mutex);
      index = hand_over_and_claim(s, finished, now);
      // Cheap while nobody waits: the condition variable then makes no call.
      s.wake.notify_one();
      if (index && s.in_order) {
        s.announced.wait(lock, [&] { return s.written > *index || s.stop; });
      }
    }
    if (!index) return;
    const TestEntry& entry = s.plan.entry_at(*index);
    CheckResult r = run_claimed(entry, s.plan, seat);
    apply_time_limit(r, s.plan);
    PendingResult* pending = note_pending(r);
    finished.emplace(*index, std::move(r), pending);
  }
}

// A check that has started and not finished, as the coordinating thread
// knows it.
struct Running {
  std::size_t index;
  std::int64_t started;
  bool warned;
  std::int64_t limit_ns;  // in process: when it times out; 0 for none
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

  void count(const CheckResult& r) {
    switch (r.outcome) {
      case Outcome::kOk: ++end.passed; break;
      case Outcome::kIgnored: ++end.ignored; break;
      default: ++end.failed; break;
    }
  }

  void finished(CheckResult r) {
    count(r);
    reporter.check_finished(r);
    end.results.push_back(std::move(r));
  }

  // Hands a batch of events to the reporter, in the order they happened,
  // and counts the results.
  void dispatch(std::vector<Event>& batch) {
    for (Event& e : batch) {
      const TestEntry& entry = plan.entry_at(e.index);
      if (e.kind == Event::Kind::kStarted) {
        reporter.check_started(entry.desc);
        double limit = plan.isolation ? 0 : time_limit_of(entry, plan);
        running.push_back(Running{e.index, e.started, false,
                                  static_cast<std::int64_t>(limit * 1e9)});
        ++started;
        continue;
      }
      running.erase(std::find_if(running.begin(), running.end(),
                                 [&](const Running& r) { return r.index == e.index; }));
      finished(std::move(e.result));
      mark_reported(e.pending);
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
        reporter.check_slow(plan.entry_at(r.index).desc, kSlowSeconds);
      }
    }
  }

  // In this process a check past its time limit cannot be stopped: it is
  // reported as timed out, no further check starts, and the run ends once
  // the others running have ended, without waiting for it.
  void time_out(Shared& s, std::int64_t now) {
    for (auto it = running.begin(); it != running.end();) {
      if (it->limit_ns == 0 || now - it->started < it->limit_ns) {
        ++it;
        continue;
      }
      const TestEntry& entry = plan.entry_at(it->index);
      {
        std::lock_guard lock(s.mutex);
        s.abandoned.insert(it->index);
        s.stop = true;
      }
      end.abandoned = true;
      CheckResult r{&entry.desc, Outcome::kTimedOut, {}, {}, 0, {},
                    static_cast<double>(it->limit_ns) / 1e9};
      r.message = timed_out_text(r.exec_secs) +
                  "; a check cannot be stopped inside this process, so the run ends here "
                  "(--isolate runs each check in a process of its own)";
      it = running.erase(it);
      finished(std::move(r));
    }
  }

  // When the next notice or time limit falls due, bounded by kMaxWaitNs
  // from `now`.
  std::int64_t next_wake(std::int64_t now) const {
    std::int64_t wake = now + kMaxWaitNs;
    for (const Running& r : running) {
      if (!r.warned) wake = std::min(wake, r.started + slow_after_ns);
      if (r.limit_ns > 0) wake = std::min(wake, r.started + r.limit_ns);
    }
    return wake;
  }
};

// Waits until an event comes, every worker has ended or `wake` (monotonic)
// passes, and takes the events that are in. True when every worker that is
// not stuck in an abandoned check has ended: a worker ends in the same step
// that hands over its last result, so then every event is in.
bool take_events(Shared& s, std::int64_t wake, std::vector<Event>& batch) {
  std::unique_lock lock(s.mutex);
  auto ended = [&] { return s.working == s.abandoned.size(); };
  if (s.events.empty() && !ended()) {
    std::int64_t now = vesh::platform::monotonic_now_ns();
    s.wake.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(wake - now, 0)),
                    [&] { return !s.events.empty() || ended(); });
  }
  batch.swap(s.events);
  return ended();
}

}  // namespace

std::string timed_out_text(double secs) {
  return "timed out after " + float_text(secs, false) + " s";
}

namespace {

// The checks of the plan one after another on the calling thread, each
// handed to the reporter as it ends: for a child of --isolate, whose one
// check would otherwise wait for a thread to start and to hand it back.
RunEnd run_inline(const RunPlan& plan, Reporter& reporter) {
  BoardSeat seat;
  vesh::platform::CrashStack crash_stack;
  Coordinator c{plan, reporter, 0, {}, {}, 0};
  c.end.filtered_out = plan.filtered_out;
  for (const TestEntry* entry : plan.selected) {
    reporter.check_started(entry->desc);
    CheckResult r = run_claimed(*entry, plan, seat);
    apply_time_limit(r, plan);
    c.finished(std::move(r));
  }
  return std::move(c.end);
}

}  // namespace

RunEnd execute(const RunPlan& plan, Reporter& reporter, std::int64_t slow_after_ns,
               const std::function<bool()>& flush) {
  std::int64_t start = vesh::platform::monotonic_now_ns();
  CaptureScope capture(plan.capture);
  vesh::platform::install_crash_handlers(report_crash);
  if (plan.inline_single && plan.stack_size == 0) {
    RunEnd end = run_inline(plan, reporter);
    end.exec_secs = static_cast<double>(vesh::platform::monotonic_now_ns() - start) / 1e9;
    flush();
    return end;
  }
  Coordinator c{plan, reporter, slow_after_ns, {}, {}, 0};
  c.end.filtered_out = plan.filtered_out;

  // On the heap: a check past its time limit leaves its worker running, and
  // what it reads must outlive the run (see the end).
  auto shared = std::make_unique<Shared>(plan);
  Shared& s = *shared;
  bool writing = true;
  {
    // The report so far goes out before any check starts: a reader that is
    // already gone stops the run before it begins.
    ReportHold hold;
    writing = flush();
  }
  s.stop = !writing || plan.selected.empty();
  std::size_t workers = plan.selected.empty() ? 0 : plan.threads;
  if (std::optional<std::size_t> claims = plan.claims()) workers = std::min(workers, *claims);
  s.working = workers;
  std::vector<std::unique_ptr<vesh::platform::Thread>> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<vesh::platform::Thread>([&s] { work(s); }, plan.stack_size));
  }

  std::vector<Event> batch;
  bool ended = false;
  while (!ended) {
    if (s.in_order) {
      std::lock_guard lock(s.mutex);
      s.written = c.started;
      s.announced.notify_all();
    }
    ended = take_events(s, c.next_wake(vesh::platform::monotonic_now_ns()), batch);
    ReportHold hold;
    c.dispatch(batch);
    std::int64_t now = vesh::platform::monotonic_now_ns();
    c.warn_slow(now);
    c.time_out(s, now);
    // Written out before every wait: a check that hangs shows what came before.
    if (writing && !flush()) {
      writing = false;
      std::lock_guard lock(s.mutex);
      s.stop = true;
    }
  }
  if (c.end.abandoned) {
    // Its worker cannot be joined, and the process ends without it; until
    // then the check may still end (and its worker claim, and the check
    // print): what they touch stays.
    for (std::unique_ptr<vesh::platform::Thread>& t : pool) (void)t.release();
    (void)shared.release();
    capture.keep_for_good();
  }
  pool.clear();  // joins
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
