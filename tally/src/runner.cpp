// The harness's entry points: reads the command line and the environment,
// selects and orders the checks, makes the reporter and runs the plan
// (schedule.cpp), with the report going to the original standard output.
#include <algorithm>

#include "capture.h"
#include "schedule.h"
#include "settings.h"
#include "tally_internal.h"
#include "vesh/platform/console.h"

namespace tally::detail {
namespace {

// ---- Selection and order -------------------------------------------------

bool matches(std::string_view name, const std::string& filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

std::vector<const TestEntry*> select(std::span<const TestEntry* const> tests, const Options& o) {
  std::vector<const TestEntry*> out;
  for (const TestEntry* t : tests) {
    std::string_view name = t->desc.name;
    bool wanted = o.filters.empty() ||
                  std::any_of(o.filters.begin(), o.filters.end(),
                              [&](const std::string& f) { return matches(name, f, o.exact); });
    bool skipped = std::any_of(o.skip.begin(), o.skip.end(),
                               [&](const std::string& f) { return matches(name, f, o.exact); });
    if (!wanted || skipped) continue;
    if (o.ignored && !t->desc.ignore) continue;
    if (o.exclude_should_fail && t->desc.should_fail != ShouldFail::kNo) continue;
    out.push_back(t);
  }
  return out;
}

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

// The plan of a run from the options and the environment; the refusal of a
// variable as the error.
vesh::platform::Expected<RunPlan, std::string> make_plan(std::span<const TestEntry* const> tests,
                                                         Options& o) {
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
  return plan;
}

}  // namespace

int run_with_options(std::span<const TestEntry* const> tests, const std::string& program,
                     Options o, std::int64_t slow_after_ns) {
  Output out;
  Output err(Output::Stream::kStderr);
  if (o.help) {
    out.write(usage_text(program));
    return out.flush() ? 0 : io_error(out.error());
  }
  if (o.logfile) (void)vesh::platform::write_stderr("warning: `--logfile` is deprecated\n");

  auto planned = make_plan(tests, o);
  if (!planned) return refuse(planned.error());
  RunPlan& plan = *planned;

  ReporterConfig config;
  config.threads = plan.threads;
  config.show_output = o.show_output;
  config.report_time = o.report_time || o.ensure_time;
  config.limits = plan.limits;
  config.color = o.color == Color::kAlways || (o.color == Color::kAuto && plan.threads == 1 &&
                                               vesh::platform::stdout_is_terminal());
  std::unique_ptr<Reporter> reporter = find_reporter(o.format)->make(out, err, config);

  if (o.list) {
    reporter->listing(plan.selected);
    return out.flush() ? 0 : io_error(out.error());
  }
  LogfileReporter* log = nullptr;
  if (o.logfile) {
    auto owned = std::make_unique<LogfileReporter>(std::move(reporter),
                                                   vesh::platform::path_from_utf8(*o.logfile));
    // Named with the path, which the system's message alone leaves out.
    if (owned->error()) {
      return refuse("io error when listing tests: " + *o.logfile + ": " + owned->error().message());
    }
    log = owned.get();
    reporter = std::move(owned);
  }
  // What a check prints beside the streams that capture covers goes to
  // standard error; the report keeps the original standard output. A check
  // that prints directly (--no-capture) in a format read by people prints
  // to standard output, between its "test ..." and its result.
  std::optional<StdoutDiversion> diversion;
  if (plan.capture || (o.format != "pretty" && o.format != "terse")) diversion.emplace();
  auto flush = [&] {
    bool written = out.flush();
    err.flush();
    return written && (log == nullptr || !log->error());
  };
  reporter->run_started(RunStart{plan.selected.size(), plan.filtered_out, plan.threads,
                                 plan.shuffle_seed});
  RunEnd end = execute(plan, *reporter, slow_after_ns, flush);
  if (out.ok()) reporter->run_finished(end);
  flush();
  if (!out.ok()) return io_error(out.error());
  if (log != nullptr && log->error()) return io_error(log->error());
  return end.failed == 0 ? 0 : 101;
}

int run_tests_with(std::span<const TestEntry* const> tests, const std::vector<std::string>& args,
                   std::int64_t slow_after_ns) {
  std::string program = args.empty() ? "tally" : args[0];
  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  auto options = parse_options(rest);
  if (!options) return refuse(options.error());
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
  return run_tests(table, vesh::platform::process_arguments());
}

void test_main_static(std::span<const TestEntry* const> tests) {
  int status = run_tests(tests, vesh::platform::process_arguments());
  if (status != 0) std::exit(status);
}

}  // namespace tally
