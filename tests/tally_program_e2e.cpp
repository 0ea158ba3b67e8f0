// End-to-end tests of a program built on tally (tests/tally_program): its
// command line, isolation, time limits, repetition, sharding and reports,
// read by the consumers CI uses: xmllint against tally/junit.xsd, junitparser
// (Debian's python3-junitparser) and jq. The check runner beside it keeps
// its contract: vesh_checks takes none of the program's options.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/lines.h"
#include "tally/tally.h"
#include "tally_run.h"
#include "vesh/platform/platform.h"

// Runs two executables as child processes and judges them by exit status, standard output and
// standard error. A check builds an argument list and an environment, starts the child, and
// compares plain text directly; JSON and JUnit output also goes through outside tools that reduce
// it to one short line per record. Those tools can be out of reach, so exact comparisons of such
// lines mostly sit behind validators_reachable(), while checks on the raw text run regardless. The
// checks share constants and helpers but no mutable state, and main hands them over in a table
// written by hand.
#define TALLY_PREFIX "tally_program_e2e::"
// The doubled backslash is an escape, so the value holds a single one, and it carries no file
// extension.
#define TALLY_SOURCE "tests\\tally_program_e2e"

namespace {

using tally_run::contains;
using tally_run::Env;
using tally_run::kWindows;
using tally_run::result_names;
using tally_run::validators_reachable;
using tally_run::operator+;
using test_support::lines_of;

// The value has to be exactly 1, because the program compares the variable with that text. Without
// this environment the crash:: checks that would fault, exit or hang return at once and pass.
const Env kCrash = {{"TALLY_PROGRAM_CRASH", "1"}};

// Starts the program built on tally. The check runner is started through tally_run::run_program
// with its own path instead, so a call to program() never means the runner.
vesh::platform::ProcessResult program(const std::vector<std::string>& args, const Env& env = {}) {
  return tally_run::run_program(TALLY_PROGRAM_PATH, args, env);
}

// Joined as a filesystem path and only then turned into UTF-8 text, because the tool's arguments
// are passed as strings.
std::string schema_path() {
  return vesh::platform::path_to_utf8(vesh::platform::fs::path(VESH_SOURCE_DIR) / "tally" /
                                      "junit.xsd");
}

// What junitparser reads of a document: the suite, then a line per case
// (class, name, the kind of result, its type and message), `|` between.
constexpr const char* kReadJunit =
    "import sys\n"
    "from junitparser import JUnitXml\n"
    "xml = JUnitXml.fromfile(sys.argv[1])\n"
    "for suite in xml:\n"
    "    print('suite', suite.name, suite.tests, suite.failures, suite.errors, suite.skipped)\n"
    "    for case in suite:\n"
    "        results = case.result or [None]\n"
    "        for r in results:\n"
    "            kind = type(r).__name__ if r is not None else 'Passed'\n"
    "            kind_type = getattr(r, 'type', None) or ''\n"
    "            message = getattr(r, 'message', None) or ''\n"
    "            print('|'.join([case.classname, case.name, kind, kind_type, message]))\n";

// The document checked against the schema and as junitparser reads it; the
// lines junitparser gives, or nothing where the validators are out of reach.
std::vector<std::string> junit_as_read(const std::string& document) {
  // An empty list here means that the document was not read, not that it held no cases.
  if (!validators_reachable()) return {};
  // Only the schema check matters in this step, so its output is dropped; --noout keeps xmllint
  // from printing the document back.
  tally_run::validated(document, "xmllint", {"--noout", "--schema", schema_path()});
  // With -c, Python puts the first argument after the script text in sys.argv[1], which is where
  // the script looks for the file to read.
  return lines_of(tally_run::validated(document, JUNIT_PYTHON, {"-c", kReadJunit}));
}

// Each JSON line as jq reads it: "type event name message".
constexpr const char* kReadJson =
    R"jq(select(.event != "started" and .event != "discovery") | )jq"
    R"jq("\(.type) \(.event) \(.name // "") \(.message // "")")jq";
// A missing name or message becomes empty text, but the spaces around it stay. A passing check
// therefore reads as "test ok basic::passes " with one space at the end, and a suite line as
// "suite failed  " with two. Expected strings must keep those spaces.
std::vector<std::string> json_as_read(const std::string& lines) {
  if (!validators_reachable()) return {};
  // The -r option makes jq print the built text itself instead of a quoted JSON string, so the
  // lines can be compared directly.
  return lines_of(tally_run::validated(lines, "jq", {"-r", kReadJson}));
}

// The note in the failures section under a check's name.
bool has_note(const std::string& out, const std::string& check, const std::string& note) {
  // Searching from the check's own heading ties the note to that check; the same note under
  // another check's heading does not count.
  std::size_t block = out.find("---- " + check + " stdout ----\n");
  if (block == std::string::npos) return false;
  // Starting one past the heading looks for the next block. The last block has no successor, so
  // its text runs to the end of the output.
  std::size_t end = out.find("\n---- ", block + 1);
  std::string text = out.substr(block, end == std::string::npos ? std::string::npos : end - block);
  // The given text only has to begin the note: "timed out after 1 s" also matches a note that goes
  // on after those words.
  return contains(text, "note: " + note);
}

}  // namespace

namespace tally_program_e2e {

// The program's usage text lists what programs get; the check runner's
// command line is the one its contract fixes.
TALLY_CHECK(the_program_has_its_options_and_the_runner_keeps_its_own) {
  vesh::platform::ProcessResult help = program({"--help"});
  // The child's error output is passed as the message, so a wrong status shows what the program
  // complained about.
  ASSERT_EQ_MSG(help.status, 0, help.err);
  for (const char* part : {"--isolate", "--timeout SECONDS", "--repeat N|until-fail[:N]",
                           "--filter PATTERNS", "TEST_TOTAL_SHARDS", "--format pretty|terse|json|junit"}) {
    ASSERT_MSG(contains(help.out, part), part);
  }
  ASSERT(!contains(help.out, "(experimental)"));
  // The program takes a JSON format without any further option, while the runner is expected below
  // to refuse JUnit unless -Z unstable-options is given.
  vesh::platform::ProcessResult json = program({"--format", "json", "basic::passes"});
  ASSERT_EQ_MSG(json.status, 0, json.err);
  ASSERT(json.out.starts_with("{\"type\":\"suite\",\"event\":\"started\",\"test_count\":1}\n"));
  // Options that take a value are written with an equals sign, so each is a single argument and no
  // separate value is left over to be taken for a name filter.
  for (const char* option : {"--isolate", "--timeout=1", "--repeat=2", "--filter=x"}) {
    vesh::platform::ProcessResult r = tally_run::run_program(VESH_CHECKS_PATH, {option});
    ASSERT_EQ_MSG(r.status, 101, option);
    std::string name(option);
    // The error names the option without its value: --timeout=1 is reported as --timeout. For
    // --isolate, find gives npos and substr keeps the whole name.
    ASSERT_EQ(r.err, "error: unknown option `" + name.substr(0, name.find('=')) + "`\n");
  }
  // The runner is expected to select nothing for a pattern with a star, and an empty selection
  // still ends with status 0.
  vesh::platform::ProcessResult glob = tally_run::run_program(VESH_CHECKS_PATH, {"common::*"});
  ASSERT_EQ_MSG(glob.status, 0, glob.err);
  ASSERT(glob.out.starts_with("\nrunning 0 tests\n"));
  vesh::platform::ProcessResult gated =
      tally_run::run_program(VESH_CHECKS_PATH, {"--format", "junit"});
  // The message joins option and value with an equals sign although they were passed as two
  // arguments.
  ASSERT_EQ(gated.err,
            std::string("error: the option `--format=junit` is only accepted with `-Z unstable-options`\n"));
}

// Each check in a process of its own: a fault, an abort, an exit, a hang past
// its time limit and an exception escaping a thread each fail their check
// with what happened, and every other check runs. (The run's limit is
// generous: a sanitizer's exit can take a second of its own.)
TALLY_CHECK(isolation_fails_each_crashing_check_alone) {
  // The hanging check without a limit of its own is left out, since it would hold the run for the
  // full 20 seconds and add a failure. The other hanging check stops at its own limit of 1 second.
  std::vector<std::string> args = {"--isolate", "--timeout", "20", "--test-threads", "4",
                                   "crash::",   "--skip",    "hangs_without_a_limit"};
  if (kWindows) args.insert(args.end(), {"--skip", "terminate_request"});
  vesh::platform::ProcessResult r = program(args, kCrash);
  ASSERT_EQ_MSG(r.status, 101, r.out, r.err);
  // The crash suite has eight checks. Leaving out one gives seven, of which passes_between passes
  // and six fail; Windows leaves out a second, so five fail. Adding a check to that suite changes
  // these numbers.
  std::string n = kWindows ? "5" : "6";
  ASSERT_MSG(contains(r.out, "\ntest result: FAILED. 1 passed; " + n + " failed; 0 ignored;"), r.out);
  ASSERT(contains(r.out, "test crash::passes_between ... ok\n"));
  struct Case {
    const char* check;
    std::string note;
  };
  // On Windows, abort ends a process with status 3, so there an abort, an exit(3) and an escaped
  // exception share one note. Elsewhere the first and last are seen as SIGABRT, and only exit(3)
  // gives a plain status.
  std::vector<Case> cases = {
      {"crash::segfault",
       kWindows ? "the check's process was ended by EXCEPTION_ACCESS_VIOLATION (invalid memory "
                  "reference), code 0xC0000005"
                : "the check's process was ended by SIGSEGV (invalid memory reference)"},
      {"crash::aborts", kWindows ? "the check's process exited with status 3 before the check finished"
                                 : "the check's process was ended by SIGABRT (abort)"},
      {"crash::exits", "the check's process exited with status 3 before the check finished"},
      {"crash::hangs", "timed out after 1 s"},
      {"crash::escapes_a_thread",
       kWindows ? "the check's process exited with status 3 before the check finished"
                : "the check's process was ended by SIGABRT (abort)"},
  };
  // Follows the extra --skip above: on Windows this check did not run, so it has neither a result
  // line nor a note.
  if (!kWindows) {
    cases.push_back({"crash::terminate_request",
                     "the check's process was ended by SIGTERM (termination request)"});
  }
  // Both the result line and the note are required, so a check that failed for another reason does
  // not count.
  for (const Case& c : cases) {
    ASSERT_MSG(contains(r.out, std::string("test ") + c.check + " ... FAILED\n"), c.check);
    ASSERT_MSG(has_note(r.out, c.check, c.note), c.check, ": ", r.out);
  }
  // The child's own crash report stands in its check's output.
  ASSERT(contains(r.out, "while these checks ran: crash::segfault\n"));
  ASSERT(contains(r.out, "std::terminate (uncaught exception: nobody catches this)"));

  // One thread makes the order of results predictable. The names are given as segfault,
  // passes_between, exits, yet the cases are expected in the order the program declares them, with
  // exits before passes_between.
  std::vector<std::string> junit_args = {"--isolate", "--format", "junit", "--test-threads", "1",
                                         "crash::segfault", "crash::passes_between", "crash::exits"};
  vesh::platform::ProcessResult junit = program(junit_args, kCrash);
  ASSERT_EQ_MSG(junit.status, 101, junit.err);
  std::vector<std::string> read = junit_as_read(junit.out);
  if (validators_reachable()) {
    // One line for the suite and one for each of the three cases.
    ASSERT_EQ(read.size(), std::size_t{4});
    // The numbers are tests, failures, errors and skipped. A crashed check counts as an error, so
    // the two crashes leave failures at 0.
    ASSERT_EQ(read[0], std::string("suite tally_program 3 0 2 0"));
    // Only the beginning is compared, because the way the process ended is worded differently on
    // Windows. The first crash is the class name, the second the type of the error.
    ASSERT_MSG(read[1].starts_with("crash|segfault|Error|crash|the check's process was ended by "),
               read[1]);
    ASSERT_EQ(read[2], std::string("crash|exits|Error|crash|the check's process exited with status 3 "
                                   "before the check finished"));
    ASSERT_EQ(read[3], std::string("crash|passes_between|Passed||"));
  }
  vesh::platform::ProcessResult json = program(
      {"--isolate", "--format", "json", "--test-threads", "1", "crash::segfault", "crash::passes_between"},
      kCrash);
  std::vector<std::string> events = json_as_read(json.out);
  if (validators_reachable()) {
    // Two results and the closing suite event; the started events were dropped by the jq filter.
    ASSERT_EQ(events.size(), std::size_t{3});
    ASSERT(events[0].starts_with("test failed crash::segfault the check's process was ended by "));
    ASSERT_EQ(events[1], std::string("test ok crash::passes_between "));
    ASSERT_EQ(events[2], std::string("suite failed  "));
  }
}

// A crash inside the process: the junit and json reports asked for are
// still whole, with the checks that finished and the one that crashed (not
// the first selected) as crashed.
TALLY_CHECK(a_crash_in_process_leaves_the_report_whole) {
  // Elsewhere the status follows the shell's convention for a signal, 128 + 11 = 139. On Windows
  // it is the exception code, which does not fit in an int as a positive number and becomes
  // -1073741819 through the cast.
  int segv = kWindows ? static_cast<int>(0xC0000005u) : 128 + 11;
  // Gives one pass, one failure, one skip and one crash. With a single thread the crash comes
  // last, when the other three results are already known.
  std::vector<std::string> selected = {"--test-threads", "1", "basic::passes",
                                       "basic::fails_with_context", "basic::skips", "crash::segfault"};
  // A copy, because the same selection is used again with another format further down.
  std::vector<std::string> args = selected;
  args.insert(args.end(), {"--format", "junit"});
  vesh::platform::ProcessResult junit = program(args, kCrash);
  ASSERT_EQ_MSG(junit.status, segv, junit.err);
  // In a run without isolation this report reaches the error output of the process itself; in the
  // isolated run it was looked for in the standard output, among the check's captured text.
  ASSERT(contains(junit.err, "while these checks ran: crash::segfault\n"));
  // The closing tags must be there although the process crashed in the middle of the run.
  ASSERT(junit.out.ends_with("</testsuite>\n</testsuites>\n"));
  std::string cause = kWindows ? "EXCEPTION_ACCESS_VIOLATION (invalid memory reference)"
                               : "SIGSEGV (invalid memory reference)";
  ASSERT_MSG(contains(junit.out, "<testcase classname=\"crash\" name=\"segfault\""), junit.out);
  std::vector<std::string> read = junit_as_read(junit.out);
  if (validators_reachable()) {
    // The suite line counts 4 tests, 1 failure, 1 error and 1 skipped: the failed assertion and
    // the crash are kept apart.
    ASSERT_EQ(read, (std::vector<std::string>{
                        "suite tally_program 4 1 1 1", "basic|passes|Passed||",
                        "basic|fails_with_context|Failure|assert|assertion `left == right` failed",
                        "basic|skips|Skipped||no network here",
                        "crash|segfault|Error|crash|the process got " + cause + " while the check ran"}));
  }
  args = selected;
  args.insert(args.end(), {"--format", "json"});
  vesh::platform::ProcessResult json = program(args, kCrash);
  ASSERT_EQ_MSG(json.status, segv, json.err);
  ASSERT(json.out.ends_with("}\n"));
  // The JSON summary has no separate count for errors, so failed is 2 here, the failed assertion
  // and the crash together.
  ASSERT_MSG(contains(json.out, "\"event\":\"failed\",\"passed\":1,\"failed\":2,\"ignored\":1,"),
             json.out);
  std::vector<std::string> events = json_as_read(json.out);
  if (validators_reachable()) {
    // The failed assertion carries no message field in JSON, so its line ends after the name and a
    // space, while the crash line has its cause.
    ASSERT_EQ(events, (std::vector<std::string>{
                          "test ok basic::passes ", "test failed basic::fails_with_context ",
                          "test ignored basic::skips no network here",
                          "test failed crash::segfault the process got " + cause + " while the check ran",
                          "suite failed  "}));
  }
}

// A termination request (SIGTERM, as `kill` sends it) while a check runs:
// the report is finished as after a crash, and the process ends as the
// request would have. (On Windows the requests are console events, which
// no check can raise.)
TALLY_CHECK(a_termination_request_leaves_the_report_whole) {
  if (kWindows) return;
  vesh::platform::ProcessResult r = program(
      {"--format", "junit", "--test-threads", "1", "basic::passes", "crash::terminate_request"},
      kCrash);
  // SIGTERM is signal 15, so the expected status is 143.
  ASSERT_EQ_MSG(r.status, 128 + 15, r.err);
  ASSERT(contains(r.err, "error: the process got SIGTERM (termination request) while these checks ran: "
                         "crash::terminate_request\n"));
  std::vector<std::string> read = junit_as_read(r.out);
  ASSERT_EQ(read, (std::vector<std::string>{
                      "suite tally_program 2 0 1 0", "basic|passes|Passed||",
                      "crash|terminate_request|Error|crash|the process got SIGTERM (termination "
                      "request) while the check ran"}));
}

// Inside one process a check past its time limit cannot be stopped: it is
// reported as timed out, nothing further starts, the report ends whole and
// the process ends without waiting for the check (which never ends).
TALLY_CHECK(a_time_limit_in_process_ends_the_run) {
  vesh::platform::ProcessResult r =
      program({"--timeout", "0.5", "--test-threads", "1", "crash::hangs_without_a_limit",
               "crash::passes_between"},
              kCrash);
  ASSERT_EQ_MSG(r.status, 101, r.err);
  // The hanging check is declared before passes_between and there is one thread, so the limit
  // strikes before the second check could start. A second name here would mean that the run went
  // on.
  ASSERT_EQ(result_names(r.out), std::vector<std::string>{"crash::hangs_without_a_limit"});
  ASSERT(has_note(r.out, "crash::hangs_without_a_limit",
                  "timed out after 0.5 s; a check cannot be stopped inside this process, so the "
                  "run ends here (--isolate runs each check in a process of its own)"));
  // The check that was never started is missing from the totals altogether; it is not counted as
  // ignored.
  ASSERT(contains(r.out, "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured;"));
  // The check's own limit (tally::timeout(1)) wins over the run's.
  vesh::platform::ProcessResult own =
      program({"--timeout", "30", "--format", "json", "--exact", "crash::hangs"}, kCrash);
  // The run uses --exact because crash::hangs is also the beginning of
  // crash::hangs_without_a_limit, which would otherwise be selected too.
  ASSERT_EQ_MSG(own.status, 101, own.err);
  ASSERT(contains(own.out, "\"message\":\"timed out after 1 s;"));
  std::vector<std::string> events = json_as_read(own.out);
  if (validators_reachable()) {
    // The timeout has an event name of its own, timeout rather than failed, but the suite still
    // ends as failed.
    ASSERT_EQ(events.size(), std::size_t{2});
    ASSERT(events[0].starts_with("test timeout crash::hangs timed out after 1 s;"));
    ASSERT_EQ(events[1], std::string("suite failed  "));
  }
  // A limit that is not reached must leave the result and the status as they are.
  vesh::platform::ProcessResult fine = program({"--timeout", "30", "crash::passes_between"});
  ASSERT_EQ_MSG(fine.status, 0, fine.err);
}

// Tests a fixed number of rounds and rounds that stop at the first failure. basic::flaky counts
// its runs in a static variable, so it fails at the chosen run only if all rounds share one
// process; the number of result lines then shows how many rounds took place.
TALLY_CHECK(repeat_rounds_and_until_fail) {
  vesh::platform::ProcessResult three = program({"--repeat", "3", "--exact", "basic::passes"});
  ASSERT_EQ_MSG(three.status, 0, three.err);
  ASSERT(three.out.starts_with("\nrunning 1 test, 3 rounds\n"));
  // Each round prints its own result line, and the summary adds the rounds up to 3 passed.
  ASSERT_EQ(result_names(three.out), std::vector<std::string>(3, "basic::passes"));
  ASSERT(contains(three.out, "test result: ok. 3 passed; 0 failed;"));
  struct Case {
    std::string repeat;
    std::string fails_at;
    int status;
    std::size_t runs;
  };
  // With until-fail:10 and a failure at run 3, the run stops after 3 rounds. With until-fail:2 the
  // bound comes first, so the failure is never reached and the status is 0. A plain 4 goes on past
  // the failure at run 2 to all 4 rounds and still ends with 101.
  const Case cases[] = {
      {"until-fail:10", "3", 101, 3}, {"until-fail:2", "3", 0, 2}, {"until-fail", "5", 101, 5},
      {"4", "2", 101, 4},
  };
  for (const Case& c : cases) {
    vesh::platform::ProcessResult r =
        program({"--repeat", c.repeat, "--test-threads", "1", "--exact", "basic::flaky"},
                {{"TALLY_PROGRAM_FLAKY_AT", c.fails_at}});
    ASSERT_EQ_MSG(r.status, c.status, c.repeat, "\n", r.out);
    ASSERT_EQ_MSG(result_names(r.out).size(), c.runs, c.repeat, "\n", r.out);
  }
  vesh::platform::ProcessResult until =
      program({"--repeat", "until-fail", "--test-threads", "1", "--exact", "basic::flaky"},
              {{"TALLY_PROGRAM_FLAKY_AT", "2"}});
  ASSERT(until.out.starts_with("\nrunning 1 test, rounds until one fails\n"));
  ASSERT(contains(until.out, "failing on run 2"));
}

// Shards split the selected checks: every check in exactly one, whichever
// order the shards run in; the status file a build system asks for is made.
TALLY_CHECK(shards_cover_the_selection_once) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  // The status is not looked at, because basic::fails_with_context fails by design; only the names
  // that ran matter here.
  std::vector<std::string> whole = result_names(program({"--test-threads", "1", "basic::"}).out);
  // The basic suite gives ten results: eight single checks, the skipped and ignored ones included,
  // and two cases of doubles. A change to that suite changes this number.
  ASSERT_EQ(whole.size(), std::size_t{10});
  // A multiset keeps repeats, so a check run by two shards makes the final comparison fail, as a
  // missing one does.
  std::multiset<std::string> seen;
  for (int index = 0; index < 3; ++index) {
    std::string status = vesh::platform::path_to_utf8(dir.path() / ("status" + std::to_string(index)));
    vesh::platform::ProcessResult r = program(
        {"--test-threads", "1", "basic::"},
        {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", std::to_string(index)},
         {"TEST_SHARD_STATUS_FILE", status}});
    std::vector<std::string> names = result_names(r.out);
    // Ten checks over three shards make two shards of 3 and one of 4. Which shard gets the extra
    // check is left open.
    ASSERT_MSG(names.size() == 3 || names.size() == 4, r.out);
    seen.insert(names.begin(), names.end());
    ASSERT(vesh::platform::exists(vesh::platform::path_from_utf8(status)));
  }
  ASSERT_EQ(seen, std::multiset<std::string>(whole.begin(), whole.end()));
  // Indexes count from 0, so with 2 shards only 0 and 1 are valid, and 2 is the first one refused.
  vesh::platform::ProcessResult bad =
      program({}, {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "2"}});
  ASSERT_EQ_MSG(bad.status, 101, bad.err);
  ASSERT_EQ(bad.err, std::string("error: environment variable TEST_SHARD_INDEX should be below "
                                 "TEST_TOTAL_SHARDS (2), but it is 2\n"));
  // The refusal comes before the report begins, so no heading has been printed.
  ASSERT_EQ(bad.out, std::string());
}

TALLY_CHECK(filters_take_globs_and_exclusions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  // A question mark stands for one character, so *::?ails* takes fails_with_context but not
  // plain_fails. In --filter a single colon separates patterns while the double one belongs to a
  // name, and a minus sign starts the exclusions. Skipping *s drops only names that end in s:
  // passes, skips and c_strings go, fails_with_context stays.
  const Case cases[] = {
      {{"basic::doubles*"}, {"basic::doubles/one", "basic::doubles/two"}},
      {{"*fails*"}, {"basic::fails_with_context", "threads::plain_fails"}},
      {{"*::?ails*"}, {"basic::fails_with_context"}},
      {{"--filter", "threads::*:-threads::plain*"}, {"threads::beside", "threads::after_it"}},
      {{"--filter", "basic::passes:crash::exits"}, {"basic::passes", "crash::exits"}},
      {{"basic::", "--skip", "*s", "--skip", "*/*"},
       {"basic::fails_with_context", "basic::expected_failure", "basic::ignored_one",
        "basic::fixture", "basic::flaky"}},
      {{"--exact", "basic::doubles/two"}, {"basic::doubles/two"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Names are compared in order, and more than one thread could finish them in another.
    args.insert(args.end(), {"--test-threads", "1"});
    // Status is left out of the comparison, since several selections contain checks that fail.
    // crash::exits is harmless here because the crash variable is not set.
    ASSERT_EQ_MSG(result_names(program(args).out), c.names, tally::debug(c.args));
  }
  // Cases are listed, and so discovered, one by one.
  vesh::platform::ProcessResult list = program({"--list", "--format", "terse", "basic::doubles"});
  ASSERT_EQ(list.out, std::string("basic::doubles/one: test\nbasic::doubles/two: test\n"));
}

// A failure on a plain thread a check started fails that check and the run
// goes on; while several checks run it fails each, saying so.
TALLY_CHECK(plain_threads_fail_their_checks) {
  // With one thread, plain_fails is the only check running when its worker thread fails, so the
  // failure can be put down to it alone.
  vesh::platform::ProcessResult alone = program({"--test-threads", "1", "threads::"});
  ASSERT_EQ_MSG(alone.status, 101, alone.err);
  ASSERT(contains(alone.out, "test threads::plain_fails ... FAILED\n"));
  ASSERT(contains(alone.out, "test threads::beside ... ok\n"));
  ASSERT(contains(alone.out, "test threads::after_it ... ok\n"));
  ASSERT(contains(alone.out, "assertion `left == right` failed\n  left: 1\n right: 2\n"));
  // Two threads are needed, because each check waits for the other: plain_fails until beside has
  // started, beside until the worker has failed. That keeps both running at the moment of the
  // failure.
  vesh::platform::ProcessResult together = program(
      {"--test-threads", "2", "threads::plain_fails", "threads::beside"}, {{"TALLY_PROGRAM_TOGETHER", "1"}});
  ASSERT_EQ_MSG(together.status, 101, together.err);
  // The check beside has no assertion of its own and fails only through the other check's thread.
  ASSERT_MSG(contains(together.out, "test result: FAILED. 0 passed; 2 failed;"), together.out);
  std::string note = "note: from a thread that is no check's own, reported to each of the 2 checks "
                     "running then (tally::in_check reports to one)";
  std::size_t first = together.out.find(note);
  // The second search begins one past the first match, so it finds the note only if it was printed
  // twice, once for each check.
  ASSERT_MSG(first != std::string::npos && together.out.find(note, first + 1) != std::string::npos,
             together.out);
}

TALLY_CHECK(skips_and_expected_failures_in_each_format) {
  // Covers a skip decided while the check runs, a failure that was announced, and a check ignored
  // from the start. None of them makes the run fail.
  std::vector<std::string> selected = {"--test-threads", "1", "basic::skips", "basic::expected_failure",
                                       "basic::ignored_one"};
  vesh::platform::ProcessResult pretty = program(selected);
  ASSERT_EQ_MSG(pretty.status, 0, pretty.err);
  ASSERT(contains(pretty.out, "test basic::skips ... ignored, no network here\n"));
  ASSERT(contains(pretty.out, "test basic::expected_failure ... ok\n"));
  ASSERT(contains(pretty.out, "test basic::ignored_one ... ignored, waits for a fix\n"));
  // The expected failure is the one that passed; the skip and the ignored check are both counted
  // as ignored.
  ASSERT(contains(pretty.out, "test result: ok. 1 passed; 0 failed; 2 ignored;"));
  std::vector<std::string> args = selected;
  args.insert(args.end(), {"--format", "json"});
  std::vector<std::string> events = json_as_read(program(args).out);
  if (validators_reachable()) {
    ASSERT_EQ(events, (std::vector<std::string>{"test ignored basic::skips no network here",
                                                "test ok basic::expected_failure ",
                                                "test ignored basic::ignored_one waits for a fix",
                                                "suite ok  "}));
  }
  args = selected;
  args.insert(args.end(), {"--format", "junit"});
  vesh::platform::ProcessResult junit = program(args);
  ASSERT(contains(junit.out, "<skipped message=\"no network here\"/>"));
  std::vector<std::string> read = junit_as_read(junit.out);
  if (validators_reachable()) {
    // In JUnit too, a skip and an ignored check look alike, each as Skipped with its reason, and
    // the expected failure is a plain pass without any trace of the exception.
    ASSERT_EQ(read, (std::vector<std::string>{"suite tally_program 3 0 0 2",
                                              "basic|skips|Skipped||no network here",
                                              "basic|expected_failure|Passed||",
                                              "basic|ignored_one|Skipped||waits for a fix"}));
  }
}

// The program registers the second basic::passes while its static objects are initialised, before
// its main. The name must be refused even though no check was selected by name, and the empty
// standard output shows that no run was started.
TALLY_CHECK(a_name_given_twice_is_refused) {
  vesh::platform::ProcessResult r = program({}, {{"TALLY_PROGRAM_DUPLICATE", "1"}});
  ASSERT_EQ_MSG(r.status, 101, r.err);
  ASSERT_EQ(r.err, std::string("error: check name given twice: basic::passes\n"));
  ASSERT_EQ(r.out, std::string());
}

}  // namespace tally_program_e2e

int main() {
  using namespace tally_program_e2e;
  // Unlike the program under test, these checks do not register themselves: a new one needs a line
  // here to be in the table passed on. The entries are in alphabetical order, not in the order of
  // their definitions.
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(a_crash_in_process_leaves_the_report_whole),
      TALLY_ENTRY(a_name_given_twice_is_refused),
      TALLY_ENTRY(a_termination_request_leaves_the_report_whole),
      TALLY_ENTRY(a_time_limit_in_process_ends_the_run),
      TALLY_ENTRY(filters_take_globs_and_exclusions),
      TALLY_ENTRY(isolation_fails_each_crashing_check_alone),
      TALLY_ENTRY(plain_threads_fail_their_checks),
      TALLY_ENTRY(repeat_rounds_and_until_fail),
      TALLY_ENTRY(shards_cover_the_selection_once),
      TALLY_ENTRY(skips_and_expected_failures_in_each_format),
      TALLY_ENTRY(the_program_has_its_options_and_the_runner_keeps_its_own),
  };
  return tally::main_with(entries);
}
