// The command line of a test run: options and filters in any order. Each
// option is one row of kSpecs, which binds it to its field of Options: a new
// option touches that table alone (and the field it sets). Rows marked for
// programs exist only under Contract::kProgram; there the experimental rows
// need no -Z.
#include <algorithm>
#include <cmath>
#include <limits>

#include "select.h"
#include "settings.h"
#include "tally_internal.h"

namespace tally::detail {
namespace {

// Stores an option in its field; the error says what is wrong with the value.
using Apply = std::optional<std::string> (*)(Options& o, const std::string& value);

// Rows of kSpecs fill these fields by position, so a new field belongs after program_help; put
// anywhere earlier, it would shift the flags the rows spell out. The tokenizer only looks a row
// up; apply runs later, from parse_options, once the whole command line has been split.
struct OptionSpec {
  const char* long_name;
  char short_name;  // 0 when there is none
  const char* hint;  // the value's placeholder; empty for an option without one
  const char* help;
  Apply apply;
  bool experimental = false;  // refused without -Z unstable-options (Contract::kRunner)
  bool listed = true;         // shown in the usage text
  bool program_only = false;  // Contract::kProgram's own
  // The description programs built on tally show, where it differs.
  const char* program_help = nullptr;
  // Reads the first character, so hint must never be null: the empty string is what marks an
  // option as a plain flag.
  bool takes_value() const { return *hint != '\0'; }
};

// One function is instantiated per bool field, so a flag's row needs no code of its own. The value
// is ignored (tokenize passes an empty one), and giving the flag twice leaves the field true.
template <bool Options::*Field>
std::optional<std::string> set(Options& o, const std::string&) {
  o.*Field = true;
  return std::nullopt;
}

std::optional<std::string> set_threads(Options& o, const std::string& value) {
  auto n = read_decimal(value);
  if (!n) return "argument for --test-threads must be a number > 0 (error: " + n.error() + ")";
  if (*n == 0) return std::string("argument for --test-threads must not be 0");
  // Where size_t has 32 bits, 4294967296 would otherwise be cut by the cast to 0, the very value
  // refused above.
  if (*n > std::numeric_limits<std::size_t>::max()) {
    return "argument for --test-threads must be a number > 0 (error: `" + value + "` is too large)";
  }
  o.test_threads = static_cast<std::size_t>(*n);
  return std::nullopt;
}

// Returns an optional only so that an Apply function can return it directly. It must never be
// empty: parse_options dereferences the result without a check.
std::optional<std::string> unstable_refusal(std::string_view what) {
  std::string message = "the option `";
  message.append(what).append("` is only accepted with `-Z unstable-options`");
  return message;
}

// An unknown name is answered with the list of known ones, and the field is written only after
// both checks have passed.
std::optional<std::string> set_format(Options& o, const std::string& value) {
  const ReporterKind* kind = find_reporter(value);
  if (kind == nullptr) {
    std::string names;
    std::span<const ReporterKind> kinds = reporter_kinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // The last name is joined with "or", the ones before it with commas: a, b and c become "a, b
      // or c".
      if (i > 0) names += i + 1 == kinds.size() ? " or " : ", ";
      names += kinds[i].name;
    }
    return "argument for --format must be " + names + " (was " + value + ")";
  }
  // Whether a format is experimental depends on the value, so the check on the rows in
  // parse_options cannot catch it. It relies on apply_gates having set o.unstable already, which
  // lets -Z stand before or after --format.
  if (kind->experimental && !o.unstable) return unstable_refusal("--format=" + value);
  o.format = value;
  return std::nullopt;
}

// The comparison is exact and minds case, so "Always" is refused.
std::optional<std::string> set_color(Options& o, const std::string& value) {
  if (value == "auto") o.color = Color::kAuto;
  else if (value == "always") o.color = Color::kAlways;
  else if (value == "never") o.color = Color::kNever;
  else return "argument for --color must be auto, always, or never (was " + value + ")";
  return std::nullopt;
}

// Unlike the thread count, 0 is accepted here. Only the seed is stored; o.shuffle stays as it was.
std::optional<std::string> set_seed(Options& o, const std::string& value) {
  auto n = read_decimal(value);
  if (!n) return "argument for --shuffle-seed must be a number (error: " + n.error() + ")";
  o.shuffle_seed = *n;
  return std::nullopt;
}

// Seconds, whole or with a fraction ("2", "0.5"), above 0.
std::optional<std::string> set_timeout(Options& o, const std::string& value) {
  // The range is left to read_seconds: a number it returns is stored without a further check, so
  // changing that function changes what --timeout accepts.
  std::optional<double> secs = read_seconds(value);
  if (!secs) return "argument for --timeout must be a number of seconds > 0 (was " + value + ")";
  o.timeout_secs = *secs;
  return std::nullopt;
}

// N, "until-fail" or "until-fail:N", as CTest's --repeat reads them.
std::optional<std::string> set_repeat(Options& o, const std::string& value) {
  const std::string refusal =
      "argument for --repeat must be N, until-fail or until-fail:N with N > 0 (was " + value + ")";
  constexpr std::string_view kUntilFail = "until-fail";
  std::string_view rest = value;
  // "until-fail:5" is cut to ":5" and then to "5", giving until_fail with 5 rounds. "5" alone
  // skips the block and gives 5 plain rounds.
  bool until_fail = rest.starts_with(kUntilFail);
  if (until_fail) {
    rest.remove_prefix(kUntilFail.size());
    if (rest.empty()) {
      o.until_fail = true;
      // Zero stands for no upper bound. Only the bare "until-fail" can store it, because a written
      // 0 is refused below.
      o.rounds = 0;
      return std::nullopt;
    }
    // Catches text that merely begins with the keyword, such as "until-failure" or "until-fail5",
    // before the first character is dropped as the separator.
    if (rest.front() != ':') return refusal;
    rest.remove_prefix(1);
  }
  std::optional<std::uint64_t> n = decimal(rest);
  if (!n || *n == 0) return refusal;
  // Both fields are written each time, so a later --repeat fully replaces an earlier one:
  // "--repeat until-fail --repeat 3" ends as 3 plain rounds.
  o.until_fail = until_fail;
  o.rounds = *n;
  return std::nullopt;
}

// Appends instead of assigning, so several --filter options add up. Wanted and excluded patterns
// go to separate lists, whichever option they came from.
std::optional<std::string> set_filter(Options& o, const std::string& value) {
  FilterPatterns p = parse_filter(value);
  o.patterns.insert(o.patterns.end(), p.positive.begin(), p.positive.end());
  o.negative_patterns.insert(o.negative_patterns.end(), p.negative.begin(), p.negative.end());
  return std::nullopt;
}

// Handled before the others (see parse_options); nothing to store here.
std::optional<std::string> already_applied(Options&, const std::string&) { return std::nullopt; }

// The order of the rows is the order of the usage text. The three flags after the function are
// experimental, listed and program_only, so "false, true, true" is a stable, listed option for
// programs alone. Tokens keep pointers to these rows, which live as long as the program.
constexpr OptionSpec kSpecs[] = {
    {"include-ignored", 0, "", "Run the ignored checks as well as the others",
     &set<&Options::include_ignored>},
    {"ignored", 0, "", "Run the ignored checks only", &set<&Options::ignored>},
    {"force-run-in-process", 0, "", "Run every check inside this process (experimental)",
     &set<&Options::force_run_in_process>, true, true, false,
     "Run every check inside this process (the default; see --isolate)"},
    {"exclude-should-fail", 0, "", "Leave out the checks that are expected to fail (experimental)",
     &set<&Options::exclude_should_fail>, true, true, false,
     "Leave out the checks that are expected to fail"},
    {"test", 0, "", "Run the checks, not the benchmarks", &set<&Options::test>},
    {"bench", 0, "", "Run the benchmarks instead of the checks", &set<&Options::bench>},
    {"list", 0, "", "List the checks and benchmarks; run nothing", &set<&Options::list>},
    {"help", 'h', "", "Print this text and stop", &already_applied},
    {"logfile", 0, "PATH", "Write a log of the results to PATH (deprecated)",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
       o.logfile = v;
       return std::nullopt;
     }},
    {"no-capture", 0, "", "Let checks print directly, not captured",
     &set<&Options::nocapture>},
    {"nocapture", 0, "", "", &set<&Options::nocapture>, false, false},
    {"test-threads", 0, "n_threads", "How many checks run at once", &set_threads},
    {"skip", 0, "FILTER",
     "Leave out the checks whose names contain FILTER (may be given more than once)",
     [](Options& o, const std::string& v) -> std::optional<std::string> {
       // Each --skip adds one more filter; an earlier one is kept.
       o.skip.push_back(v);
       return std::nullopt;
     },
     false, true, false,
     "Leave out the checks whose names contain FILTER, or match it when it\n"
     "        holds * or ? (may be given more than once)"},
    {"filter", 0, "PATTERNS",
     "Run only the checks whose whole names match one of the patterns, as\n"
     "        GoogleTest reads them: 'ring::*:net::?ead', patterns after a - left\n"
     "        out ('ring::*:-ring::slow*'); * any text, ? one character",
     &set_filter, false, true, true},
    {"quiet", 'q', "", "A character per check instead of a line; as --format terse",
     [](Options& o, const std::string&) -> std::optional<std::string> {
       // Writes the same field as --format, so whichever of the two comes last on the command line
       // decides.
       o.format = "terse";
       return std::nullopt;
     }},
    {"exact", 0, "", "Filters must equal whole names, not parts of them", &set<&Options::exact>},
    {"color", 0, "auto|always|never",
     "When to colour the report:\n"
     "        auto   = on a terminal, with one check at a time (the default)\n"
     "        always = always\n"
     "        never  = never",
     &set_color},
    // Its values and their descriptions come from reporter_kinds().
    {"format", 0, "FORMAT", "How to write the report:", &set_format},
    {"show-output", 0, "", "Also show what the passed checks printed", &set<&Options::show_output>},
    {"Z", 'Z', "unstable-options",
     "Allow the experimental options; accepted only while TALLY_EXPERIMENTAL\n"
     "        is set in the environment",
     &already_applied, false, true, false,
     "Taken as the check runner takes it; changes nothing here"},
    {"report-time", 0, "",
     "Show how long each check took (experimental). With colour, a time\n"
     "        over the warning limit is yellow and one over the critical limit red;\n"
     "        the limits are WARN,CRITICAL milliseconds in TALLY_TEST_TIME_UNIT,\n"
     "        TALLY_TEST_TIME_INTEGRATION and TALLY_TEST_TIME_DOCTEST",
     &set<&Options::report_time>, true, true, false,
     "Show how long each check took. With colour, a time over the warning\n"
     "        limit is yellow and one over the critical limit red; the limits\n"
     "        are WARN,CRITICAL milliseconds in TALLY_TEST_TIME_UNIT,\n"
     "        TALLY_TEST_TIME_INTEGRATION and TALLY_TEST_TIME_DOCTEST"},
    {"ensure-time", 0, "",
     "Fail a check that takes longer than its critical limit (experimental;\n"
     "        shows the times as --report-time does)",
     &set<&Options::ensure_time>, true, true, false,
     "Fail a check that takes longer than its critical limit (shows the\n"
     "        times as --report-time does)"},
    {"shuffle", 0, "", "Start the checks in a random order (experimental)",
     &set<&Options::shuffle>, true, true, false, "Start the checks in a random order"},
    {"shuffle-seed", 0, "SEED", "Start the checks in the random order that SEED gives (experimental)",
     &set_seed, true, true, false, "Start the checks in the random order that SEED gives"},
    {"fail-fast", 0, "", "Start no further checks after the first failure (experimental)",
     &set<&Options::fail_fast>, true, true, false,
     "Start no further checks after the first failure"},
    {"isolate", 0, "",
     "Run each check in a process of its own (this program, started again):\n"
     "        a crash, an abort, an exit or a hang past the time limit fails\n"
     "        that check alone, and the run goes on",
     &set<&Options::isolate>, false, true, true},
    {"timeout", 0, "SECONDS",
     "Fail a check still running after SECONDS (a check's own limit wins).\n"
     "        With --isolate its process is ended and the run goes on; inside\n"
     "        this process the check cannot be stopped, so the run ends there",
     &set_timeout, false, true, true},
    {"repeat", 0, "N|until-fail[:N]",
     "Run the selected checks N times over; until-fail: until one fails\n"
     "        (at most N times)",
     &set_repeat, false, true, true},
    {"isolated-child", 0, "NAME", "", [](Options& o, const std::string& v) -> std::optional<std::string> {
       // The row is missing from the usage text but parsed like the others. Under
       // Contract::kRunner it is not offered, and the name is an unknown option there.
       o.isolated_child = v;
       return std::nullopt;
     }, false, false, true},
};

// Asked both by the lookup of long names and by the usage text, so an option that is not described
// for a contract because of program_only is not accepted there either.
bool offered(const OptionSpec& spec, Contract contract) {
  return !spec.program_only || contract == Contract::kProgram;
}

// The string_view operand makes this a comparison of the characters, not of the two pointers.
bool is(const OptionSpec* spec, std::string_view name) { return spec->long_name == name; }

// The placeholder of the option's value: for --format the names it takes.
std::string hint_of(const OptionSpec& spec) {
  // The row's own hint for --format is never shown; it has to be there, and not empty, so that
  // takes_value() holds.
  if (!is(&spec, "format")) return spec.hint;
  std::string names;
  for (const ReporterKind& kind : reporter_kinds()) {
    if (!names.empty()) names += '|';
    names += kind.name;
  }
  return names;
}

std::string help_of(const OptionSpec& spec, Contract contract) {
  bool program = contract == Contract::kProgram;
  // Rows without a program_help show the same text under both contracts.
  std::string help = program && spec.program_help != nullptr ? spec.program_help : spec.help;
  if (!is(&spec, "format")) return help;
  for (const ReporterKind& kind : reporter_kinds()) {
    std::string name(kind.name);
    // Short names are padded to 6 characters so that the equals signs line up: "json" gets two
    // spaces. The max keeps a longer name from being cut.
    name.resize(std::max<std::size_t>(name.size(), 6), ' ');
    // The line break and exactly eight spaces are what usage_text searches for to indent
    // continuation lines; with fewer spaces the line would keep its own indent.
    help += "\n        " + name + " = " + std::string(kind.description) +
            (kind.experimental && !program ? " (experimental)" : "");
  }
  return help;
}

// Names must match whole: "test" finds its own row and not "test-threads", and a shortened name
// finds nothing. The null result for a row of the other contract becomes the unknown option error
// in tokenize.
const OptionSpec* find_long(std::string_view name, Contract contract) {
  for (const OptionSpec& s : kSpecs) {
    // -Z has no long form.
    if (name == s.long_name && !is(&s, "Z") && offered(s, contract)) return &s;
  }
  return nullptr;
}

// Takes no contract, which is enough as long as no row with a short name is program_only; h, q and
// Z are open to both.
const OptionSpec* find_short(char c) {
  for (const OptionSpec& s : kSpecs) {
    if (s.short_name == c) return &s;
  }
  return nullptr;
}

// The command line split but not yet acted on, so that parse_options can go over the options
// several times: for the gates, for the experimental check and for storing. A flag is paired with
// an empty string.
struct Parsed {
  std::vector<std::pair<const OptionSpec*, std::string>> given;  // in order
  std::vector<std::string> free;
};

// Checks only the form of the arguments and stops at the first error; whether a value makes sense
// is left to the row's apply. The span must begin at the first real argument, since a program name
// at index 0 would be taken as a filter.
vesh::platform::Expected<Parsed, std::string> tokenize(std::span<const std::string> args,
                                                       Contract contract) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after a bare "--" is a filter, even when it begins with a dash; the marker itself
    // is dropped. As an option's value, though, "--" is consumed further down and never gets here.
    if (a == "--") {
      for (++i; i < args.size(); ++i) out.free.push_back(args[i]);
      break;
    }
    const OptionSpec* spec = nullptr;
    std::optional<std::string> inline_value;
    std::string shown;
    if (a.size() > 2 && a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      // Only the first equals sign splits: "--skip=a=b" gives the value "a=b". With "--skip=" the
      // value is empty but present, so the next argument is not taken for it.
      std::size_t eq = body.find('=');
      shown = std::string(body.substr(0, eq));
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
      spec = find_long(shown, contract);
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      shown = a.substr(1, 1);
      spec = find_short(a[1]);
      // The rest of the argument is the value, as in "-Zunstable-options". Flags cannot be
      // bundled: "-qh" is refused, because q takes no value. An unknown letter passes through to
      // the common error below.
      if (a.size() > 2) {
        if (spec != nullptr && !spec->takes_value()) {
          return vesh::platform::unexpected(std::string("option `-") + shown +
                                            "` takes no value (in `" + a + "`)");
        }
        inline_value = a.substr(2);
      }
    } else {
      // A lone "-" and an empty argument end up here as well and are kept as filters.
      out.free.push_back(a);
      continue;
    }
    if (spec == nullptr)
      return vesh::platform::unexpected(std::string("unknown option `") + a.substr(0, a.find('=')) +
                                        "`");
    if (!spec->takes_value()) {
      // Tests for presence, not for text, so "--list=" is refused too. Only long options can
      // arrive here with a value, since short flags were turned away above; hence the fixed two
      // dashes in the message.
      if (inline_value) {
        return vesh::platform::unexpected(std::string("option `--") + shown + "` takes no value");
      }
      out.given.emplace_back(spec, "");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        // A name of one letter can only be a short option here, because find_long never returns
        // the Z row and the other long names are longer.
        return vesh::platform::unexpected(std::string("option `") +
                                          std::string(shown.size() == 1 ? "-" : "--") + shown +
                                          "` needs a value (" + hint_of(*spec) + ")");
      }
      // The next argument is taken as it stands, even when it looks like an option: "--skip
      // --list" leaves out names containing "--list". The increment keeps the loop from reading it
      // again.
      inline_value = args[++i];
    }
    out.given.emplace_back(spec, *inline_value);
  }
  return out;
}

// -Z and --help first, since they decide what the others may be; the error
// of a refused -Z.
std::optional<std::string> apply_gates(const Parsed& tokens, Options& o) {
  // The loop goes on after --help, so a refused -Z is still an error when both are given.
  for (const auto& [spec, value] : tokens.given) {
    if (is(spec, "help")) o.help = true;
    if (!is(spec, "Z")) continue;
    // Programs built on tally take -Z unstable-options without the
    // environment's switch; it changes nothing there.
    if (o.contract == Contract::kRunner && !experimental_mode_enabled()) {
      return std::string(
          "the option `Z` is only accepted when the environment variable "
          "TALLY_EXPERIMENTAL is set");
    }
    // Holds under both contracts. For the runner it comes after the environment test, so without
    // the switch that message is given whatever the value is.
    if (value != "unstable-options") return std::string("Unrecognized option to `Z`");
    o.unstable = true;
  }
  // Lets programs pass the same two experimental checks, for rows and for formats, without a
  // special case in either.
  if (o.contract == Contract::kProgram) o.unstable = true;
  return std::nullopt;
}

constexpr const char* kRunnerFilters =
    "\n"
    "Filters: every argument that is not an option or an option's value is a\n"
    "filter. A check runs when its full name contains one of the filters (equals\n"
    "one, with --exact) and contains no --skip filter. With no filter every check\n"
    "runs.\n"
    "\n";

constexpr const char* kProgramFilters =
    "\n"
    "Filters: every argument that is not an option or an option's value is a\n"
    "filter. A check runs when its full name contains one of the filters (equals\n"
    "one, with --exact; matches it whole when it holds * or ?), matches one of\n"
    "the --filter patterns when there are any, and matches no --skip filter or\n"
    "excluding pattern. With no filter every check runs.\n"
    "\n";

// Both order texts end in a space and no line break, because usage_text goes on in the same line
// with the sentence about --shuffle.
constexpr const char* kRunnerOrder = "\nOrder: checks start in the byte order of their names. ";
constexpr const char* kProgramOrder =
    "\nOrder: checks start in the order of the program's list (self-registered\n"
    "checks as their files define them, a table by name). ";

constexpr const char* kProgramParagraphs =
    "\n"
    "Sharding: with TEST_TOTAL_SHARDS and TEST_SHARD_INDEX set, the run keeps\n"
    "the selected checks whose place (from 0) leaves TEST_SHARD_INDEX when\n"
    "divided by TEST_TOTAL_SHARDS; TEST_SHARD_STATUS_FILE, when set, is created.\n"
    "\n"
    "Reports: json and junit need no -Z here (-Z unstable-options is taken and\n"
    "changes nothing). After a crash or a termination request (SIGTERM, SIGINT,\n"
    "Ctrl-C) a json or junit report is finished where it stands: the checks that\n"
    "finished, the running ones as crashed.\n";

}  // namespace

// The steps depend on their order: split, settle -Z and --help, refuse experimental options, store
// the values, then check what must not be combined. The first error ends the parse, and the
// half-filled Options is dropped.
vesh::platform::Expected<Options, std::string> parse_options(std::span<const std::string> args,
                                                             Contract contract) {
  auto tokens = tokenize(args, contract);
  if (!tokens) return vesh::platform::unexpected(std::move(tokens).error());
  Options o;
  o.contract = contract;
  o.filters = tokens->free;
  if (std::optional<std::string> refused = apply_gates(*tokens, o)) {
    return vesh::platform::unexpected(std::move(*refused));
  }
  // Returns before any value is judged, so "--help --test-threads 0" still gives help. An unknown
  // option is an error even then, since tokenize has already run.
  if (o.help) return o;
  // Goes over the whole line before anything is stored. For the runner, "--test-threads 0
  // --shuffle" is therefore refused for --shuffle and not for the 0.
  if (!o.unstable) {
    for (const auto& [spec, value] : tokens->given) {
      if (spec->experimental) {
        std::string name = "--";
        name += spec->long_name;
        return vesh::platform::unexpected(*unstable_refusal(name));
      }
    }
  }
  // Runs in command-line order: for a field with one value the last option wins, while lists such
  // as the skip filters keep the order given.
  for (const auto& [spec, value] : tokens->given) {
    if (std::optional<std::string> error = spec->apply(o, value)) {
      return vesh::platform::unexpected(std::move(*error));
    }
  }
  // Can only be judged after the loop, when both flags are known in whichever order they came.
  if (o.include_ignored && o.ignored) {
    return vesh::platform::unexpected(
        std::string("the options --include-ignored and --ignored are mutually exclusive"));
  }
  return o;
}

std::string usage_text(std::string_view program, Contract contract) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  // Continuation lines of a description stand under its first line.
  const std::string indent = std::string("\n").append(42, ' ');
  auto described = [&](std::string left, std::string help) {
    // At 39 characters one space still separates the option from its text. From 40 on the two
    // would touch, so the description starts on a line of its own, at the same column.
    if (left.size() < 40) {
      left.resize(40, ' ');
    } else {
      left += '\n';
      left.append(40, ' ');
    }
    // The replacement begins with the searched text itself, so the search must go on one character
    // later; from the same place it would find its own result forever.
    for (std::size_t at = help.find("\n        "); at != std::string::npos;
         at = help.find("\n        ", at + 1)) {
      help.replace(at, 9, indent);
    }
    return left + help + "\n";
  };
  for (const OptionSpec& s : kSpecs) {
    // Rows that are not listed, such as the nocapture spelling, are still accepted by the parser.
    if (!s.listed || !offered(s, contract)) continue;
    std::string left;
    // Must come before the test for a short name, which would print Z with a long form that
    // find_long does not accept.
    if (is(&s, "Z")) {
      left = "    -Z";
    } else if (s.short_name != 0) {
      left = "    -";
      left.append(1, s.short_name).append(", --").append(s.long_name);
    } else {
      // Eight spaces put the dashes under those of rows with a short name, where "-h, " takes four
      // of the eight columns.
      left = std::string("        --") + s.long_name;
    }
    if (s.takes_value()) left.append(" ").append(hint_of(s));
    out += described(left, help_of(s, contract));
  }
  out += contract == Contract::kProgram ? kProgramFilters : kRunnerFilters;
  out +=
      "Parallelism: checks run on a pool of worker threads, as many as\n"
      "--test-threads says, else TALLY_TEST_THREADS, else the number of processors;\n"
      "each worker takes the next check and is named after it while it runs.\n"
      "Worker threads get a stack of TALLY_MIN_STACK bytes when that is set.\n";
  out += contract == Contract::kProgram ? kProgramOrder : kRunnerOrder;
  out +=
      "--shuffle starts them\n"
      "in a random order and shows its seed; --shuffle-seed SEED repeats the order\n"
      "of that seed (TALLY_SHUFFLE and TALLY_SHUFFLE_SEED do the same).\n"
      "\n"
      "Output capture: what a check writes to std::cout, std::cerr and std::clog\n"
      "is kept and shown with its failure (or with --show-output). --no-capture,\n"
      "or TALLY_NOCAPTURE set to anything but \"0\", lets checks print directly.\n"
      "While checks run with capture, or in json and junit, standard output\n"
      "(descriptor 1) points at standard error, so that only the report reaches\n"
      "standard output; with --no-capture in pretty and terse, checks print to\n"
      "standard output between their name and their result.\n"
      "TALLY_BACKTRACE=1 adds the stack of a failed check's thread to its report.\n";
  if (contract == Contract::kProgram) out += kProgramParagraphs;
  return out;
}

}  // namespace tally::detail
