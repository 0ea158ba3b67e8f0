// Runs a table of checks: selection, order, one worker thread per check with
// at most N at once, output capture, and the events that reporters print.
#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <streambuf>

#include "tally_internal.h"

namespace tally::detail {
namespace {

// ---- Output capture ------------------------------------------------------

// Stands in for the buffer of std::cout or std::cerr while checks run: what a
// thread with a capture target writes goes there, everything else to the
// buffer it replaced.
class CaptureBuf final : public std::streambuf {
 public:
  explicit CaptureBuf(std::streambuf* original) : original_(original) {}
  static thread_local std::string* target;

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (target != nullptr) {
      target->append(s, static_cast<std::size_t>(n));
      return n;
    }
    std::lock_guard lock(mutex_);
    return original_->sputn(s, n);
  }

  int sync() override {
    if (target != nullptr) return 0;
    std::lock_guard lock(mutex_);
    return original_->pubsync();
  }

 private:
  std::streambuf* original_;
  std::mutex mutex_;
};

thread_local std::string* CaptureBuf::target = nullptr;

// Installs the capture buffers for the life of the object.
class CaptureScope {
 public:
  // A run inside a check of the harness's own tests finds the buffers of the
  // outer run in place and shares them: the target is per thread.
  explicit CaptureScope(bool active)
      : active_(active && dynamic_cast<CaptureBuf*>(std::cout.rdbuf()) == nullptr) {
    if (!active_) return;
    std::cout.flush();
    std::cerr.flush();
    out_ = std::make_unique<CaptureBuf>(std::cout.rdbuf());
    err_ = std::make_unique<CaptureBuf>(std::cerr.rdbuf());
    old_out_ = std::cout.rdbuf(out_.get());
    old_err_ = std::cerr.rdbuf(err_.get());
  }
  ~CaptureScope() {
    if (!active_) return;
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }

 private:
  bool active_;
  std::unique_ptr<CaptureBuf> out_, err_;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
};

// ---- One check -----------------------------------------------------------

std::atomic<bool> g_backtrace_note_shown{false};

// The report of a fatal failure, as it stands in the check's output.
std::string failure_report(const TestDesc& desc, const std::string& message,
                           const SourceLoc* where, const std::vector<std::string>& backtrace) {
  std::string out = "\nthread '" + std::string(desc.name) + "' (" +
                    std::to_string(platform::current_thread_id()) + ") failed";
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

CheckResult run_one(const TestEntry& entry, bool capture) {
  CheckResult r;
  r.desc = &entry.desc;
  platform::set_thread_name(entry.desc.name);
  if (capture) CaptureBuf::target = &r.output;
  std::int64_t start = platform::monotonic_now_ns();
  std::string report;
  std::optional<std::string> fatal_message;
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
  r.exec_secs = static_cast<double>(platform::monotonic_now_ns() - start) / 1e9;
  CaptureBuf::target = nullptr;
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
      (void)platform::write_stderr(report);
    }
  }
  return r;
}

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

struct RunPlan {
  std::vector<const TestEntry*> selected;
  std::size_t filtered_out = 0;
  std::size_t threads = 1;
  std::size_t stack_size = 0;
  bool capture = true;
  bool run_checks = true;     // false with --bench alone: checks show as ignored
  bool run_ignored = false;   // --ignored or --include-ignored
  bool fail_fast = false;
  bool ensure_time = false;   // a passed check over its critical time fails
  TimeLimits limits;
  std::optional<std::uint64_t> shuffle_seed;
};

bool should_run(const TestEntry& t, const RunPlan& plan) {
  return plan.run_checks && (!t.desc.ignore || plan.run_ignored);
}

RunEnd execute(const RunPlan& plan, Reporter& reporter, std::int64_t slow_after_ns) {
  RunEnd end;
  end.filtered_out = plan.filtered_out;
  std::int64_t start = platform::monotonic_now_ns();
  CaptureScope capture(plan.capture);

  struct Running {
    const TestEntry* entry;
    std::int64_t started;
    bool warned = false;
    std::unique_ptr<platform::Thread> thread;
  };
  std::list<Running> running;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<const TestEntry*, CheckResult>> done;

  auto record = [&](CheckResult r) {
    if (plan.ensure_time && r.outcome == Outcome::kOk) {
      const TimeLimit& limit = plan.limits.of(r.desc->test_type);
      if (r.exec_secs * 1000.0 > static_cast<double>(limit.critical_ms)) {
        r.outcome = Outcome::kTimedOut;
        r.message = std::string("the check ran for ") + seconds_text(r.exec_secs, 3) +
                    "s, over its critical time of " +
                    seconds_text(static_cast<double>(limit.critical_ms) / 1000.0, 3) + "s";
      }
    }
    switch (r.outcome) {
      case Outcome::kOk: ++end.passed; break;
      case Outcome::kIgnored: ++end.ignored; break;
      default: ++end.failed; break;
    }
    reporter.check_finished(r);
    end.results.push_back(std::move(r));
  };

  std::size_t next = 0;
  while (true) {
    while (running.size() < plan.threads && next < plan.selected.size() &&
           !(plan.fail_fast && end.failed > 0)) {
      const TestEntry* entry = plan.selected[next++];
      reporter.check_started(entry->desc);
      if (!should_run(*entry, plan)) {
        record(CheckResult{&entry->desc, Outcome::kIgnored, {}, {}, 0});
        continue;
      }
      Running& slot = running.emplace_back(Running{entry, platform::monotonic_now_ns(), false, nullptr});
      bool capture_on = plan.capture;
      slot.thread = std::make_unique<platform::Thread>(
          [&, entry, capture_on] {
            CheckResult r = run_one(*entry, capture_on);
            std::lock_guard lock(mutex);
            done.emplace_back(entry, std::move(r));
            cv.notify_one();
          },
          plan.stack_size);
    }
    if (running.empty()) break;

    std::unique_lock lock(mutex);
    std::int64_t now = platform::monotonic_now_ns();
    std::int64_t wake = now + slow_after_ns;
    for (const Running& r : running) {
      if (!r.warned) wake = std::min(wake, r.started + slow_after_ns);
    }
    cv.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(wake - now, 0)),
                [&] { return !done.empty(); });
    auto finished = std::move(done);
    done.clear();
    lock.unlock();

    now = platform::monotonic_now_ns();
    for (Running& r : running) {
      if (!r.warned && now - r.started >= slow_after_ns) {
        r.warned = true;
        // Named as the nominal wait even when a test of the harness shortens it.
        reporter.check_slow(r.entry->desc, kSlowSeconds);
      }
    }
    for (auto& item : finished) {
      const TestEntry* entry = item.first;
      auto it = std::find_if(running.begin(), running.end(),
                             [entry](const Running& r) { return r.entry == entry; });
      it->thread->join();
      running.erase(it);
      record(std::move(item.second));
    }
  }
  end.exec_secs = static_cast<double>(platform::monotonic_now_ns() - start) / 1e9;
  return end;
}

// "NAME should be <what>, but it is "value"", the message of a variable of
// ours that holds what it must not.
std::string bad_variable(const char* name, const platform::EnvValue& v, const char* what) {
  return std::string("environment variable ") + name + " should be " + what + ", but it is " +
         (v.is_text() ? quote(v.text) : std::string("not valid text"));
}

// A text of decimal digits only, as a number; nothing for anything else,
// the empty text and numbers past 64 bits included.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto [stop, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

// A whole decimal number above 0, as the variables of counts and sizes hold.
std::optional<std::uint64_t> positive_integer(const platform::EnvValue& v) {
  std::optional<std::uint64_t> n = v.is_text() ? decimal(v.text) : std::nullopt;
  if (n == 0u) return std::nullopt;
  return n;
}

// A switch of ours is on when it is present with any value but "0".
bool switch_on(const char* name) {
  platform::EnvValue v = platform::env_get(name);
  return v.present() && !(v.is_text() && v.text == "0");
}

platform::Expected<std::size_t, std::string> thread_count(const Options& o) {
  if (o.test_threads) return *o.test_threads;
  platform::EnvValue v = platform::env_get(kThreadsVar);
  if (!v.present()) return static_cast<std::size_t>(platform::processor_count());
  std::optional<std::uint64_t> n = positive_integer(v);
  if (!n) return platform::unexpected(bad_variable(kThreadsVar, v, "a positive integer"));
  return static_cast<std::size_t>(*n);
}

// The stack size of worker threads; 0 keeps the system's default.
platform::Expected<std::size_t, std::string> stack_size() {
  platform::EnvValue v = platform::env_get(kStackSizeVar);
  if (!v.present()) return std::size_t{0};
  std::optional<std::uint64_t> n = positive_integer(v);
  if (!n) {
    return platform::unexpected(bad_variable(kStackSizeVar, v, "a positive number of bytes"));
  }
  return static_cast<std::size_t>(*n);
}

platform::Expected<TimeLimits, std::string> time_limits() {
  TimeLimits limits;
  const std::pair<const char*, TimeLimit*> vars[] = {
      {kUnitTimeVar, &limits.unit},
      {kIntegrationTimeVar, &limits.integration},
      {kDocTimeVar, &limits.doc},
  };
  for (const auto& [name, limit] : vars) {
    platform::EnvValue v = platform::env_get(name);
    if (!v.present()) continue;
    std::optional<TimeLimit> parsed = v.is_text() ? parse_time_limit(v.text) : std::nullopt;
    if (!parsed) {
      return platform::unexpected(bad_variable(
          name, v, "WARN_TIME,CRITICAL_TIME in milliseconds with WARN_TIME <= CRITICAL_TIME"));
    }
    *limit = *parsed;
  }
  return limits;
}

// The seed given on the command line or in the environment; else one made
// from the clocks.
platform::Expected<std::uint64_t, std::string> pick_seed(const Options& o) {
  if (o.shuffle_seed) return *o.shuffle_seed;
  platform::EnvValue v = platform::env_get(kShuffleSeedVar);
  if (v.present()) {
    if (std::optional<std::uint64_t> seed = v.is_text() ? decimal(v.text) : std::nullopt) {
      return *seed;
    }
    return platform::unexpected(bad_variable(kShuffleSeedVar, v, "a number"));
  }
  return static_cast<std::uint64_t>(platform::wall_now().secs) * 1'000'000'007ull ^
         static_cast<std::uint64_t>(platform::monotonic_now_ns());
}

int refuse(const std::string& message) {
  (void)platform::write_stderr("error: " + message + "\n");
  return 101;
}

int io_error(const std::error_code& ec) {
  return refuse("io error when listing tests: " + ec.message());
}

std::unique_ptr<Reporter> make_reporter(Format format, Output& out, Output& err,
                                        const ReporterConfig& config) {
  switch (format) {
    case Format::kTerse: return make_terse_reporter(out, config);
    case Format::kJson: return make_json_reporter(out, err, config);
    case Format::kJunit: return make_junit_reporter(out, err, config);
    case Format::kPretty: break;
  }
  return make_pretty_reporter(out, config);
}

}  // namespace

RunEnd run_checks(std::span<const TestEntry* const> selected, std::size_t threads,
                  Reporter& reporter) {
  RunPlan plan;
  plan.selected.assign(selected.begin(), selected.end());
  plan.threads = threads;
  return execute(plan, reporter, std::int64_t{kSlowSeconds} * 1'000'000'000);
}

std::optional<TimeLimit> parse_time_limit(std::string_view text) {
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> warn = decimal(text.substr(0, comma));
  std::optional<std::uint64_t> critical = decimal(text.substr(comma + 1));
  if (!warn || !critical || *warn > *critical) return std::nullopt;
  return TimeLimit{*warn, *critical};
}

int run_with_options(std::span<const TestEntry* const> tests, const std::string& program,
                     Options o, std::int64_t slow_after_ns) {
  if (o.help) {
    Output out;
    out.write(usage_text(program));
    return out.ok() ? 0 : io_error(out.error());
  }
  if (o.logfile) (void)platform::write_stderr("warning: `--logfile` is deprecated\n");

  RunPlan plan;
  plan.selected = select(tests, o);
  plan.filtered_out = tests.size() - plan.selected.size();
  plan.capture = !o.nocapture && !switch_on(kNoCaptureVar);
  plan.run_checks = !o.bench || o.test;
  plan.run_ignored = o.ignored || o.include_ignored;
  plan.fail_fast = o.fail_fast;
  plan.ensure_time = o.ensure_time;

  // The listing needs none of what only a run reads from the environment.
  if (!o.list) {
    auto threads = thread_count(o);
    if (!threads) return refuse(threads.error());
    plan.threads = *threads;
    auto stack = stack_size();
    if (!stack) return refuse(stack.error());
    plan.stack_size = *stack;
    if (o.report_time || o.ensure_time) {
      auto limits = time_limits();
      if (!limits) return refuse(limits.error());
      plan.limits = *limits;
    }
    if (o.unstable && (switch_on(kShuffleVar) || platform::env_get(kShuffleSeedVar).present())) {
      o.shuffle = true;
    }
    if (o.shuffle || o.shuffle_seed) {
      auto seed = pick_seed(o);
      if (!seed) return refuse(seed.error());
      plan.shuffle_seed = *seed;
      shuffle(plan.selected, *seed);
    }
  }

  ReporterConfig config;
  config.threads = plan.threads;
  config.show_output = o.show_output;
  config.report_time = o.report_time || o.ensure_time;
  config.limits = plan.limits;
  config.color = o.color == Color::kAlways ||
                 (o.color == Color::kAuto && plan.threads == 1 && platform::stdout_is_terminal());
  Output out;
  Output err(Output::Stream::kStderr);
  std::unique_ptr<Reporter> reporter = make_reporter(o.format, out, err, config);

  if (o.list) {
    reporter->listing(plan.selected);
    return out.ok() ? 0 : io_error(out.error());
  }
  LogfileReporter* log = nullptr;
  if (o.logfile) {
    auto owned = std::make_unique<LogfileReporter>(std::move(reporter),
                                                   platform::path_from_utf8(*o.logfile));
    if (owned->error()) return io_error(owned->error());
    log = owned.get();
    reporter = std::move(owned);
  }
  reporter->run_started(RunStart{plan.selected.size(), plan.filtered_out, plan.threads,
                                 plan.shuffle_seed});
  RunEnd end = execute(plan, *reporter, slow_after_ns);
  reporter->run_finished(end);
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
    (void)platform::write_stderr("error: check name given twice: " + problem + "\n");
    return 101;
  }
  return run_tests(table, platform::process_arguments());
}

void test_main_static(std::span<const TestEntry* const> tests) {
  int status = run_tests(tests, platform::process_arguments());
  if (status != 0) std::exit(status);
}

}  // namespace tally
