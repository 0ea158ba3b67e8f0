// One check on the calling worker: the attempt, then the verdict.
#include "check_run.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>

#include "capture.h"
#include "vesh/platform/thread.h"

namespace tally::detail {
namespace {

std::atomic<bool> g_backtrace_note_shown{false};

// The report of a failure, as it stands in the check's output. Made on the
// check's own thread, which carries the check's name.
std::string failure_report(const TestDesc& desc, const AssertionFailure& f) {
  bool has_position = f.has_position;
  std::string out = "\nthread '" + std::string(desc.name) + "' (" +
                    std::to_string(vesh::platform::current_thread_id()) + ") failed";
  if (has_position) {
    out += " at " + std::string(f.where.file) + ":" + std::to_string(f.where.line) + ":" +
           std::to_string(f.where.column);
  }
  out += ":\n" + f.message + "\n";
  if (!f.backtrace.empty()) {
    out += "stack backtrace:\n";
    for (std::size_t i = 0; i < f.backtrace.size(); ++i) {
      out += "  " + std::to_string(i) + ": " + f.backtrace[i] + "\n";
    }
  } else if (!backtrace_enabled() && !g_backtrace_note_shown.exchange(true)) {
    out += std::string("note: set the environment variable ") + kBacktraceVar +
           "=1 to see the stack of the failed thread\n";
  }
  return out;
}

Failure failure_of(const AssertionFailure& f) {
  Failure out{f.message, {}, 0, 0};
  if (f.has_position) {
    out.file = f.where.file;
    out.line = f.where.line;
    out.column = f.where.column;
  }
  return out;
}

std::optional<std::string> call(const TestEntry& entry) {
  return entry.fn != nullptr ? entry.fn() : entry.fn_with(entry.context);
}

// Sorts out how the body ended: returned (with or without a failure text),
// failed fatally, skipped itself, or let an exception escape.
void call_body(const TestEntry& entry, Attempt& a) {
  try {
    std::optional<std::string> text = call(entry);
    a.outcome = text ? Outcome::kFailedMsg : Outcome::kOk;
    if (text) a.message = std::move(*text);
  } catch (const AssertionFailure& f) {
    a.outcome = Outcome::kFailed;
    a.fatal = f;
  } catch (const SkipRequest& s) {
    a.outcome = Outcome::kIgnored;
    a.message = s.reason;
  } catch (const std::exception& e) {
    a.outcome = Outcome::kFailed;
    a.fatal = AssertionFailure{std::string("uncaught exception: ") + e.what(), {}, {}, false};
  } catch (...) {
    a.outcome = Outcome::kFailed;
    a.fatal = AssertionFailure{"uncaught exception of unknown type", {}, {}, false};
  }
}

// Every failed expectation in the order they failed, then the fatal failure
// that ended the check, if any: into the result's failures and the report.
// Failed expectations fail a check that returned or skipped itself.
std::string fold_failures(const TestDesc& desc, const Attempt& a,
                          const std::vector<AssertionFailure>& expectations, CheckResult& r) {
  std::string report;
  for (const AssertionFailure& f : expectations) {
    report += failure_report(desc, f);
    r.failures.push_back(failure_of(f));
  }
  if (a.fatal) {
    report += failure_report(desc, *a.fatal);
    r.failures.push_back(failure_of(*a.fatal));
  }
  if (!expectations.empty() && (r.outcome == Outcome::kOk || r.outcome == Outcome::kIgnored)) {
    r.outcome = Outcome::kFailed;
    r.message.clear();
  }
  return report;
}

// A check expected to fail passes by failing fatally (with the expected text
// in its failure message, or in an escaped exception's, when one is given);
// then its failure report is not shown.
// The message matched is the fatal failure's, else the first failed
// expectation's.
void apply_should_fail(const TestDesc& desc, const std::string* message, CheckResult& r,
                       std::string& report) {
  if (desc.should_fail == ShouldFail::kNo || r.outcome == Outcome::kIgnored) return;
  if (r.outcome == Outcome::kOk || r.outcome == Outcome::kFailedMsg) {
    r.outcome = Outcome::kFailedMsg;
    r.message = "the check did not fail as it was expected to";
    return;
  }
  if (desc.should_fail == ShouldFail::kYesWithMessage &&
      (message == nullptr || message->find(desc.expected_message) == std::string::npos)) {
    r.outcome = Outcome::kFailedMsg;
    r.message = "the check failed, but its failure message does not contain " +
                quote(desc.expected_message);
    return;
  }
  r.outcome = Outcome::kOk;
  r.failures.clear();
  report.clear();
}

}  // namespace

Attempt attempt_check(const TestEntry& entry, Printing printing) {
  Attempt a;
  vesh::platform::set_thread_name(entry.desc.name);
  if (printing.capture) set_capture_target(&a.output);
  std::int64_t start = vesh::platform::monotonic_now_ns();
  call_body(entry, a);
  a.exec_secs = static_cast<double>(vesh::platform::monotonic_now_ns() - start) / 1e9;
  // Printed directly, one check at a time: out before the result line that
  // follows. Beside other checks no order is kept, and a flush here would
  // cut a check printing meanwhile in two (mingw-w64's printf writes a
  // character at a time, a flush between them sends half a line).
  if (!printing.capture && printing.alone) {
    std::cout.flush();
    std::fflush(stdout);
  }
  set_capture_target(nullptr);
  return a;
}

CheckResult settle_check(const TestEntry& entry, Attempt attempt,
                         std::vector<AssertionFailure> expectations, bool capture) {
  CheckResult r;
  r.desc = &entry.desc;
  r.outcome = attempt.outcome;
  r.message = std::move(attempt.message);
  r.exec_secs = attempt.exec_secs;
  std::string report = fold_failures(entry.desc, attempt, expectations, r);
  const std::string* matched = attempt.fatal           ? &attempt.fatal->message
                               : expectations.empty() ? nullptr
                                                      : &expectations.front().message;
  apply_should_fail(entry.desc, matched, r, report);
  r.output = std::move(attempt.output);
  r.printed_bytes = r.output.size();
  if (!report.empty()) {
    if (capture) {
      r.output += report;
    } else {
      (void)vesh::platform::write_stderr(report);
    }
  }
  return r;
}

CheckResult run_one(const TestEntry& entry, Printing printing, BoardSeat& seat) {
  CheckSink sink;
  seat.enter(&entry.desc, &sink);
  Attempt attempt = attempt_check(entry, printing);
  seat.leave();
  return settle_check(entry, std::move(attempt), sink.take(), printing.capture);
}

}  // namespace tally::detail
