// End-to-end tests of the runner's command line and reports: they run the
// real vesh_checks and tally_demo (a runner with a small table of its own) as
// child processes and compare what they print, and their exit status, with
// saved outputs under tests/expected/ in which times, thread ids, line
// numbers and program paths stand as placeholders. Json output goes through
// python3's parser, junit output through xmllint and python3's.
//
// TALLY_UPDATE_EXPECTED=1 rewrites the saved outputs from what the runners
// print now; review the difference before keeping it.
#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vesh/platform/platform.h"
#include "platform/probes.h"
#include "platform/process.h"
#include "registry.h"
#include "tally/tally.h"
#include "support/lines.h"
#include "tally_run.h"

#define TALLY_PREFIX "tally_e2e::"
#define TALLY_SOURCE "tests\\tally_e2e"

namespace {

using tally_run::contains;
using tally_run::Env;
using tally_run::kWindows;
using tally_run::result_names;
using tally_run::validators_reachable;
using tally_run::operator+;

const Env kExperimental = {{"TALLY_EXPERIMENTAL", "1"}};

// The demo's sleeping check sleeps 0 ms unless a test asks for its half
// second with this: only the runs that look at its time or its place wait.
const Env kSleeping = {{"TALLY_DEMO_SLEEP_MS", "500"}};

vesh::platform::ProcessResult run_with(
    const std::string& program, std::vector<std::string> args, const Env& env = {},
    vesh::platform::ProcessSpec::Stdout mode = vesh::platform::ProcessSpec::Stdout::kCapture,
    const std::string& stdout_file = {}) {
  return tally_run::run_program(program, args, Env{{"TALLY_DEMO_SLEEP_MS", "0"}} + env, mode,
                                stdout_file);
}

vesh::platform::ProcessResult demo(std::vector<std::string> args, const Env& env = {}) {
  return run_with(TALLY_DEMO_PATH, std::move(args), env);
}

// Runs the demo once per entry, all at once, and gives the results in the
// same order: for tests whose runs each wait on the sleeping check.
struct DemoRun {
  std::vector<std::string> args;
  Env env;
};
std::vector<vesh::platform::ProcessResult> demos_side_by_side(const std::vector<DemoRun>& runs) {
  std::vector<std::future<vesh::platform::ProcessResult>> started;
  for (const DemoRun& run : runs) {
    started.push_back(std::async(std::launch::async, [&run] { return demo(run.args, run.env); }));
  }
  std::vector<vesh::platform::ProcessResult> results;
  for (auto& result : started) results.push_back(result.get());
  return results;
}

vesh::platform::ProcessResult checks(std::vector<std::string> args, const Env& env = {}) {
  return run_with(VESH_CHECKS_PATH, std::move(args), env);
}

// Times, thread ids, source positions and program paths as placeholders.
std::string normalize(std::string text) {
  static const std::pair<std::regex, const char*> rules[] = {
      {std::regex(R"(finished in \d+\.\d\ds)"), "finished in <TIME>s"},
      {std::regex(R"(\d+\.\d{3}s)"), "<TIME>s"},
      {std::regex(R"re("exec_time":[0-9.eE+-]+)re"), "\"exec_time\":<TIME>"},
      {std::regex(R"re(time="[0-9.]+")re"), "time=\"<TIME>\""},
      {std::regex(R"(\(\d+\) failed at [^:\n]+:\d+:\d+:)"), "(<TID>) failed at <PATH>:<LINE>:<COL>:"},
      {std::regex(R"re("(start|end)_line":\d+)re"), "\"$1_line\":<LINE>"},
      {std::regex(R"(Usage: \S+ )"), "Usage: <PROGRAM> "},
  };
  for (const auto& [re, with] : rules) text = std::regex_replace(text, re, with);
  return text;
}

using test_support::lines_of;

// The first line where `actual` and `expected` part, for a readable failure.
std::string first_difference(const std::string& actual, const std::string& expected) {
  std::vector<std::string> a = lines_of(actual), e = lines_of(expected);
  for (std::size_t i = 0; i < std::max(a.size(), e.size()); ++i) {
    std::string la = i < a.size() ? a[i] : "<end>", le = i < e.size() ? e[i] : "<end>";
    if (la != le) {
      return "line " + std::to_string(i + 1) + ": got " + tally::quote(la) + ", expected " +
             tally::quote(le);
    }
  }
  return "the texts differ in their final line end";
}

void expect_saved(const std::string& actual, const char* file) {
  vesh::platform::fs::path path =
      vesh::platform::fs::path(VESH_SOURCE_DIR) / "tests" / "expected" / file;
  std::string normalized = normalize(actual);
  if (vesh::platform::env_text("TALLY_UPDATE_EXPECTED")) {
    REQUIRE_OK(vesh::platform::write_file(path, normalized));
    return;
  }
  std::string expected =
      REQUIRE_OK_MSG(vesh::platform::read_file(path), "reading the saved output must succeed");
  ASSERT_MSG(normalized == expected, "output differs from ", file, ": ",
             first_difference(normalized, expected));
}

// The line end of the C runtime's text streams, which the demo's checks
// print through: Windows writes "\r\n" there.
constexpr const char* kTextLineEnd = kWindows ? "\r\n" : "\n";

// python3 and xmllint below are programs of the machine that runs the tests,
// out of reach under Wine (tally_run::validators_reachable); there the reports
// are still compared with the saved outputs, and the mingw build's
// windows_reports-* tests hand the Windows runner's own reports to both
// validators (support/wine-checks.sh).

// Runs a python3 program on a file holding `data`; the check fails with what
// python printed when it does not end with status 0.
void python_accepts(const std::string& data, const char* program) {
  if (!validators_reachable()) return;
  vesh::platform::TempDir dir = SCRATCH_DIR();
  vesh::platform::fs::path file = dir.path() / "report";
  REQUIRE_OK(vesh::platform::write_file(file, data));
  vesh::platform::ProcessResult r =
      run_with("python3", {"-c", program, vesh::platform::path_to_utf8(file)});
  ASSERT_MSG(r.status == 0, "python3 refused the report: ", r.err);
}

constexpr const char* kParseJsonLines =
    "import json, sys\n"
    "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
    "assert lines, 'no output'\n"
    "for l in lines:\n"
    "    assert isinstance(json.loads(l), dict), l\n";

// Well-formed, and the counts of the suite agree with its test cases.
constexpr const char* kCheckJunit =
    "import sys, xml.etree.ElementTree as ET\n"
    "root = ET.parse(sys.argv[1]).getroot()\n"
    "assert root.tag == 'testsuites'\n"
    "(suite,) = root\n"
    "cases = suite.findall('testcase')\n"
    "assert int(suite.get('tests')) == len(cases)\n"
    "assert int(suite.get('failures')) == sum(1 for c in cases if c.find('failure') is not None)\n"
    "assert int(suite.get('skipped')) == sum(1 for c in cases if c.find('skipped') is not None)\n"
    "assert suite.get('errors') == '0' and suite.get('name') == 'test'\n";

void xmllint_accepts(const std::string& data) {
  if (!validators_reachable()) return;
  vesh::platform::TempDir dir = SCRATCH_DIR();
  vesh::platform::fs::path file = dir.path() / "report.xml";
  REQUIRE_OK(vesh::platform::write_file(file, data));
  vesh::platform::ProcessResult r =
      run_with("xmllint", {"--noout", vesh::platform::path_to_utf8(file)});
  ASSERT_MSG(r.status == 0, "xmllint refused the document: ", r.err);
}

std::string experimental_flag(const std::vector<std::string>& extra) {
  std::string out;
  for (const std::string& e : extra) out += e + " ";
  return out;
}

}  // namespace

namespace tally_e2e {

// ---- Saved outputs of each format ----------------------------------------

TALLY_CHECK(pretty_report_one_thread) {
  vesh::platform::ProcessResult r = demo({"--test-threads", "1"});
  ASSERT_EQ(r.status, 101);
  ASSERT_EQ(r.err, std::string());
  expect_saved(r.out, "pretty.txt");
}

// With several threads each line is written whole when its check ends, in
// the order the checks end; the rest of the report is the same.
TALLY_CHECK(pretty_report_many_threads) {
  vesh::platform::ProcessResult r = demo({"--test-threads", "7"}, kSleeping);
  ASSERT_EQ(r.status, 101);
  std::vector<std::string> names = result_names(r.out);
  ASSERT_EQ(names.size(), std::size_t{7});
  ASSERT_EQ(names.back(), std::string("demo::tests::slow"));  // the one that sleeps ends last
  for (const std::string& l : lines_of(r.out)) {
    ASSERT_MSG(!l.ends_with(" ... "), "a result line was split: ", l);
  }
  std::string one = normalize(demo({"--test-threads", "1"}).out);
  std::string many = normalize(r.out);
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> v = lines_of(text);
    std::sort(v.begin(), v.end());
    return v;
  };
  ASSERT_EQ(sorted_lines(many), sorted_lines(one));
}

TALLY_CHECK(terse_report) {
  vesh::platform::ProcessResult r = demo({"-q", "--test-threads", "1"});
  ASSERT_EQ(r.status, 101);
  expect_saved(r.out, "terse.txt");
  ASSERT_EQ(normalize(demo({"--format", "terse", "--test-threads=1"}).out), normalize(r.out));
}

TALLY_CHECK(json_report) {
  vesh::platform::ProcessResult r =
      demo({"-Z", "unstable-options", "--format", "json", "--test-threads", "1"}, kExperimental);
  ASSERT_EQ(r.status, 101);
  expect_saved(r.out, "json.txt");
  python_accepts(r.out, kParseJsonLines);
}

TALLY_CHECK(json_report_with_times_and_output) {
  vesh::platform::ProcessResult r = demo({"-Zunstable-options", "--format=json", "--report-time",
                                          "--show-output", "--test-threads", "1"},
                                         kExperimental);
  ASSERT_EQ(r.status, 101);
  expect_saved(r.out, "json_times_output.txt");
  python_accepts(r.out, kParseJsonLines);
}

TALLY_CHECK(junit_report) {
  vesh::platform::ProcessResult r =
      demo({"-Z", "unstable-options", "--format", "junit", "--test-threads", "1"}, kExperimental);
  ASSERT_EQ(r.status, 101);
  expect_saved(r.out, "junit.xml");
  xmllint_accepts(r.out);
  python_accepts(r.out, kCheckJunit);
}

TALLY_CHECK(listing_in_each_format) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
  };
  const Case cases[] = {
      {{"--list"}, "list_pretty.txt"},
      {{"--list", "-q"}, "list_terse.txt"},
      {{"--list", "-Z", "unstable-options", "--format", "json"}, "list_json.txt"},
  };
  for (const Case& c : cases) {
    vesh::platform::ProcessResult r = demo(c.args, kExperimental);
    ASSERT_EQ_MSG(r.status, 0, c.file);
    expect_saved(r.out, c.file);
  }
  python_accepts(demo({"--list", "-Z", "unstable-options", "--format", "json"}, kExperimental).out,
                 kParseJsonLines);
}

TALLY_CHECK(help_text) {
  vesh::platform::ProcessResult r = demo({"--help"});
  ASSERT_EQ(r.status, 0);
  ASSERT(r.out.starts_with(std::string("Usage: ") + TALLY_DEMO_PATH + " [OPTIONS] [FILTERS...]\n"));
  ASSERT_MSG(!contains(r.out, "--nocapture"), "the help lists --nocapture");
  expect_saved(r.out, "help.txt");
  ASSERT_EQ(demo({"-h"}).out, r.out);
}

TALLY_CHECK(show_output) {
  vesh::platform::ProcessResult r =
      demo({"--show-output", "--test-threads", "1", "passes", "prints"});
  ASSERT_EQ(r.status, 0);
  expect_saved(r.out, "show_output.txt");
}

TALLY_CHECK(color_always) {
  vesh::platform::ProcessResult r =
      demo({"--color", "always", "--test-threads", "1", "passes", "equality"});
  ASSERT_EQ(r.status, 101);
  expect_saved(r.out, "color.txt");
  // auto, through a pipe, and never: no colour at all.
  for (const char* when : {"auto", "never"}) {
    vesh::platform::ProcessResult plain = demo({"--color", when, "--test-threads", "1", "passes"});
    ASSERT_MSG(!contains(plain.out, "\x1b["), "colour with --color ", when);
  }
}

// ---- The real runner -----------------------------------------------------

TALLY_CHECK(vesh_checks_lists_its_registry) {
  vesh::platform::ProcessResult r = checks({"--list"});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> lines = lines_of(r.out);
  std::size_t n = vesh::kRegisteredChecks;
  ASSERT_EQ(lines.size(), n + 2);
  ASSERT_EQ(lines[n], std::string());
  ASSERT_EQ(lines[n + 1], std::to_string(n) + " tests, 0 benchmarks");
  std::vector<std::string> names(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::string& name : names) {
    ASSERT_MSG(name.ends_with(": test"), "listing line ", name);
    name.resize(name.size() - 6);
    ASSERT_MSG(contains(name, "::tests::"), "check name ", name);
  }
  ASSERT(std::is_sorted(names.begin(), names.end()));
  ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), n);
  vesh::platform::ProcessResult terse = checks({"--list", "--format", "terse"});
  ASSERT_EQ(lines_of(terse.out).size(), n);
  vesh::platform::ProcessResult json =
      checks({"--list", "-Z", "unstable-options", "--format", "json"}, kExperimental);
  ASSERT_EQ(lines_of(json.out).size(), n + 2);
  ASSERT(contains(json.out, R"("source_path":"src\\common\\handoff")"));
  python_accepts(json.out, kParseJsonLines);
}

TALLY_CHECK(vesh_checks_default_run_passes) {
  vesh::platform::ProcessResult r = checks({});
  std::string n = std::to_string(vesh::kRegisteredChecks);
  ASSERT_EQ_MSG(r.status, 0, r.out);
  ASSERT(r.out.starts_with("\nrunning " + n + " tests\n"));
  ASSERT(contains(r.out, "\ntest result: ok. " + n +
                             " passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "));
  ASSERT_EQ(result_names(r.out).size(), vesh::kRegisteredChecks);
  // Terse: one row of marks, ended by the line end the summary begins with.
  vesh::platform::ProcessResult terse = checks({"-q"});
  ASSERT_EQ_MSG(terse.status, 0, terse.out);
  ASSERT_MSG(terse.out.starts_with("\nrunning " + n + " tests\n" +
                                   std::string(vesh::kRegisteredChecks, '.') + "\ntest result: ok. " +
                                   n + " passed;"),
             terse.out);
}

TALLY_CHECK(vesh_checks_selection_counts) {
  std::string n = std::to_string(vesh::kRegisteredChecks);
  struct Case {
    std::vector<std::string> args;
    std::string running;
    std::string counts;
  };
  const Case cases[] = {
      {{"no-such-check"}, "running 0 tests", "0 passed; 0 failed; 0 ignored; 0 measured; " + n + " filtered out"},
      {{"--ignored"}, "running 0 tests", "0 passed; 0 failed; 0 ignored; 0 measured; " + n + " filtered out"},
      {{"--include-ignored"}, "running " + n + " tests", n + " passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"},
      {{"--exact", "vesh::resume::tests::is_worker_perch_true_cases"}, "running 1 test",
       "1 passed; 0 failed; 0 ignored; 0 measured; " + std::to_string(vesh::kRegisteredChecks - 1) + " filtered out"},
      {{"--bench"}, "running " + n + " tests", "0 passed; 0 failed; " + n + " ignored; 0 measured; 0 filtered out"},
  };
  for (const Case& c : cases) {
    vesh::platform::ProcessResult r = checks(c.args);
    ASSERT_EQ_MSG(r.status, 0, c.args[0], ": ", r.out);
    ASSERT_MSG(r.out.starts_with("\n" + c.running + "\n"), c.args[0], ": ", r.out.substr(0, 40));
    ASSERT_MSG(contains(r.out, "test result: ok. " + c.counts + "; finished in "), c.args[0], ": ", r.out);
  }
}

// ---- Options -------------------------------------------------------------

TALLY_CHECK(refusals_before_any_check) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message;
  };
  const Case cases[] = {
      {{"--test-threads", "0"}, {}, "argument for --test-threads must not be 0"},
      {{"--test-threads=x1"}, {}, "argument for --test-threads must be a number > 0 (error: `x1` is not a whole decimal number)"},
      {{"--format", "xml"}, {}, "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--color=sometimes"}, {}, "argument for --color must be auto, always, or never (was sometimes)"},
      {{"-Z", "unstable-options", "--shuffle-seed", "abc"}, kExperimental, "argument for --shuffle-seed must be a number (error: `abc` is not a whole decimal number)"},
      {{"--include-ignored", "--ignored"}, {}, "the options --include-ignored and --ignored are mutually exclusive"},
      {{"-Z", "other"}, kExperimental, "Unrecognized option to `Z`"},
      {{"-Z", "unstable-options"}, {}, "the option `Z` is only accepted when the environment variable TALLY_EXPERIMENTAL is set"},
      {{"--format", "json"}, {}, "the option `--format=json` is only accepted with `-Z unstable-options`"},
      {{"--format=junit"}, kExperimental, "the option `--format=junit` is only accepted with `-Z unstable-options`"},
      {{"--report-time"}, {}, "the option `--report-time` is only accepted with `-Z unstable-options`"},
      {{"--ensure-time"}, {}, "the option `--ensure-time` is only accepted with `-Z unstable-options`"},
      {{"--shuffle"}, {}, "the option `--shuffle` is only accepted with `-Z unstable-options`"},
      {{"--shuffle-seed", "3"}, {}, "the option `--shuffle-seed` is only accepted with `-Z unstable-options`"},
      {{"--fail-fast"}, {}, "the option `--fail-fast` is only accepted with `-Z unstable-options`"},
      {{"--force-run-in-process"}, {}, "the option `--force-run-in-process` is only accepted with `-Z unstable-options`"},
      {{"--exclude-should-fail"}, {}, "the option `--exclude-should-fail` is only accepted with `-Z unstable-options`"},
      {{"--bogus"}, {}, "unknown option `--bogus`"},
      {{"-x"}, {}, "unknown option `-x`"},
      {{"--logfile"}, {}, "option `--logfile` needs a value (PATH)"},
      {{"--list=yes"}, {}, "option `--list` takes no value"},
      {{}, {{"TALLY_TEST_THREADS", "many"}}, "environment variable TALLY_TEST_THREADS should be a positive integer, but it is \"many\""},
      {{}, {{"TALLY_TEST_THREADS", "0"}}, "environment variable TALLY_TEST_THREADS should be a positive integer, but it is \"0\""},
      {{}, {{"TALLY_MIN_STACK", "8M"}}, "environment variable TALLY_MIN_STACK should be a positive number of bytes, but it is \"8M\""},
      {{"-Z", "unstable-options", "--report-time"}, {{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_TEST_TIME_UNIT", "500"}},
       "environment variable TALLY_TEST_TIME_UNIT should be WARN_TIME,CRITICAL_TIME in milliseconds with WARN_TIME <= CRITICAL_TIME, but it is \"500\""},
      {{"-Z", "unstable-options", "--ensure-time"}, {{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_TEST_TIME_DOCTEST", "9,3"}},
       "environment variable TALLY_TEST_TIME_DOCTEST should be WARN_TIME,CRITICAL_TIME in milliseconds with WARN_TIME <= CRITICAL_TIME, but it is \"9,3\""},
      {{"-Z", "unstable-options"}, {{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_SHUFFLE_SEED", "soon"}},
       "environment variable TALLY_SHUFFLE_SEED should be a number, but it is \"soon\""},
  };
  for (const Case& c : cases) {
    vesh::platform::ProcessResult r = demo(c.args, c.env);
    ASSERT_EQ_MSG(r.status, 101, c.message);
    ASSERT_EQ_MSG(r.err, "error: " + c.message + "\n", experimental_flag(c.args));
    ASSERT_EQ_MSG(r.out, std::string(), "printed before refusing: ", c.message);
  }
  // The real runner refuses in the same words.
  vesh::platform::ProcessResult r = checks({"--test-threads", "0"});
  ASSERT_EQ(r.status, 101);
  ASSERT_EQ(r.err, std::string("error: argument for --test-threads must not be 0\n"));
}

TALLY_CHECK(options_in_any_order_and_both_value_forms) {
  std::string a = demo({"--exact", "demo::tests::passes", "--test-threads=1"}).out;
  std::string b = demo({"--test-threads", "1", "demo::tests::passes", "--exact"}).out;
  ASSERT_EQ(normalize(a), normalize(b));
  ASSERT(a.starts_with("\nrunning 1 test\n"));
  ASSERT(contains(a, "1 passed; 0 failed; 0 ignored; 0 measured; 6 filtered out"));
  vesh::platform::ProcessResult skip =
      demo({"--skip", "fails", "--test-threads", "1", "--skip=slow"});
  ASSERT_EQ(result_names(skip.out),
            (std::vector<std::string>{"demo::tests::passes", "demo::tests::prints",
                                      "demo::tests::returns_status", "demo::tests::stack_size"}));
  // --exact applies to skip filters too: a part of a name skips nothing.
  vesh::platform::ProcessResult exact_skip =
      demo({"--exact", "--skip", "slow", "--test-threads", "1"});
  ASSERT_EQ(result_names(exact_skip.out).size(), std::size_t{7});
}

TALLY_CHECK(capture_switches) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    bool captured;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"--no-capture"}, {}, false},
      {{"--nocapture"}, {}, false},
      {{}, {{"TALLY_NOCAPTURE", "1"}}, false},
      {{}, {{"TALLY_NOCAPTURE", ""}}, false},
      {{}, {{"TALLY_NOCAPTURE", "0"}}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--test-threads", "1", "--show-output", "demo::tests::prints"});
    vesh::platform::ProcessResult r = demo(args, c.env);
    ASSERT_EQ(r.status, 0);
    bool direct = contains(r.err, std::string("hello from standard error") + kTextLineEnd);
    ASSERT_EQ_MSG(direct, !c.captured, experimental_flag(args));
    ASSERT_EQ_MSG(contains(r.out, "---- demo::tests::prints stdout ----"), c.captured,
                  experimental_flag(args));
  }
}

TALLY_CHECK(logfile_is_written_with_a_warning) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  std::string log = vesh::platform::path_to_utf8(dir.path() / "results.log");
  vesh::platform::ProcessResult r = demo({"--logfile", log, "--test-threads", "1"});
  ASSERT_EQ(r.status, 101);
  ASSERT_EQ(r.err, std::string("warning: `--logfile` is deprecated\n"));
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(log)),
            std::string("failed demo::tests::condition_fails\n"
                        "failed demo::tests::equality_fails\n"
                        "ok demo::tests::passes\n"
                        "ok demo::tests::prints\n"
                        "failed demo::tests::returns_status\n"
                        "ok demo::tests::slow\n"
                        "ok demo::tests::stack_size\n"));
  // A log that cannot be created stops the run before any check.
  std::string nowhere = vesh::platform::path_to_utf8(dir.path() / "missing" / "results.log");
  vesh::platform::ProcessResult bad = demo({"--logfile=" + nowhere});
  ASSERT_EQ(bad.status, 101);
  ASSERT_EQ(bad.out, std::string());
  ASSERT_EQ(bad.err, "warning: `--logfile` is deprecated\n"
                    "error: io error when listing tests: " + nowhere + ": No such file or directory\n");
}

TALLY_CHECK(report_time_colours_by_threshold) {
  struct Case {
    const char* limits;
    std::string slow_colour;
  };
  const Case cases[] = {{"100,10000", "\x1b[33m"}, {"50,100", "\x1b[31m"}, {"5000,10000", ""}};
  std::vector<DemoRun> runs;
  for (const Case& c : cases) {
    runs.push_back({{"-Z", "unstable-options", "--report-time", "--color=always", "--test-threads",
                     "1", "passes", "slow"},
                    Env{{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_TEST_TIME_UNIT", c.limits}} + kSleeping});
  }
  std::vector<vesh::platform::ProcessResult> results = demos_side_by_side(runs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const vesh::platform::ProcessResult& r = results[i];
    ASSERT_EQ(r.status, 0);
    std::regex slow("test demo::tests::slow \\.\\.\\. \x1b\\[32mok\x1b\\[0m <" +
                    (c.slow_colour.empty() ? std::string() : "\\x1b\\[3[13]m") +
                    "\\d+\\.\\d{3}s" + (c.slow_colour.empty() ? std::string() : "\x1b\\[0m") + ">\n");
    ASSERT_MSG(std::regex_search(r.out, slow), c.limits, ": ", r.out);
    ASSERT_MSG(c.slow_colour.empty() || contains(r.out, "<" + c.slow_colour), c.limits, ": ", r.out);
    ASSERT_MSG(std::regex_search(r.out, std::regex("demo::tests::passes \\.\\.\\. \x1b\\[32mok\x1b\\[0m <0\\.0\\d\\ds>\n")),
               c.limits, ": ", r.out);
  }
  // Without colour the times stand plain.
  vesh::platform::ProcessResult plain = demo(
      {"-Z", "unstable-options", "--report-time", "--test-threads", "1", "passes"}, kExperimental);
  ASSERT_MSG(std::regex_search(plain.out, std::regex("test demo::tests::passes \\.\\.\\. ok <0\\.\\d{3}s>\n")), plain.out);
}

TALLY_CHECK(ensure_time_fails_a_check_over_its_critical_time) {
  Env env = Env{{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_TEST_TIME_UNIT", "150,300"}} + kSleeping;
  // The other kinds' limits do not touch a unit check.
  Env other = Env{{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_TEST_TIME_INTEGRATION", "1,2"},
                  {"TALLY_TEST_TIME_DOCTEST", "1,2"}} + kSleeping;
  std::vector<vesh::platform::ProcessResult> results = demos_side_by_side({
      {{"-Z", "unstable-options", "--ensure-time", "--test-threads", "1", "passes", "slow"}, env},
      {{"-Z", "unstable-options", "--ensure-time", "--format", "json", "--test-threads", "1",
        "slow"},
       env},
      {{"-Z", "unstable-options", "--ensure-time", "--format", "junit", "--test-threads", "1",
        "slow"},
       env},
      {{"-Z", "unstable-options", "--ensure-time", "slow"}, other},
  });
  const vesh::platform::ProcessResult& r = results[0];
  ASSERT_EQ(r.status, 101);
  expect_saved(r.out, "ensure_time.txt");
  ASSERT(contains(results[1].out, R"({"type":"test","name":"demo::tests::slow","event":"timeout","exec_time":)"));
  ASSERT(contains(results[2].out, "<failure type=\"timeout\" message=\"the check ran for "));
  xmllint_accepts(results[2].out);
  ASSERT_EQ(results[3].status, 0);
}

TALLY_CHECK(shuffle_and_seed) {
  auto order = [](std::vector<std::string> args, const Env& env) {
    args.insert(args.end(), {"--test-threads", "1"});
    vesh::platform::ProcessResult r = demo(args, env);
    return std::make_pair(result_names(r.out), lines_of(r.out).at(1));
  };
  auto [first, running] = order({"-Z", "unstable-options", "--shuffle-seed", "42"}, kExperimental);
  ASSERT_EQ(running, std::string("running 7 tests (shuffle seed: 42)"));
  ASSERT_EQ(order({"-Z", "unstable-options", "--shuffle-seed=42"}, kExperimental).first, first);
  std::vector<std::string> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_NE(first, sorted);
  ASSERT_NE(order({"-Z", "unstable-options", "--shuffle-seed", "7"}, kExperimental).first, first);
  // The environment's seed, honoured only with -Z unstable-options.
  Env seeded = {{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_SHUFFLE_SEED", "42"}};
  ASSERT_EQ(order({"-Z", "unstable-options"}, seeded).first, first);
  ASSERT_EQ(order({}, seeded).first, sorted);
  // A random seed is shown and replays its order.
  auto [random, random_line] = order({"-Z", "unstable-options", "--shuffle"}, kExperimental);
  std::smatch m;
  ASSERT_MSG(std::regex_match(random_line, m, std::regex(R"(running 7 tests \(shuffle seed: (\d+)\))")),
             random_line);
  ASSERT_EQ(order({"-Z", "unstable-options", "--shuffle-seed", m[1].str()}, kExperimental).first, random);
  Env switched = {{"TALLY_EXPERIMENTAL", "1"}, {"TALLY_SHUFFLE", "1"}};
  ASSERT(order({"-Z", "unstable-options"}, switched).second.starts_with("running 7 tests (shuffle seed: "));
  ASSERT_EQ(order({}, switched).second, std::string("running 7 tests"));
  // json names the seed too.
  vesh::platform::ProcessResult json =
      demo({"-Z", "unstable-options", "--format=json", "--shuffle-seed", "42"}, kExperimental);
  ASSERT(json.out.starts_with(R"({"type":"suite","event":"started","test_count":7,"shuffle_seed":42})"));
}

TALLY_CHECK(fail_fast_starts_nothing_after_a_failure) {
  vesh::platform::ProcessResult r =
      demo({"-Z", "unstable-options", "--fail-fast", "--test-threads", "1"}, kExperimental);
  ASSERT_EQ(r.status, 101);
  ASSERT_EQ(result_names(r.out), std::vector<std::string>{"demo::tests::condition_fails"});
  ASSERT(contains(r.out, "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"));
  // Without it a failure stops nothing.
  ASSERT_EQ(result_names(demo({"--test-threads", "1"}).out).size(), std::size_t{7});
}

TALLY_CHECK(experimental_flags_without_effect_here) {
  std::string plain = normalize(demo({"--test-threads", "1"}).out);
  for (const char* flag : {"--force-run-in-process", "--exclude-should-fail"}) {
    vesh::platform::ProcessResult r =
        demo({"-Z", "unstable-options", flag, "--test-threads", "1"}, kExperimental);
    ASSERT_EQ_MSG(r.status, 101, flag);
    ASSERT_EQ_MSG(normalize(r.out), plain, flag);
  }
}

TALLY_CHECK(bench_runs_no_check) {
  vesh::platform::ProcessResult r = demo({"--bench", "--test-threads", "1"});
  ASSERT_EQ(r.status, 0);
  expect_saved(r.out, "bench.txt");
  vesh::platform::ProcessResult both = demo({"--bench", "--test", "--test-threads", "1"});
  ASSERT_EQ(normalize(both.out), normalize(demo({"--test-threads", "1"}).out));
}

// The 60-second line, through a runner whose wait is shortened.
TALLY_CHECK(slow_check_line) {
  Env quick = Env{{"TALLY_DEMO_SLOW_AFTER_MS", "100"}} + kSleeping;
  std::vector<vesh::platform::ProcessResult> results = demos_side_by_side({
      {{"--test-threads", "1", "slow"}, quick},
      {{"--test-threads", "2", "slow", "passes"}, quick},
      {{"-q", "--test-threads", "1", "slow", "passes"}, quick},
      {{"-Z", "unstable-options", "--format", "json", "slow"}, quick + kExperimental},
      {{"slow"}, kSleeping},
  });
  const vesh::platform::ProcessResult& one = results[0];
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(lines_of(one.out).at(2), std::string("test demo::tests::slow ... "));
  ASSERT_EQ(lines_of(one.out).at(3),
            std::string("test demo::tests::slow has been running for over 60 seconds"));
  ASSERT_EQ(lines_of(one.out).at(4), std::string("test demo::tests::slow ... ok"));
  const vesh::platform::ProcessResult& many = results[1];
  std::string notice = "test demo::tests::slow has been running for over 60 seconds\n";
  ASSERT(contains(many.out, notice + "test demo::tests::slow ... ok\n"));
  ASSERT_EQ(many.out.find(notice), many.out.rfind(notice));  // once
  const vesh::platform::ProcessResult& terse = results[2];
  ASSERT_MSG(contains(terse.out, "running 2 tests\n.\n" + notice + ".\n"), terse.out);
  // Machine-read formats keep standard output to themselves.
  const vesh::platform::ProcessResult& json = results[3];
  ASSERT_EQ(json.err, notice);
  python_accepts(json.out, kParseJsonLines);
  // Without the shortened wait a half-second check gets no such line.
  ASSERT(!contains(results[4].out, "has been running"));
}

TALLY_CHECK(thread_count_from_the_environment) {
  // One thread: the same report as --test-threads 1, the sleeping check in
  // registry order rather than last.
  vesh::platform::ProcessResult env_one = demo({}, {{"TALLY_TEST_THREADS", "1"}});
  ASSERT_EQ(normalize(env_one.out), normalize(demo({"--test-threads", "1"}).out));
  vesh::platform::ProcessResult option_wins =
      demo({"--test-threads", "7"}, Env{{"TALLY_TEST_THREADS", "1"}} + kSleeping);
  ASSERT_EQ(result_names(option_wins.out).back(), std::string("demo::tests::slow"));
}

TALLY_CHECK(backtrace_switch) {
  vesh::platform::ProcessResult with = demo({"equality_fails"}, {{"TALLY_BACKTRACE", "1"}});
  ASSERT(contains(with.out, "stack backtrace:\n"));
  // The frames carry function names, the failed check's own among them. On
  // Windows DbgHelp gives them from the demo's DWARF 4 under Wine, which reads
  // it; Windows itself reads PDBs only.
  if (!kWindows || vesh::platform::env_text("VESH_TEST_WINE")) {
    ASSERT_MSG(contains(with.out, "demo::tests::equality_fails"), with.out);
  }
  ASSERT(!contains(with.out, "note: set the environment variable TALLY_BACKTRACE=1"));
  for (const char* off : {"0", ""}) {
    vesh::platform::ProcessResult without = demo({"equality_fails"}, {{"TALLY_BACKTRACE", off}});
    ASSERT(!contains(without.out, "stack backtrace:"));
    ASSERT(contains(without.out, "note: set the environment variable TALLY_BACKTRACE=1 to see the stack of the failed thread\n"));
  }
}

TALLY_CHECK(worker_threads_get_the_stack_asked_for) {
  const std::size_t wanted = std::size_t{64} << 20;
  vesh::platform::ProcessResult r =
      demo({"--show-output", "stack_size"}, {{"TALLY_MIN_STACK", std::to_string(wanted)}});
  ASSERT_EQ_MSG(r.status, 0, r.out);
  std::smatch m;
  ASSERT_MSG(std::regex_search(r.out, m, std::regex(R"(stack size: (\d+))")), r.out);
  ASSERT(std::stoull(m[1].str()) >= wanted);
  // The system's default is smaller, so the variable made the difference.
  ASSERT(vesh::platform::current_thread_stack_size() < wanted);
}

// ---- What checks print beside the report ----------------------------------

// The demo's second table: checks that print around the captured streams.
const Env kStray = {{"TALLY_DEMO_TABLE", "stray"}, {"TALLY_EXPERIMENTAL", "1"}};

const char* const kStrayBytes[] = {
    "stray printf without a line end",       "stray puts line",
    "stray fputs line, flushed",             "stray line from a thread of the check",
    "stray printf from a thread of the check", "stray line through the platform layer",
};

// Whatever a check writes beside the captured streams, in any format with
// capture on and in json and junit with it off, lands on standard error and
// never in the report: each report parses as its format says, and each
// pretty result line stands whole.
TALLY_CHECK(stray_output_never_reaches_the_report) {
  enum class Kind { kLines, kJson, kJunit };
  struct Case {
    std::vector<std::string> args;
    Kind kind;
  };
  const Case cases[] = {
      {{"--test-threads", "1"}, Kind::kLines},
      {{"--test-threads", "4"}, Kind::kLines},
      {{"-q", "--test-threads", "1"}, Kind::kLines},
      {{"-Z", "unstable-options", "--format", "json", "--show-output"}, Kind::kJson},
      {{"-Z", "unstable-options", "--format", "json", "--no-capture"}, Kind::kJson},
      {{"-Z", "unstable-options", "--format", "junit", "--show-output"}, Kind::kJunit},
  };
  static const std::regex result_line(R"(^test \S+ \.\.\. (ok|FAILED)$)");
  for (const Case& c : cases) {
    std::string args = experimental_flag(c.args);
    vesh::platform::ProcessResult r = demo(c.args, kStray);
    ASSERT_EQ_MSG(r.status, 101, args);
    for (const char* bytes : kStrayBytes) {
      ASSERT_MSG(!contains(r.out, bytes), args, ": in the report: ", bytes);
      ASSERT_MSG(contains(r.err, bytes), args, ": not on standard error: ", bytes);
    }
    std::vector<std::string> lines = lines_of(r.out);
    switch (c.kind) {
      case Kind::kLines:
        for (const std::string& l : lines) {
          if (l.starts_with("test stray::")) {
            ASSERT_MSG(std::regex_match(l, result_line), args, ": ", l);
          }
        }
        ASSERT_MSG(contains(r.out, "\ntest result: FAILED. 4 passed; 1 failed;"), args, ": ", r.out);
        break;
      case Kind::kJson:
        ASSERT_MSG(lines.back().starts_with(R"({"type":"suite","event":"failed","passed":4,)"), args);
        for (const std::string& l : lines) ASSERT_MSG(l.starts_with("{") && l.ends_with("}"), args, ": ", l);
        python_accepts(r.out, kParseJsonLines);
        break;
      case Kind::kJunit:
        ASSERT_MSG(r.out.ends_with("</testsuites>\n"), args);
        xmllint_accepts(r.out);
        python_accepts(r.out, kCheckJunit);
        break;
    }
  }
}

// With --no-capture in the formats people read, a check prints to standard
// output as it writes, whatever way it writes: on one thread between its
// "test ... " and its result. Its standard error stays standard error.
TALLY_CHECK(no_capture_prints_to_standard_output) {
  const std::vector<std::string> cases[] = {
      {"--no-capture", "--test-threads", "1"},
      {"--no-capture", "--test-threads", "4"},
      {"--no-capture", "-q", "--test-threads", "1"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string shown = experimental_flag(args);
    vesh::platform::ProcessResult r = demo(args, kStray);
    ASSERT_EQ_MSG(r.status, 101, shown);
    for (const char* bytes : kStrayBytes) {
      ASSERT_MSG(contains(r.out, bytes), shown, ": not on standard output: ", bytes);
      ASSERT_MSG(!contains(r.err, bytes), shown, ": on standard error: ", bytes);
    }
    ASSERT_MSG(contains(r.out, "\ntest result: FAILED. 4 passed; 1 failed;"), shown, ": ", r.out);
  }
  std::string nl = kTextLineEnd;
  vesh::platform::ProcessResult one =
      demo({"--no-capture", "--test-threads", "1", "demo::tests::prints"});
  ASSERT_EQ(one.status, 0);
  ASSERT_MSG(contains(one.out, "\ntest demo::tests::prints ... hello from standard output" + nl +
                                   "ok\n"),
             one.out);
  ASSERT_EQ(one.err, "hello from standard error" + nl);
  vesh::platform::ProcessResult stray =
      demo({"--no-capture", "--test-threads", "1", "prints_around_the_streams"}, kStray);
  ASSERT_MSG(contains(stray.out, "test stray::tests::prints_around_the_streams ... "
                                 "stray printf without a line endstray puts line" + nl),
             stray.out);
  ASSERT_MSG(contains(stray.out, "stray printf from a thread of the check" + nl + "ok\n"), stray.out);
}

// A check that crashes the process names itself on standard error, with the
// cause, and the process ends with the status of the fault.
TALLY_CHECK(a_crash_names_its_check) {
  const Env crash = {{"TALLY_DEMO_TABLE", "crash"}};
  struct Case {
    std::vector<std::string> args;
    const char* check;
    const char* cause;
    int status;
  };
  // A fault's status: 128 + the signal to a POSIX parent, the exception code
  // (or abort's 3) on Windows.
  const Case cases[] = {
      {{"dereferences_null"}, "crash::tests::dereferences_null",
       kWindows ? "EXCEPTION_ACCESS_VIOLATION (invalid memory reference)"
                : "SIGSEGV (invalid memory reference)",
       kWindows ? static_cast<int>(0xC0000005u) : 128 + 11},
      {{"dereferences_null", "--test-threads", "1"}, "crash::tests::dereferences_null",
       kWindows ? "EXCEPTION_ACCESS_VIOLATION (invalid memory reference)"
                : "SIGSEGV (invalid memory reference)",
       kWindows ? static_cast<int>(0xC0000005u) : 128 + 11},
      {{"escapes_a_thread"}, "crash::tests::escapes_a_thread",
       "std::terminate (uncaught exception: nobody catches this)",
       kWindows ? 3 : 128 + 6},
      // The check that crashes, not one that ran and ended before it.
      {{"--test-threads", "1", "before_the_crash", "dereferences_null"},
       "crash::tests::dereferences_null",
       kWindows ? "EXCEPTION_ACCESS_VIOLATION (invalid memory reference)"
                : "SIGSEGV (invalid memory reference)",
       kWindows ? static_cast<int>(0xC0000005u) : 128 + 11},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A check that overflows its stack is reported from the worker's alternate
  // signal stack. (Windows reports it from the stack the system keeps aside;
  // Wine hangs on such an overflow, so it is not run there.)
  if (!kWindows) {
    all.push_back({{"overflows_its_stack"}, "crash::tests::overflows_its_stack",
                   "SIGSEGV (invalid memory reference)", 128 + 11});
  }
  for (const Case& c : all) {
    std::string shown = experimental_flag(c.args);
    vesh::platform::ProcessResult r = demo(c.args, crash);
    ASSERT_EQ_MSG(r.status, c.status, shown, "\n", r.err);
    ASSERT_MSG(contains(r.err, std::string("\nerror: the process got ") + c.cause +
                                   " while these checks ran: " + c.check + "\n"),
               shown, ": ", r.err);
  }
}

TALLY_CHECK(clog_is_captured_with_cerr) {
  vesh::platform::ProcessResult r = demo({"--show-output", "clog_line"}, kStray);
  ASSERT_EQ(r.status, 0);
  // Captured at the stream, before the C runtime would turn "\n" into "\r\n".
  ASSERT_MSG(contains(r.out, "---- stray::tests::clog_line stdout ----\nfrom clog\n\n"), r.out);
  ASSERT_EQ(r.err, std::string());
  vesh::platform::ProcessResult direct = demo({"--no-capture", "clog_line"}, kStray);
  ASSERT_EQ(direct.err, std::string("from clog") + kTextLineEnd);
}

// On one worker, a check after a failed one sees none of what the failed one
// left: its output is its own, and (on Linux, checked by the check itself)
// the system knows its thread by the new check's name. The failure header
// names the thread that ran the check, by its id.
TALLY_CHECK(a_worker_carries_nothing_to_the_next_check) {
  vesh::platform::ProcessResult r = demo({"--show-output", "--test-threads", "1"}, kStray);
  ASSERT_EQ(r.status, 101);
  ASSERT_MSG(contains(r.out, "test stray::tests::later_check_starts_clean ... ok\n"), r.out);
  ASSERT_MSG(contains(r.out, "---- stray::tests::later_check_starts_clean stdout ----\nclean\n\n"),
             r.out);
  std::smatch printed, header;
  ASSERT_MSG(std::regex_search(r.out, printed, std::regex(R"(worker id: (\d+))")), r.out);
  ASSERT_MSG(std::regex_search(r.out, header,
                               std::regex(R"(thread 'stray::tests::fails_leaving_output' \((\d+)\) failed at )")),
             r.out);
  ASSERT_EQ(printed[1].str(), header[1].str());
}

// A check that runs after three others finds their lines in the log already.
TALLY_CHECK(logfile_grows_as_checks_finish) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  std::string log = vesh::platform::path_to_utf8(dir.path() / "results.log");
  Env env = kStray;
  env.emplace_back("TALLY_DEMO_LOGFILE", log);
  vesh::platform::ProcessResult r = demo({"--logfile", log, "--test-threads", "1"}, env);
  ASSERT_EQ(r.status, 101);
  ASSERT_MSG(contains(r.out, "test stray::tests::log_has_earlier_lines ... ok\n"), r.out);
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(log)),
            std::string("ok stray::tests::clog_line\n"
                        "failed stray::tests::fails_leaving_output\n"
                        "ok stray::tests::later_check_starts_clean\n"
                        "ok stray::tests::log_has_earlier_lines\n"
                        "ok stray::tests::prints_around_the_streams\n"));
}

// A reader that is gone before the first line stops the run before any check
// starts: the log stays empty, and the run ends with the io error at once
// instead of waiting out the demo's sleeping check.
TALLY_CHECK(closed_reader_stops_the_run) {
  const std::vector<std::string> formats[] = {
      {}, {"-q"}, {"-Z", "unstable-options", "--format", "json"}};
  for (const std::vector<std::string>& format : formats) {
    vesh::platform::TempDir dir = SCRATCH_DIR();
    std::string log = vesh::platform::path_to_utf8(dir.path() / "results.log");
    std::vector<std::string> args = format;
    args.insert(args.end(), {"--logfile", log});
    vesh::platform::ProcessResult r = run_with(TALLY_DEMO_PATH, args, kExperimental,
                                               vesh::platform::ProcessSpec::Stdout::kClosedPipe);
    ASSERT_EQ_MSG(r.status, 101, experimental_flag(format));
    ASSERT_EQ_MSG(r.err, std::string("warning: `--logfile` is deprecated\n"
                                     "error: io error when listing tests: Broken pipe\n"),
                  experimental_flag(format));
    ASSERT_EQ_MSG(REQUIRE_OK(vesh::platform::read_file(log)), std::string(),
                  experimental_flag(format));
  }
}

// ---- Failed writes -------------------------------------------------------

TALLY_CHECK(failed_writes_end_with_status_101) {
  using Mode = vesh::platform::ProcessSpec::Stdout;
  struct Case {
    const char* program;
    std::vector<std::string> args;
    Mode mode;
    std::string error;
  };
  const Case cases[] = {
      {TALLY_DEMO_PATH, {"--list"}, Mode::kClosedPipe, "Broken pipe"},
      {TALLY_DEMO_PATH, {"--test-threads", "1"}, Mode::kClosedPipe, "Broken pipe"},
      {TALLY_DEMO_PATH, {"--list"}, Mode::kFile, "No space left on device"},
      {TALLY_DEMO_PATH, {"-q", "passes"}, Mode::kFile, "No space left on device"},
      {TALLY_DEMO_PATH, {"--help"}, Mode::kFile, "No space left on device"},
      {VESH_CHECKS_PATH, {"--list"}, Mode::kClosedPipe, "Broken pipe"},
      {VESH_CHECKS_PATH, {"--list"}, Mode::kFile, "No space left on device"},
  };
  for (const Case& c : cases) {
    vesh::platform::ProcessResult r = run_with(c.program, c.args, {}, c.mode, "/dev/full");
    ASSERT_EQ_MSG(r.status, 101, c.program, " ", c.args[0], " to ", c.error);
    ASSERT_EQ_MSG(r.err, "error: io error when listing tests: " + c.error + "\n", c.args[0]);
  }
  vesh::platform::ProcessResult log = demo({"--logfile", "/dev/full", "passes"});
  ASSERT_EQ(log.status, 101);
  ASSERT(contains(log.err, "error: io error when listing tests: No space left on device\n"));
}

}  // namespace tally_e2e

int main() {
  using namespace tally_e2e;
  // std::regex fills the narrowing cache of the locale's ctype facet lazily,
  // one character at a time, and the checks compile patterns on many threads:
  // fill it before any of them starts.
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (int c = 1; c < 256; ++c) (void)ctype.narrow(static_cast<char>(c), '\0');
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(a_worker_carries_nothing_to_the_next_check),
      TALLY_ENTRY(backtrace_switch),
      TALLY_ENTRY(bench_runs_no_check),
      TALLY_ENTRY(a_crash_names_its_check),
      TALLY_ENTRY(capture_switches),
      TALLY_ENTRY(clog_is_captured_with_cerr),
      TALLY_ENTRY(closed_reader_stops_the_run),
      TALLY_ENTRY(color_always),
      TALLY_ENTRY(ensure_time_fails_a_check_over_its_critical_time),
      TALLY_ENTRY(experimental_flags_without_effect_here),
      TALLY_ENTRY(fail_fast_starts_nothing_after_a_failure),
      TALLY_ENTRY(failed_writes_end_with_status_101),
      TALLY_ENTRY(help_text),
      TALLY_ENTRY(json_report),
      TALLY_ENTRY(json_report_with_times_and_output),
      TALLY_ENTRY(junit_report),
      TALLY_ENTRY(listing_in_each_format),
      TALLY_ENTRY(logfile_grows_as_checks_finish),
      TALLY_ENTRY(logfile_is_written_with_a_warning),
      TALLY_ENTRY(no_capture_prints_to_standard_output),
      TALLY_ENTRY(options_in_any_order_and_both_value_forms),
      TALLY_ENTRY(pretty_report_many_threads),
      TALLY_ENTRY(pretty_report_one_thread),
      TALLY_ENTRY(refusals_before_any_check),
      TALLY_ENTRY(report_time_colours_by_threshold),
      TALLY_ENTRY(show_output),
      TALLY_ENTRY(shuffle_and_seed),
      TALLY_ENTRY(slow_check_line),
      TALLY_ENTRY(stray_output_never_reaches_the_report),
      TALLY_ENTRY(terse_report),
      TALLY_ENTRY(thread_count_from_the_environment),
      TALLY_ENTRY(vesh_checks_default_run_passes),
      TALLY_ENTRY(vesh_checks_lists_its_registry),
      TALLY_ENTRY(vesh_checks_selection_counts),
      TALLY_ENTRY(worker_threads_get_the_stack_asked_for),
  };
  return tally::main_with(entries);
}
