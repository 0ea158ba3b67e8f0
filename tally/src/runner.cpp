// The harness's entry points: reads the command line and the environment,
// selects and orders the checks, makes the reporter and runs the plan
// (schedule.cpp), with the report going to the original standard output.
#include <algorithm>
#include <cstdlib>

#include "capture.h"
#include "crash_report.h"
#include "isolate.h"
#include "platform/process.h"
#include "schedule.h"
#include "select.h"
#include "settings.h"
#include "tally_internal.h"
#include "vesh/platform/console.h"
#include "vesh/platform/crash.h"

namespace tally::detail {
namespace {

// ---- Order ---------------------------------------------------------------

// A small generator whose sequence is the same on every platform, so a seed
// replays the same order everywhere.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void shuffle(std::vector<const TestEntry*>& tests, std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::size_t i = tests.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(splitmix64(state) % i);
    std::swap(tests[i - 1], tests[j]);
  }
}

// ---- The run -------------------------------------------------------------

int refuse(const std::string& message) {
  (void)vesh::platform::write_stderr("error: " + message + "\n");
  return 101;
}

int io_error(const std::error_code& ec) {
  return refuse("io error when listing tests: " + ec.message());
}

using PlanResult = vesh::platform::Expected<RunPlan, std::string>;

// The plan of an isolated child: its one check (ignored or not), run here
// with its output captured.
PlanResult child_plan(std::span<const TestEntry* const> tests, const Options& o) {
  RunPlan plan;
  for (const TestEntry* t : tests) {
    if (t->desc.name == *o.isolated_child) plan.selected.push_back(t);
  }
  plan.run_ignored = true;
  plan.inline_single = true;
  auto stack = stack_size();
  if (!stack) return vesh::platform::unexpected(stack.error());
  plan.stack_size = *stack;
  return plan;
}

// What only programs built on tally take: their share of a sharded run, and
// how each check runs (in a child process, within a time limit, how often).
std::optional<std::string> add_program_parts(RunPlan& plan, const Options& o) {
  auto shard = shard_from_environment();
  if (!shard) return shard.error();
  if (*shard) {
    std::size_t before = plan.selected.size();
    keep_shard(plan.selected, **shard);
    plan.filtered_out += before - plan.selected.size();
  }
  if (o.isolate) {
    plan.isolation = Isolation{vesh::platform::path_to_utf8(vesh::platform::current_executable())};
    plan.capture = true;
  }
  plan.timeout_secs = o.timeout_secs.value_or(0);
  plan.rounds = o.rounds;
  plan.fail_fast = plan.fail_fast || o.until_fail;
  return std::nullopt;
}

// The plan of a run from the options and the environment; the refusal of a
// variable as the error.
PlanResult make_plan(std::span<const TestEntry* const> tests, Options& o) {
  if (o.isolated_child) return child_plan(tests, o);
  RunPlan plan;
  plan.selected = select(tests, o);
  plan.filtered_out = tests.size() - plan.selected.size();
  plan.capture = !o.nocapture && !switch_on(kNoCaptureVar);
  plan.run_checks = !o.bench || o.test;
  plan.run_ignored = o.ignored || o.include_ignored;
  plan.fail_fast = o.fail_fast;
  plan.ensure_time = o.ensure_time;
  // A listing needs none of what only a run reads from the environment.
  if (o.list) return plan;
  auto threads = thread_count(o);
  if (!threads) return vesh::platform::unexpected(threads.error());
  plan.threads = *threads;
  auto stack = stack_size();
  if (!stack) return vesh::platform::unexpected(stack.error());
  plan.stack_size = *stack;
  if (o.report_time || o.ensure_time) {
    auto limits = time_limits();
    if (!limits) return vesh::platform::unexpected(limits.error());
    plan.limits = *limits;
  }
  if (o.unstable &&
      (switch_on(kShuffleVar) || vesh::platform::env_get(kShuffleSeedVar).present())) {
    o.shuffle = true;
  }
  if (o.shuffle || o.shuffle_seed) {
    auto seed = pick_seed(o);
    if (!seed) return vesh::platform::unexpected(seed.error());
    plan.shuffle_seed = *seed;
    shuffle(plan.selected, *seed);
  }
  if (o.contract == Contract::kProgram) {
    if (std::optional<std::string> refused = add_program_parts(plan, o)) {
      return vesh::platform::unexpected(std::move(*refused));
    }
  }
  return plan;
}

ReporterConfig reporter_config(const Options& o, const RunPlan& plan) {
  ReporterConfig config;
  config.threads = plan.threads;
  config.show_output = o.show_output;
  config.report_time = o.report_time || o.ensure_time;
  config.limits = plan.limits;
  config.color = o.color == Color::kAlways || (o.color == Color::kAuto && plan.threads == 1 &&
                                               vesh::platform::stdout_is_terminal());
  config.contract = o.contract;
  config.suite_name = o.suite_name;
  return config;
}

// Programs built on tally finish a json or junit report after a crash or a
// termination request.
bool completes_after_crash(const Options& o) {
  return o.contract == Contract::kProgram && !o.isolated_child &&
         (o.format == "json" || o.format == "junit");
}

}  // namespace

namespace {

// A run's report: the reporter of its format, behind a log when asked, and
// the two streams it writes to.
struct Report {
  Output out;
  Output err{Output::Stream::kStderr};
  std::unique_ptr<Reporter> reporter;
  LogfileReporter* log = nullptr;

  // Writes out what is kept; false once the report or the log failed.
  bool flush() {
    bool written = out.flush();
    err.flush();
    return written && (log == nullptr || !log->error());
  }
};

// Puts a log behind the reporter; the refusal's status when the log cannot
// be created.
std::optional<int> add_log(Report& report, const std::string& path) {
  auto owned = std::make_unique<LogfileReporter>(std::move(report.reporter),
                                                 vesh::platform::path_from_utf8(path));
  // Named with the path, which the system's message alone leaves out.
  if (owned->error()) {
    return refuse("io error when listing tests: " + path + ": " + owned->error().message());
  }
  report.log = owned.get();
  report.reporter = std::move(owned);
  return std::nullopt;
}

// Runs the plan with its report. The run's own events are under the
// report's hold too, so that a crash meanwhile finds the reporter between
// two of them.
RunEnd report_run(const RunPlan& plan, const Options& o, Report& report,
                  std::int64_t slow_after_ns) {
  if (completes_after_crash(o)) {
    vesh::platform::install_crash_handlers(report_crash);
    vesh::platform::install_termination_handlers();
    arm_crash_completion(report.reporter.get(), &report.out);
  }
  {
    ReportHold hold;
    report.reporter->run_started(RunStart{plan.selected.size(), plan.filtered_out, plan.threads,
                                          plan.shuffle_seed, plan.rounds, o.until_fail});
  }
  RunEnd end = execute(plan, *report.reporter, slow_after_ns, [&] { return report.flush(); });
  {
    ReportHold hold;
    if (report.out.ok()) report.reporter->run_finished(end);
  }
  arm_crash_completion(nullptr, nullptr);
  report.flush();
  return end;
}

}  // namespace

int run_with_options(std::span<const TestEntry* const> tests, const std::string& program,
                     Options o, std::int64_t slow_after_ns) {
  Report report;
  if (o.help) {
    report.out.write(usage_text(program, o.contract));
    return report.out.flush() ? 0 : io_error(report.out.error());
  }
  if (o.logfile) (void)vesh::platform::write_stderr("warning: `--logfile` is deprecated\n");

  auto planned = make_plan(tests, o);
  if (!planned) return refuse(planned.error());
  RunPlan& plan = *planned;

  ReporterConfig config = reporter_config(o, plan);
  report.reporter = o.isolated_child ? make_child_reporter(report.out, report.err, config)
                                     : find_reporter(o.format)->make(report.out, report.err, config);
  if (o.list) {
    report.reporter->listing(plan.selected);
    return report.out.flush() ? 0 : io_error(report.out.error());
  }
  if (o.logfile) {
    if (std::optional<int> refused = add_log(report, *o.logfile)) return *refused;
  }
  // What a check prints beside the streams that capture covers goes to
  // standard error; the report keeps the original standard output. A check
  // that prints directly (--no-capture) in a format read by people prints
  // to standard output, between its "test ..." and its result.
  std::optional<StdoutDiversion> diversion;
  if (plan.capture || (o.format != "pretty" && o.format != "terse")) diversion.emplace();
  RunEnd end = report_run(plan, o, report, slow_after_ns);
  int status = end.failed == 0 ? 0 : 101;
  if (!report.out.ok()) status = io_error(report.out.error());
  else if (report.log != nullptr && report.log->error()) status = io_error(report.log->error());
  // A check past its time limit still runs on a thread that cannot be
  // joined: the process ends here, its report written.
  if (end.abandoned) std::_Exit(status);
  return status;
}

int run_tests_with(std::span<const TestEntry* const> tests, const std::vector<std::string>& args,
                   std::int64_t slow_after_ns, Contract contract, std::string_view suite_name) {
  std::string program = args.empty() ? "tally" : args[0];
  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  auto options = parse_options(rest, contract);
  if (!options) return refuse(options.error());
  options->suite_name =
      !suite_name.empty() ? std::string(suite_name)
                          : vesh::platform::path_to_utf8(vesh::platform::path_from_utf8(program).stem());
  return run_with_options(tests, program, std::move(options).value(), slow_after_ns);
}

}  // namespace tally::detail

namespace tally {

bool registry_is_sorted_and_unique(std::span<const TestEntry* const> tests, std::string* problem) {
  for (std::size_t i = 1; i < tests.size(); ++i) {
    if (!(tests[i - 1]->desc.name < tests[i]->desc.name)) {
      if (problem != nullptr) *problem = std::string(tests[i]->desc.name);
      return false;
    }
  }
  return true;
}

int run_tests(std::span<const TestEntry* const> tests, const std::vector<std::string>& args) {
  return detail::run_tests_with(tests, args, std::int64_t{detail::kSlowSeconds} * 1'000'000'000);
}

int main_with(std::span<const TestEntry> entries) {
  std::vector<const TestEntry*> table;
  for (const TestEntry& e : entries) table.push_back(&e);
  std::sort(table.begin(), table.end(),
            [](const TestEntry* a, const TestEntry* b) { return a->desc.name < b->desc.name; });
  std::string problem;
  if (!registry_is_sorted_and_unique(table, &problem)) {
    (void)vesh::platform::write_stderr("error: check name given twice: " + problem + "\n");
    return 101;
  }
  return detail::run_tests_with(table, vesh::platform::process_arguments(),
                                std::int64_t{detail::kSlowSeconds} * 1'000'000'000,
                                detail::Contract::kProgram);
}

void test_main_static(std::span<const TestEntry* const> tests) {
  int status = run_tests(tests, vesh::platform::process_arguments());
  if (status != 0) std::exit(status);
}

}  // namespace tally
