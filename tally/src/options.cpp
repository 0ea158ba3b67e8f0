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
    {"include-ignored", 0, Arg::kNone, "", "Run the ignored checks as well as the others"},
    {"ignored", 0, Arg::kNone, "", "Run the ignored checks only"},
    {"force-run-in-process", 0, Arg::kNone, "",
     "Run every check inside this process (experimental)"},
    {"exclude-should-fail", 0, Arg::kNone, "",
     "Leave out the checks that are expected to fail (experimental)"},
    {"test", 0, Arg::kNone, "", "Run the checks, not the benchmarks"},
    {"bench", 0, Arg::kNone, "", "Run the benchmarks instead of the checks"},
    {"list", 0, Arg::kNone, "", "List the checks and benchmarks; run nothing"},
    {"help", 'h', Arg::kNone, "", "Print this text and stop"},
    {"logfile", 0, Arg::kRequired, "PATH", "Write a log of the results to PATH (deprecated)"},
    {"no-capture", 0, Arg::kNone, "",
     "Let checks print straight to standard output and error"},
    {"nocapture", 0, Arg::kNone, "", "", false},
    {"test-threads", 0, Arg::kRequired, "n_threads", "How many checks run at once"},
    {"skip", 0, Arg::kRequired, "FILTER",
     "Leave out the checks whose names contain FILTER (may be given more than once)"},
    {"quiet", 'q', Arg::kNone, "", "A character per check instead of a line; as --format terse"},
    {"exact", 0, Arg::kNone, "", "Filters must equal whole names, not parts of them"},
    {"color", 0, Arg::kRequired, "auto|always|never",
     "When to colour the report:\n"
     "        auto   = on a terminal, with one check at a time (the default)\n"
     "        always = always\n"
     "        never  = never"},
    {"format", 0, Arg::kRequired, "pretty|terse|json|junit",
     "How to write the report:\n"
     "        pretty = a line per check (the default)\n"
     "        terse  = a character per check\n"
     "        json   = a JSON object per event, one a line (experimental)\n"
     "        junit  = one XML document at the end (experimental)"},
    {"show-output", 0, Arg::kNone, "", "Also show what the passed checks printed"},
    {"Z", 'Z', Arg::kRequired, "unstable-options",
     "Allow the experimental options; accepted only while TALLY_EXPERIMENTAL\n"
     "        is set in the environment"},
    {"report-time", 0, Arg::kNone, "",
     "Show how long each check took (experimental). With colour, a time\n"
     "        over the warning limit is yellow and one over the critical limit red;\n"
     "        the limits are WARN,CRITICAL milliseconds in TALLY_TEST_TIME_UNIT,\n"
     "        TALLY_TEST_TIME_INTEGRATION and TALLY_TEST_TIME_DOCTEST"},
    {"ensure-time", 0, Arg::kNone, "",
     "Fail a check that takes longer than its critical limit (experimental;\n"
     "        shows the times as --report-time does)"},
    {"shuffle", 0, Arg::kNone, "", "Start the checks in a random order (experimental)"},
    {"shuffle-seed", 0, Arg::kRequired, "SEED",
     "Start the checks in the random order that SEED gives (experimental)"},
    {"fail-fast", 0, Arg::kNone, "",
     "Start no further checks after the first failure (experimental)"},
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

// "`text`" followed by `what`.
std::string quoted_with(std::string_view text, const char* what) {
  std::string out = "`";
  out += text;
  out += "` ";
  out += what;
  return out;
}

// Unsigned decimal; the error says what is wrong with the text.
template <class T>
platform::Expected<T, std::string> parse_number(std::string_view text) {
  if (text.empty()) return platform::unexpected(std::string("the value is empty"));
  std::string_view digits = text;
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return platform::unexpected(quoted_with(text, "is not a whole decimal number"));
    }
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return platform::unexpected(quoted_with(text, "is too large"));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return platform::unexpected(quoted_with(text, "is not a whole decimal number"));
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
          return platform::unexpected(std::string("option `-") + shown + "` takes no value (in `" + a + "`)");
        }
        inline_value = a.substr(2);
      }
    } else {
      out.free.push_back(a);
      continue;
    }
    if (spec == nullptr) return platform::unexpected(std::string("unknown option `") + a.substr(0, a.find('=')) + "`");
    if (spec->arg == Arg::kNone) {
      if (inline_value) {
        return platform::unexpected(std::string("option `--") + shown + "` takes no value");
      }
      out.given.emplace_back(spec, "");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        return platform::unexpected(std::string("option `") + std::string(shown.size() == 1 ? "-" : "--") +
                                    shown + "` needs a value (" + spec->hint + ")");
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
    std::string left;
    if (std::string_view(s.long_name) == "Z") {
      left = "    -Z";
    } else if (s.short_name != 0) {
      left = "    -";
      left += s.short_name;
      left += ", --";
      left += s.long_name;
    } else {
      left = "        --";
      left += s.long_name;
    }
    if (s.arg == Arg::kRequired) {
      left += ' ';
      left += s.hint;
    }
    if (left.size() < 40) {
      left.resize(40, ' ');
    } else {
      left += '\n';
      left.append(40, ' ');
    }
    // Continuation lines of a description stand under its first line.
    static const std::string kIndent = std::string("\n").append(42, ' ');
    std::string help = s.help;
    for (std::size_t at = help.find("\n        "); at != std::string::npos;
         at = help.find("\n        ", at + 1)) {
      help.replace(at, 9, kIndent);
    }
    out += left;
    out += help;
    out += '\n';
  }
  out +=
      "\n"
      "Filters: every argument that is not an option or an option's value is a\n"
      "filter. A check runs when its full name contains one of the filters (equals\n"
      "one, with --exact) and contains no --skip filter. With no filter every check\n"
      "runs.\n"
      "\n"
      "Parallelism: each check runs on a thread of its own, as many at once as\n"
      "--test-threads says, else TALLY_TEST_THREADS, else the number of processors.\n"
      "Worker threads get a stack of TALLY_MIN_STACK bytes when that is set.\n"
      "\n"
      "Order: checks start in the byte order of their names. --shuffle starts them\n"
      "in a random order and shows its seed; --shuffle-seed SEED repeats the order\n"
      "of that seed (TALLY_SHUFFLE and TALLY_SHUFFLE_SEED do the same).\n"
      "\n"
      "Output capture: what a check writes to standard output and error is kept\n"
      "and shown with its failure (or with --show-output). --no-capture, or\n"
      "TALLY_NOCAPTURE set to anything but \"0\", lets checks print directly.\n"
      "TALLY_BACKTRACE=1 adds the stack of a failed check's thread to its report.\n";
  return out;
}

}  // namespace tally::detail
