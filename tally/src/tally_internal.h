// What the parts of the harness share among themselves: the assertion
// failure in flight, the options of a run, the results of checks and the
// reporter interface. Nothing here is for check code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/platform/expected.h"
#include "tally/tally.h"

namespace tally::detail {

class CrashWriter;    // crash_report.h
struct PendingResult;  // crash_report.h

// Environment variables read by the harness: its own, all with one prefix,
// and the test-sharding ones that build systems set (programs built on
// tally only).
inline constexpr const char* kThreadsVar = "TALLY_TEST_THREADS";
inline constexpr const char* kNoCaptureVar = "TALLY_NOCAPTURE";
inline constexpr const char* kShuffleVar = "TALLY_SHUFFLE";
inline constexpr const char* kShuffleSeedVar = "TALLY_SHUFFLE_SEED";
inline constexpr const char* kBacktraceVar = "TALLY_BACKTRACE";
inline constexpr const char* kStackSizeVar = "TALLY_MIN_STACK";
inline constexpr const char* kExperimentalVar = "TALLY_EXPERIMENTAL";
inline constexpr const char* kUnitTimeVar = "TALLY_TEST_TIME_UNIT";
inline constexpr const char* kIntegrationTimeVar = "TALLY_TEST_TIME_INTEGRATION";
inline constexpr const char* kDocTimeVar = "TALLY_TEST_TIME_DOCTEST";
inline constexpr const char* kTotalShardsVar = "TEST_TOTAL_SHARDS";
inline constexpr const char* kShardIndexVar = "TEST_SHARD_INDEX";
inline constexpr const char* kShardStatusFileVar = "TEST_SHARD_STATUS_FILE";

// Thrown by a failed assertion; caught where the check's thread starts.
struct AssertionFailure {
  std::string message;
  SourceLoc where;
  std::vector<std::string> backtrace;
  bool has_position = true;  // false for an exception that escaped
};

// Thrown by TALLY_SKIP; the check ends as ignored, with the reason.
struct SkipRequest {
  std::string reason;
};

// Which command line and reports a program gets. kRunner is the check
// runner's fixed contract (test_main_static, run_tests): the experimental
// options and formats behind `-Z unstable-options`, filters by substring,
// nothing beyond the runner's options. kProgram is what tally::main and
// main_with give programs built on tally: the same options without the
// gates, and the program's own ones (--isolate, --timeout, --repeat,
// --filter with globs, sharding, the fuller junit report).
enum class Contract : std::uint8_t { kRunner, kProgram };

// TALLY_BACKTRACE: set to anything but "" or "0" adds the failed thread's
// stack to its report (settings.cpp).
bool backtrace_enabled();

// ---- Options -------------------------------------------------------------

enum class Color { kAuto, kAlways, kNever };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skip;
  bool exact = false;
  bool list = false;
  bool help = false;
  bool include_ignored = false;
  bool ignored = false;
  bool test = false;
  bool bench = false;
  bool nocapture = false;
  bool show_output = false;
  std::optional<std::size_t> test_threads;
  std::optional<std::string> logfile;
  std::string format = "pretty";  // a name from reporter_kinds()
  Color color = Color::kAuto;
  bool unstable = false;
  bool report_time = false;
  bool ensure_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  bool fail_fast = false;
  bool force_run_in_process = false;
  bool exclude_should_fail = false;
  Contract contract = Contract::kRunner;
  // The program's own options (Contract::kProgram).
  bool isolate = false;
  std::optional<std::string> isolated_child;  // the check a child process runs
  std::optional<double> timeout_secs;
  std::uint64_t rounds = 1;   // --repeat N; 0 with until_fail: no bound
  bool until_fail = false;    // --repeat until-fail[:N]
  std::vector<std::string> patterns;  // --filter: whole-name globs
  std::vector<std::string> negative_patterns;
  std::string suite_name;     // junit's suite: the program's, or the name it gives
};

// Parses the arguments after the program path. The error is the message that
// follows "error: ".
vesh::platform::Expected<Options, std::string> parse_options(std::span<const std::string> args,
                                                             Contract contract = Contract::kRunner);
std::string usage_text(std::string_view program, Contract contract = Contract::kRunner);

// Runs with parsed options; `slow_after_ns` is how long a check runs before
// its "has been running for over" line (60 s in a real run).
int run_with_options(std::span<const TestEntry* const> tests, const std::string& program,
                     Options options, std::int64_t slow_after_ns);

// As run_tests, with the time before the "has been running for over" line
// given, so that a test of the harness sees the line without waiting, and
// the contract the program gets.
int run_tests_with(std::span<const TestEntry* const> tests, const std::vector<std::string>& args,
                   std::int64_t slow_after_ns, Contract contract = Contract::kRunner,
                   std::string_view suite_name = {});

// The seconds that the "has been running for over" line names.
inline constexpr int kSlowSeconds = 60;

// ---- Time thresholds -----------------------------------------------------

// When a check's time is worth a warning and when it is critical, for one
// kind of check, in milliseconds.
struct TimeLimit {
  std::uint64_t warn_ms = 0;
  std::uint64_t critical_ms = 0;
};

struct TimeLimits {
  TimeLimit unit{500, 2000};
  TimeLimit integration{2000, 10000};
  TimeLimit doc{1000, 5000};

  const TimeLimit& of(TestType type) const {
    switch (type) {
      case TestType::kIntegrationTest: return integration;
      case TestType::kDocTest: return doc;
      case TestType::kUnitTest: break;
    }
    return unit;
  }
};

// ---- Results and reporters -----------------------------------------------

// kCrashed: the check's process ended under it (a fault, an abort, an exit
// of its own), in a child process of --isolate or in a run that a crash cut
// short.
enum class Outcome { kOk, kFailed, kFailedMsg, kIgnored, kTimedOut, kCrashed };

// One failure of a check: a failed assertion or expectation (with its
// position), or an exception that escaped (without one).
struct Failure {
  std::string message;
  std::string file;  // empty when there is no position
  std::uint32_t line = 0, column = 0;
};

struct CheckResult {
  const TestDesc* desc = nullptr;
  Outcome outcome = Outcome::kOk;
  // The failure text of kFailedMsg, the note of kTimedOut and kCrashed, the
  // reason of a run-time skip.
  std::string message;
  std::string output;  // what the check printed, its failure report included
  // How much of `output` the check printed itself, before its failure report.
  std::size_t printed_bytes = 0;
  std::vector<Failure> failures;  // in the order they happened
  double exec_secs = 0;
};

struct RunStart {
  std::size_t total = 0;       // selected checks (per round when rounds != 1)
  std::size_t filtered_out = 0;
  std::size_t threads = 1;
  std::optional<std::uint64_t> shuffle_seed;
  std::uint64_t rounds = 1;  // 0: no bound
  bool until_fail = false;   // the rounds stop at the first failure
};

struct RunEnd {
  std::size_t passed = 0, failed = 0, ignored = 0, measured = 0, filtered_out = 0;
  double exec_secs = 0;
  std::vector<CheckResult> results;  // every finished check, in finishing order
  // A check that ran past its time limit in this process could not be
  // stopped: it still runs, so the process ends without waiting for it.
  bool abandoned = false;
};

// Takes what a reporter prints for standard output (or error) and writes it
// out on flush(), so that a burst of events costs one write. Remembers the
// first failed write; later writes are dropped.
class Output {
 public:
  enum class Stream { kStdout, kStderr };
  explicit Output(Stream stream = Stream::kStdout) : stream_(stream) {}
  // Appends to `sink` at once instead, for the harness's own tests of reporters.
  explicit Output(std::string* sink) : sink_(sink) {}
  void write(std::string_view bytes);
  // Writes out what is kept; false once any write has failed.
  bool flush();
  // What is kept and not yet written out.
  std::string_view pending() const { return pending_; }
  bool ok() const { return !error_; }
  const std::error_code& error() const { return error_; }

 private:
  Stream stream_ = Stream::kStdout;
  std::string* sink_ = nullptr;
  std::string pending_;
  std::error_code error_;
};

// The events of a run, in order. Only the coordinating thread calls them.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_started(const RunStart& start) = 0;
  virtual void check_started(const TestDesc& desc) = 0;
  virtual void check_slow(const TestDesc& desc, int seconds) = 0;
  virtual void check_finished(const CheckResult& result) = 0;
  virtual void run_finished(const RunEnd& end) = 0;
  virtual void listing(std::span<const TestEntry* const> selected) = 0;
  // What check_finished would add to the report for `r`, for a crash that
  // comes before the coordinating thread hands `r` on. Called on the
  // worker that ran the check, while the report runs: it reads only the
  // reporter's configuration. Nothing by default.
  virtual std::string crash_text(const CheckResult& r) const {
    (void)r;
    return {};
  }
  // The process is ending midway (a crash, a termination request) while
  // `running` ran and `pending` (in finishing order) had finished unreported:
  // the report is finished as it stands, whole, through `out`. Called inside
  // a signal handler while the coordinating thread is away from the
  // reporter: it may read the reporter's state but not allocate. Nothing by
  // default.
  virtual void crash_finish(CrashWriter& out, std::span<const PendingResult* const> pending,
                            std::span<const TestDesc* const> running, const char* cause) {
    (void)out, (void)pending, (void)running, (void)cause;
  }
};

struct ReporterConfig {
  bool color = false;
  bool show_output = false;
  bool report_time = false;
  std::size_t threads = 1;  // how many checks can finish out of start order
  TimeLimits limits;        // for colouring times
  Contract contract = Contract::kRunner;
  std::string suite_name;   // junit, Contract::kProgram
};

// Pieces of the pretty report that the other line-based formats share.
std::string plural(std::size_t n, std::string_view noun);
std::string seconds_text(double secs, int decimals);
std::string running_line(const RunStart& start);
// The reason an ignored check shows: its run-time skip's, else its entry's.
std::optional<std::string_view> ignore_reason(const CheckResult& r);
std::string closing_sections(const RunEnd& end, bool show_output);
std::string summary_line(const RunEnd& end, bool color);
std::string list_lines(std::span<const TestEntry* const> selected);
std::string list_counts(std::span<const TestEntry* const> selected);
std::string slow_line(const TestDesc& desc, int seconds);
// " <1.234s>", coloured by the check's time limits when `color`.
std::string time_text(const CheckResult& r, const ReporterConfig& config);
bool is_failure(Outcome outcome);
// The ANSI colour sequences around `text`, or `text` alone.
std::string paint(std::string_view text, const char* colour, bool on);
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kYellow = "\x1b[33m";

// Each format's reporter. `out` takes the report; `err` what must not mix with
// a machine-read report (the "has been running" line of json and junit).
using ReporterFactory = std::unique_ptr<Reporter> (*)(Output& out, Output& err,
                                                     const ReporterConfig& config);
std::unique_ptr<Reporter> make_pretty_reporter(Output& out, Output& err, const ReporterConfig& config);
std::unique_ptr<Reporter> make_terse_reporter(Output& out, Output& err, const ReporterConfig& config);
std::unique_ptr<Reporter> make_json_reporter(Output& out, Output& err, const ReporterConfig& config);
std::unique_ptr<Reporter> make_junit_reporter(Output& out, Output& err, const ReporterConfig& config);

// The report formats that --format names: a new format is one more row of
// the table in reporters.cpp.
struct ReporterKind {
  std::string_view name;
  std::string_view description;  // for the usage text
  bool experimental;             // refused without -Z unstable-options (Contract::kRunner)
  ReporterFactory make;
};
std::span<const ReporterKind> reporter_kinds();
// The kind of that name; nothing when there is none.
const ReporterKind* find_reporter(std::string_view name);

// Passes every event on to `inner` and appends one line per finished check
// ("ok", "failed", "ignored" or "timeout", a space, the name) to a log file as
// each check finishes. The file is created (emptied) when the reporter is
// made.
class LogfileReporter final : public Reporter {
 public:
  LogfileReporter(std::unique_ptr<Reporter> inner, std::filesystem::path path);
  // The error of creating or writing the log, if any.
  const std::error_code& error() const { return error_; }

  void run_started(const RunStart& start) override;
  void check_started(const TestDesc& desc) override;
  void check_slow(const TestDesc& desc, int seconds) override;
  void check_finished(const CheckResult& result) override;
  void run_finished(const RunEnd& end) override;
  void listing(std::span<const TestEntry* const> selected) override;

 private:
  std::unique_ptr<Reporter> inner_;
  std::filesystem::path path_;
  std::error_code error_;
};

}  // namespace tally::detail
