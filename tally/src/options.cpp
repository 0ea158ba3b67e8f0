// The command line of a test run: options and filters in any order.
#include <charconv>
#include <limits>

#include "tally_internal.h"

namespace tally::detail {
namespace {

enum class Arg { kNone, kRequired };

struct OptionSpec {
  const char* long_name;
  char short_name;  // 0 when there is none
  Arg arg;
  const char* hint;
  const char* help;
  bool listed = true;
};

constexpr OptionSpec kSpecs[] = {
    {"include-ignored", 0, Arg::kNone, "", "Run ignored and not ignored tests"},
    {"ignored", 0, Arg::kNone, "", "Run only ignored tests"},
    {"force-run-in-process", 0, Arg::kNone, "", "Forces tests to run in-process"},
    {"exclude-should-fail", 0, Arg::kNone, "", "Excludes tests that are expected to fail"},
    {"test", 0, Arg::kNone, "", "Run tests and not benchmarks"},
    {"bench", 0, Arg::kNone, "", "Run benchmarks instead of tests"},
    {"list", 0, Arg::kNone, "", "List all tests and benchmarks"},
    {"help", 'h', Arg::kNone, "", "Display this message"},
    {"logfile", 0, Arg::kRequired, "PATH", "Write logs to the specified file (deprecated)"},
    {"no-capture", 0, Arg::kNone, "",
     "don't capture stdout/stderr of each task, allow printing directly"},
    {"nocapture", 0, Arg::kNone, "", "", false},
    {"test-threads", 0, Arg::kRequired, "n_threads",
     "Number of threads used for running tests in parallel"},
    {"skip", 0, Arg::kRequired, "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {"quiet", 'q', Arg::kNone, "", "Display one character per test instead of one line. "
                                   "Alias to --format=terse"},
    {"exact", 0, Arg::kNone, "", "Exactly match filters rather than by substring"},
    {"color", 0, Arg::kRequired, "auto|always|never",
     "Configure coloring of output:\n"
     "        auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "        always = always colorize output;\n"
     "        never  = never colorize output;"},
    {"format", 0, Arg::kRequired, "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "        pretty = Print verbose output;\n"
     "        terse  = Display one character per test;\n"
     "        json   = Output a json document;\n"
     "        junit  = Output a JUnit document"},
    {"show-output", 0, Arg::kNone, "", "Show captured stdout of successful tests"},
    {"Z", 'Z', Arg::kRequired, "unstable-options",
     "Enable experimental flags (needs TALLY_EXPERIMENTAL in the environment):\n"
     "        unstable-options = Allow use of experimental features"},
    {"report-time", 0, Arg::kNone, "",
     "Show execution time of each test.\n"
     "        Threshold values for colorized output can be configured via\n"
     "        `TALLY_TEST_TIME_UNIT`, `TALLY_TEST_TIME_INTEGRATION` and\n"
     "        `TALLY_TEST_TIME_DOCTEST` environment variables.\n"
     "        Expected format of environment variable is\n"
     "        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "        Durations must be specified in milliseconds, e.g. `500,2000` means\n"
     "        warn time is 0.5s and critical time is 2s.\n"
     "        Not available for --format=terse"},
    {"ensure-time", 0, Arg::kNone, "",
     "Treat excess of the test execution time limit as error.\n"
     "        Threshold values for this option can be configured via\n"
     "        `TALLY_TEST_TIME_UNIT`, `TALLY_TEST_TIME_INTEGRATION` and\n"
     "        `TALLY_TEST_TIME_DOCTEST` environment variables.\n"
     "        Expected format of environment variable is\n"
     "        `VARIABLE=WARN_TIME,CRITICAL_TIME`.\n"
     "        `CRITICAL_TIME` here means the limit that should not be exceeded by test."},
    {"shuffle", 0, Arg::kNone, "", "Run tests in random order"},
    {"shuffle-seed", 0, Arg::kRequired, "SEED",
     "Run tests in random order; seed the random number generator with SEED"},
    {"fail-fast", 0, Arg::kNone, "", "Don't start new tests after the first failure"},
};

const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& s : kSpecs) {
    if (name == s.long_name && std::string_view(s.long_name) != "Z") return &s;
  }
  return nullptr;
}

const OptionSpec* find_short(char c) {
  for (const OptionSpec& s : kSpecs) {
    if (s.short_name == c) return &s;
  }
  return nullptr;
}

// Unsigned decimal; the error names what was wrong with the text.
template <class T>
platform::Expected<T, std::string> parse_number(std::string_view text) {
  if (text.empty()) return platform::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  for (const char* p = digits.data(); p != digits.data() + digits.size(); ++p) {
    if (*p < '0' || *p > '9') return platform::unexpected(std::string("invalid digit found in string"));
  }
  if (ec == std::errc::result_out_of_range) {
    return platform::unexpected(std::string("number too large to fit in target type"));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return platform::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

struct Parsed {
  std::vector<std::pair<const OptionSpec*, std::string>> given;  // in order
  std::vector<std::string> free;
};

platform::Expected<Parsed, std::string> tokenize(std::span<const std::string> args) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) out.free.push_back(args[i]);
      break;
    }
    const OptionSpec* spec = nullptr;
    std::optional<std::string> inline_value;
    std::string shown;
    if (a.size() > 2 && a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      std::size_t eq = body.find('=');
      shown = std::string(body.substr(0, eq));
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
      spec = find_long(shown);
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      shown = a.substr(1, 1);
      spec = find_short(a[1]);
      if (a.size() > 2) {
        if (spec != nullptr && spec->arg == Arg::kNone) {
          return platform::unexpected("Unrecognized option: '" + a.substr(1) + "'");
        }
        inline_value = a.substr(2);
      }
    } else {
      out.free.push_back(a);
      continue;
    }
    if (spec == nullptr) return platform::unexpected("Unrecognized option: '" + shown + "'");
    if (spec->arg == Arg::kNone) {
      if (inline_value) {
        return platform::unexpected("Option '" + shown + "' does not take an argument");
      }
      out.given.emplace_back(spec, "");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        return platform::unexpected("Argument to option '" + shown + "' missing");
      }
      inline_value = args[++i];
    }
    out.given.emplace_back(spec, *inline_value);
  }
  return out;
}

bool experimental_mode_enabled() {
  std::optional<std::string> v = platform::env_text(kExperimentalVar);
  return v && !v->empty() && *v != "0";
}

std::string unstable_refusal(std::string_view what) {
  return "the option `" + std::string(what) +
         "` is only accepted with `-Z unstable-options`";
}

}  // namespace

platform::Expected<Options, std::string> parse_options(std::span<const std::string> args) {
  auto tokens = tokenize(args);
  if (!tokens) return platform::unexpected(std::move(tokens).error());
  Options o;
  o.filters = tokens->free;
  std::optional<std::string> threads, format, color, seed;
  for (const auto& [spec, value] : tokens->given) {
    std::string_view n = spec->long_name;
    if (n == "help") o.help = true;
    else if (n == "include-ignored") o.include_ignored = true;
    else if (n == "ignored") o.ignored = true;
    else if (n == "force-run-in-process") o.force_run_in_process = true;
    else if (n == "exclude-should-fail") o.exclude_should_fail = true;
    else if (n == "test") o.test = true;
    else if (n == "bench") o.bench = true;
    else if (n == "list") o.list = true;
    else if (n == "logfile") o.logfile = value;
    else if (n == "no-capture" || n == "nocapture") o.nocapture = true;
    else if (n == "test-threads") threads = value;
    else if (n == "skip") o.skip.push_back(value);
    else if (n == "quiet") o.format = Format::kTerse;
    else if (n == "exact") o.exact = true;
    else if (n == "color") color = value;
    else if (n == "format") format = value;
    else if (n == "show-output") o.show_output = true;
    else if (n == "report-time") o.report_time = true;
    else if (n == "ensure-time") o.ensure_time = true;
    else if (n == "shuffle") o.shuffle = true;
    else if (n == "shuffle-seed") seed = value;
    else if (n == "fail-fast") o.fail_fast = true;
    else if (n == "Z") {
      if (!experimental_mode_enabled()) {
        return platform::unexpected(std::string(
            "the option `Z` is only accepted when the environment variable "
            "TALLY_EXPERIMENTAL is set"));
      }
      if (value != "unstable-options") {
        return platform::unexpected(std::string("Unrecognized option to `Z`"));
      }
      o.unstable = true;
    }
  }
  if (o.help) return o;

  if (!o.unstable) {
    const std::pair<bool, const char*> experimental[] = {
        {o.report_time, "--report-time"},   {o.ensure_time, "--ensure-time"},
        {o.shuffle, "--shuffle"},           {seed.has_value(), "--shuffle-seed"},
        {o.fail_fast, "--fail-fast"},       {o.force_run_in_process, "--force-run-in-process"},
        {o.exclude_should_fail, "--exclude-should-fail"},
    };
    for (const auto& [given, name] : experimental) {
      if (given) return platform::unexpected(unstable_refusal(name));
    }
  }
  if (o.include_ignored && o.ignored) {
    return platform::unexpected(
        std::string("the options --include-ignored and --ignored are mutually exclusive"));
  }
  if (threads) {
    auto n = parse_number<std::size_t>(*threads);
    if (!n) {
      return platform::unexpected("argument for --test-threads must be a number > 0 (error: " +
                                  n.error() + ")");
    }
    if (*n == 0) return platform::unexpected(std::string("argument for --test-threads must not be 0"));
    o.test_threads = *n;
  }
  if (format) {
    if (*format == "pretty") o.format = Format::kPretty;
    else if (*format == "terse") o.format = Format::kTerse;
    else if (*format == "json" || *format == "junit") {
      if (!o.unstable) return platform::unexpected(unstable_refusal("--format=" + *format));
      o.format = *format == "json" ? Format::kJson : Format::kJunit;
    } else {
      return platform::unexpected("argument for --format must be pretty, terse, json or junit (was " +
                                  *format + ")");
    }
  }
  if (color) {
    if (*color == "auto") o.color = Color::kAuto;
    else if (*color == "always") o.color = Color::kAlways;
    else if (*color == "never") o.color = Color::kNever;
    else {
      return platform::unexpected("argument for --color must be auto, always, or never (was " +
                                  *color + ")");
    }
  }
  if (seed) {
    auto n = parse_number<std::uint64_t>(*seed);
    if (!n) {
      return platform::unexpected("argument for --shuffle-seed must be a number (error: " +
                                  n.error() + ")");
    }
    o.shuffle_seed = *n;
  }
  return o;
}

std::string usage_text(std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  for (const OptionSpec& s : kSpecs) {
    if (!s.listed) continue;
    std::string left = "    ";
    left += s.short_name != 0 && std::string_view(s.long_name) != "Z"
                ? std::string("-") + s.short_name + ", "
                : "    ";
    left += std::string_view(s.long_name) == "Z" ? "-Z" : std::string("--") + s.long_name;
    if (s.arg == Arg::kRequired) left += std::string(" ") + s.hint;
    if (left.size() < 40) left.resize(40, ' ');
    else left += "\n" + std::string(40, ' ');
    out += left + s.help + "\n";
  }
  out +=
      "\n"
      "The FILTER string is tested against the name of all tests, and only those\n"
      "tests whose names contain the filter are run. Multiple filter strings may\n"
      "be passed, which will run all tests matching any of the filters.\n"
      "\n"
      "By default, all tests are run in parallel. This can be altered with the\n"
      "--test-threads flag or the TALLY_TEST_THREADS environment variable when\n"
      "running tests (set it to 1).\n"
      "\n"
      "By default, the tests are run in alphabetical order. Use --shuffle or set\n"
      "TALLY_SHUFFLE to run the tests in random order. Pass the generated\n"
      "\"shuffle seed\" to --shuffle-seed (or set TALLY_SHUFFLE_SEED) to run the\n"
      "tests in the same order again. Note that --shuffle and --shuffle-seed do\n"
      "not affect whether the tests are run in parallel.\n"
      "\n"
      "All tests have their standard output and standard error captured by\n"
      "default. This can be overridden with the --no-capture flag or setting the\n"
      "TALLY_NOCAPTURE environment variable to a value other than \"0\".\n"
      "Logging is not captured by default.\n";
  return out;
}

}  // namespace tally::detail
