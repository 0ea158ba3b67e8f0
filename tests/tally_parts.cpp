// The harness's parts fed directly: the selection of checks (globs, --filter
// patterns, shards), the command line under each contract, the junit report
// of programs built on tally, and the record a child process of --isolate
// hands its parent.
#include <algorithm>
#include <string>
#include <vector>

#include "isolate.h"
#include "select.h"
#include "tally/tally.h"
#include "tally_internal.h"
#include "vesh/platform/platform.h"

// Each check gives an internal function of the harness hand-made input and compares what comes
// back. Names become TestEntry tables through entries_named, argument lists become Options through
// options_of or a refusal text through refusal_of, and select and keep_shard narrow lists of
// pointers into such tables. The junit report and the child records are made from CheckResult
// values that point at local TestDesc objects. The two checks that change environment variables
// take the shared lock first and set up an EnvGuard under it.
#define TALLY_PREFIX "tally_parts::"
#define TALLY_SOURCE "tests\\tally_parts"

namespace {

using tally::detail::CheckResult;
using tally::detail::Contract;
using tally::detail::Outcome;

// Entries whose names point into `names`, which must outlive them.
std::vector<tally::TestEntry> entries_named(const std::vector<std::string>& names) {
  std::vector<tally::TestEntry> out;
  // Selection goes by names, so the function stays null; these entries are for choosing among, not
  // for running.
  for (const std::string& n : names) out.push_back(tally::TestEntry{tally::TestDesc{.name = n}, nullptr});
  return out;
}

std::vector<std::string> names_of(const std::vector<const tally::TestEntry*>& selected) {
  std::vector<std::string> out;
  for (const tally::TestEntry* e : selected) out.emplace_back(e->desc.name);
  return out;
}

tally::detail::Options options_of(std::vector<std::string> args, Contract contract) {
  auto parsed = tally::detail::parse_options(args, contract);
  // A refusal ends the calling check here, so the dereference below has a value. The conditional
  // is needed because error() may be read only when there is no value.
  ASSERT_MSG(parsed.has_value(), "refused: ", parsed.has_value() ? "" : parsed.error());
  return *parsed;
}

std::string refusal_of(std::vector<std::string> args, Contract contract) {
  auto parsed = tally::detail::parse_options(args, contract);
  return parsed.has_value() ? std::string("<accepted>") : parsed.error();
}

}  // namespace

namespace tally_parts {

TALLY_CHECK(globs_match_whole_names) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // A star takes any run of characters, also none, and a question mark exactly one. In "a*b*c" the
  // stars take XX and YY of aXXbYYc, while aXXbYY has no c left for the end. A pattern without
  // either has to equal the whole name, so ring::push does not match ring::push_more.
  const Case cases[] = {
      {"ring::*", "ring::push", true},      {"ring::*", "ring::", true},
      {"ring::*", "rings::push", false},    {"ring*", "ring::slow::big", true},
      {"*::slow*", "ring::slow_push", true}, {"*::slow*", "ring::push", false},
      {"ring::?ush", "ring::push", true},   {"ring::?ush", "ring::ush", false},
      {"a*b*c", "aXXbYYc", true},           {"a*b*c", "aXXbYY", false},
      {"*", "", true},                      {"", "x", false},
      {"**x", "abx", true},                 {"ring::push", "ring::push", true},
      {"ring::push", "ring::push_more", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ_MSG(tally::detail::glob_match(c.pattern, c.name), c.matches, c.pattern, " ", c.name);
  }
}

// GoogleTest's form: lone ':' between patterns ("::" stays in names), the
// patterns after the first '-' excluding.
TALLY_CHECK(filter_patterns_read_as_googletest_writes_them) {
  struct Case {
    const char* text;
    std::vector<std::string> positive, negative;
  };
  // In the first row the colon after the star stands alone and splits, while the pairs inside the
  // names do not, and the empty piece before the minus adds no pattern. In "a::b-c:d" the minus
  // sits in the middle of the text and still starts the excluding part, which gives c and d.
  const Case cases[] = {
      {"ring::*:-ring::slow*", {"ring::*"}, {"ring::slow*"}},
      {"ring::*:net::?ead", {"ring::*", "net::?ead"}, {}},
      {"-*::slow", {}, {"*::slow"}},
      {"a::b-c:d", {"a::b"}, {"c", "d"}},
      {"x", {"x"}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    tally::detail::FilterPatterns p = tally::detail::parse_filter(c.text);
    ASSERT_EQ_MSG(p.positive, c.positive, c.text);
    ASSERT_EQ_MSG(p.negative, c.negative, c.text);
  }
}

// Globs select only for programs; the runner's filters stay substrings (a
// `*` there selects what contains a `*`: nothing).
TALLY_CHECK(selection_by_contract) {
  // These strings must live as long as table, whose entries point into them. refs in turn points
  // into table, which may not grow once the addresses are taken.
  const std::vector<std::string> names = {"ring::push", "ring::slow_push", "net::read", "net::ready"};
  std::vector<tally::TestEntry> table = entries_named(names);
  std::vector<const tally::TestEntry*> refs;
  for (const tally::TestEntry& e : table) refs.push_back(&e);
  struct Case {
    std::vector<std::string> args;
    Contract contract;
    std::vector<std::string> selected;
  };
  // A plain word matches part of a name, but a --filter pattern the whole of it, so net::read
  // there leaves out net::ready. With --exact, "net::rea?" has room for one more character and
  // again gives net::read alone. A word and a --filter must both match: "net" leaves read and
  // ready, and "*y" then keeps ready.
  const Case cases[] = {
      {{"ring::*"}, Contract::kProgram, {"ring::push", "ring::slow_push"}},
      {{"ring::*"}, Contract::kRunner, {}},
      {{"ring"}, Contract::kProgram, {"ring::push", "ring::slow_push"}},
      {{"--filter", "ring::*:-ring::slow*"}, Contract::kProgram, {"ring::push"}},
      {{"--filter", "net::read"}, Contract::kProgram, {"net::read"}},
      {{"--filter=-net::*"}, Contract::kProgram, {"ring::push", "ring::slow_push"}},
      {{"--skip", "*::read*"}, Contract::kProgram, {"ring::push", "ring::slow_push"}},
      {{"--skip", "*::read*"}, Contract::kRunner,
       {"ring::push", "ring::slow_push", "net::read", "net::ready"}},
      {{"net", "--filter", "*y"}, Contract::kProgram, {"net::ready"}},
      {{"--exact", "net::rea?"}, Contract::kProgram, {"net::read"}},
  };
  for (const Case& c : cases) {
    tally::detail::Options o = options_of(c.args, c.contract);
    ASSERT_EQ_MSG(names_of(tally::detail::select(refs, o)), c.selected, tally::debug(c.args));
  }
}

TALLY_CHECK(shards_split_the_selection) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  std::vector<tally::TestEntry> table = entries_named(names);
  struct Case {
    std::uint64_t index, total;
    std::vector<std::string> kept;
  };
  // A shard keeps the positions whose remainder by the total is its index: of 2 shards, 0 gets
  // positions 0, 2 and 4 (a, c, e) and 1 gets positions 1 and 3. There may be more shards than
  // checks; shard 5 of 7 finds nothing at position 5 and stays empty.
  const Case cases[] = {
      {0, 2, {"a", "c", "e"}}, {1, 2, {"b", "d"}}, {0, 1, {"a", "b", "c", "d", "e"}},
      {4, 7, {"e"}},           {5, 7, {}},
  };
  for (const Case& c : cases) {
    // Filled anew for each case, because keep_shard shortens the vector it is given.
    std::vector<const tally::TestEntry*> selected;
    for (const tally::TestEntry& e : table) selected.push_back(&e);
    tally::detail::keep_shard(selected, tally::detail::Shard{c.index, c.total});
    ASSERT_EQ_MSG(names_of(selected), c.kept, c.index, "/", c.total);
  }
}

// The variables a build system sets, both or neither, and what is refused.
TALLY_CHECK(shards_from_the_environment) {
  // The environment belongs to the whole process, so the lock comes before the guard. Locals are
  // destroyed in reverse order, so the guard's end still falls under the lock.
  auto held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE"};
  vesh::platform::TempDir dir = SCRATCH_DIR();
  struct Case {
    std::optional<std::string> total, index;
    std::string outcome;  // "none", "i/t" or the refusal
  };
  // The index counts from 0 and has to stay below the total, so 3 of 3 is refused. A total of 0
  // gets the same refusal as a text that is no number.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "none"},
      {"3", "1", "1/3"},
      {"3", "0", "0/3"},
      {"3", "3", "environment variable TEST_SHARD_INDEX should be below TEST_TOTAL_SHARDS (3), but it is 3"},
      {"0", "0", "environment variable TEST_TOTAL_SHARDS should be a whole number, but it is \"0\""},
      {"x", "0", "environment variable TEST_TOTAL_SHARDS should be a whole number, but it is \"x\""},
      {"2", "-1", "environment variable TEST_SHARD_INDEX should be a whole number, but it is \"-1\""},
      {"2", std::nullopt,
       "environment variables TEST_TOTAL_SHARDS and TEST_SHARD_INDEX go together, but only "
       "TEST_TOTAL_SHARDS is set"},
  };
  // Removed so that a status file named by the surrounding run plays no part while the shard
  // variables are tried.
  vesh::platform::env_remove("TEST_SHARD_STATUS_FILE");
  for (const Case& c : cases) {
    // Both variables are set or removed for each case. A value left from the case before would,
    // for example, turn the row with only a total into a complete pair.
    for (const auto& [name, value] : {std::pair{"TEST_TOTAL_SHARDS", c.total}, {"TEST_SHARD_INDEX", c.index}}) {
      if (value) vesh::platform::env_set(name, *value); else vesh::platform::env_remove(name);
    }
    auto shard = tally::detail::shard_from_environment();
    // Three results are folded into one string: the outer level holds a refusal, the inner one is
    // empty when no sharding is asked for, and otherwise there is a shard to print.
    std::string got = !shard ? shard.error()
                      : !*shard ? std::string("none")
                                : std::to_string((*shard)->index) + "/" + std::to_string((*shard)->total);
    ASSERT_EQ(got, c.outcome);
  }
  // The status file is made whenever it is named, even without sharding.
  vesh::platform::env_remove("TEST_TOTAL_SHARDS");
  vesh::platform::env_remove("TEST_SHARD_INDEX");
  vesh::platform::fs::path status = dir.path() / "sharded";
  vesh::platform::env_set("TEST_SHARD_STATUS_FILE", vesh::platform::path_to_utf8(status));
  ASSERT(tally::detail::shard_from_environment().has_value());
  ASSERT(vesh::platform::exists(status));
  // The directory "missing" was never made, so the file cannot be created, and the call has to
  // report that as an error instead of passing over it.
  vesh::platform::env_set("TEST_SHARD_STATUS_FILE",
                          vesh::platform::path_to_utf8(dir.path() / "missing" / "sharded"));
  ASSERT(!tally::detail::shard_from_environment().has_value());
}

// The options that only programs have, their values and refusals; the
// runner knows none of them, and keeps its gates.
TALLY_CHECK(command_line_by_contract) {
  struct Case {
    std::vector<std::string> args;
    Contract contract;
    std::string refusal;  // "<accepted>" when taken
  };
  // The seconds must be written plainly: 0.5 is taken, while 1e3 is refused although it is a
  // number above 0. "until-fail9" lacks the colon before its count. The runner's rows expect
  // either an unknown option or, for json, the refusal that asks for -Z unstable-options.
  const Case cases[] = {
      {{"--isolate"}, Contract::kProgram, "<accepted>"},
      {{"--isolate"}, Contract::kRunner, "unknown option `--isolate`"},
      {{"--timeout", "0.5"}, Contract::kProgram, "<accepted>"},
      {{"--timeout", "0"}, Contract::kProgram, "argument for --timeout must be a number of seconds > 0 (was 0)"},
      {{"--timeout=1e3"}, Contract::kProgram, "argument for --timeout must be a number of seconds > 0 (was 1e3)"},
      {{"--timeout", "3"}, Contract::kRunner, "unknown option `--timeout`"},
      {{"--repeat", "3"}, Contract::kProgram, "<accepted>"},
      {{"--repeat", "until-fail"}, Contract::kProgram, "<accepted>"},
      {{"--repeat", "until-fail:9"}, Contract::kProgram, "<accepted>"},
      {{"--repeat", "0"}, Contract::kProgram,
       "argument for --repeat must be N, until-fail or until-fail:N with N > 0 (was 0)"},
      {{"--repeat", "until-fail9"}, Contract::kProgram,
       "argument for --repeat must be N, until-fail or until-fail:N with N > 0 (was until-fail9)"},
      {{"--repeat", "2"}, Contract::kRunner, "unknown option `--repeat`"},
      {{"--filter", "a*"}, Contract::kRunner, "unknown option `--filter`"},
      {{"--isolated-child", "x"}, Contract::kRunner, "unknown option `--isolated-child`"},
      {{"--format", "junit"}, Contract::kProgram, "<accepted>"},
      {{"--format", "json", "--shuffle", "--report-time"}, Contract::kProgram, "<accepted>"},
      {{"--format", "json"}, Contract::kRunner,
       "the option `--format=json` is only accepted with `-Z unstable-options`"},
      {{"-Z", "other"}, Contract::kProgram, "Unrecognized option to `Z`"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ_MSG(refusal_of(c.args, c.contract), c.refusal, tally::debug(c.args));
  }
  {
    // -Z unstable-options is taken by programs without the environment's switch.
    auto held = tally::shared_env_lock().lock();
    tally::EnvGuard guard{"TALLY_EXPERIMENTAL"};
    // Cleared so that the two answers below do not depend on the environment this program was
    // started with.
    vesh::platform::env_remove("TALLY_EXPERIMENTAL");
    ASSERT_EQ(refusal_of({"-Z", "unstable-options"}, Contract::kProgram), std::string("<accepted>"));
    ASSERT_EQ(refusal_of({"-Z", "unstable-options"}, Contract::kRunner),
              std::string("the option `Z` is only accepted when the environment variable "
                          "TALLY_EXPERIMENTAL is set"));
  }
  tally::detail::Options repeat = options_of({"--repeat", "until-fail:9"}, Contract::kProgram);
  ASSERT_EQ(repeat.rounds, 9u);
  ASSERT(repeat.until_fail);
  tally::detail::Options forever = options_of({"--repeat", "until-fail"}, Contract::kProgram);
  // Without a count, rounds is 0. That cannot be confused with a number the user typed, since
  // "--repeat 0" is refused.
  ASSERT_EQ(forever.rounds, 0u);
  ASSERT_EQ(options_of({"--timeout", "0.25"}, Contract::kProgram).timeout_secs,
            std::optional<double>(0.25));
  // The usage text of each contract lists its own options only.
  std::string program = tally::detail::usage_text("p", Contract::kProgram);
  std::string runner = tally::detail::usage_text("p", Contract::kRunner);
  for (const char* option : {"--isolate", "--timeout SECONDS", "--repeat N|until-fail[:N]",
                             "--filter PATTERNS", "TEST_TOTAL_SHARDS"}) {
    ASSERT_MSG(program.find(option) != std::string::npos, option);
    ASSERT_MSG(runner.find(option) == std::string::npos, option);
  }
  ASSERT(program.find("--isolated-child") == std::string::npos);
  ASSERT(program.find("(experimental)") == std::string::npos);
  ASSERT(runner.find("(experimental)") != std::string::npos);
}

// The junit report of programs: the suite is the program's, each failure has
// its first line as its message and its whole text inside, a skip its
// reason, a crash is an error, and the counts agree.
TALLY_CHECK(junit_for_programs) {
  // The results below keep pointers to these descriptions, so the descriptions have to live until
  // the report is finished.
  tally::TestDesc failed{.name = "ring::push"};
  tally::TestDesc returned{.name = "ring::status"};
  tally::TestDesc timed{.name = "ring::hangs"};
  tally::TestDesc crashed{.name = "net::dies"};
  tally::TestDesc skipped{.name = "net::offline"};
  tally::TestDesc ignored{.name = "net::later", .ignore = true, .ignore_message = "waits"};
  tally::TestDesc bare{.name = "no_suite"};
  std::vector<CheckResult> results(7);
  // The 15 bytes counted as printed are "printed <first>"; the newline and "the report" after them
  // must stay out of system-out. The first failure has a position and the second has none, so only
  // the first gets a "ring.cpp:7:3:" line in the report.
  results[0] = {&failed, Outcome::kFailed, {}, "printed <first>\nthe report", 15,
                {{"assertion `left == right` failed\n  left: 1\n right: 2", "ring.cpp", 7, 3},
                 {"uncaught exception: boom", "", 0, 0}}, 0.5};
  results[1] = {&returned, Outcome::kFailedMsg, "the test returned 3", {}, 0, {}, 0};
  results[2] = {&timed, Outcome::kTimedOut, "timed out after 2 s", {}, 0, {}, 2};
  results[3] = {&crashed, Outcome::kCrashed, "the check's process was ended by SIGSEGV",
                "error: the process got SIGSEGV", 30, {}, 0.1};
  results[4] = {&skipped, Outcome::kIgnored, "no network here", {}, 0, {}, 0};
  // This result has no message of its own, so the reason "waits" in the report has to come from
  // the description.
  results[5] = {&ignored, Outcome::kIgnored, {}, {}, 0, {}, 0};
  results[6] = {&bare, Outcome::kOk, {}, "quiet", 5, {}, 0};
  std::string text, err;
  tally::detail::Output out(&text), errors(&err);
  tally::detail::ReporterConfig config;
  config.contract = Contract::kProgram;
  config.suite_name = "ring_tests";
  auto reporter = tally::detail::make_junit_reporter(out, errors, config);
  reporter->run_started({});
  tally::detail::RunEnd end;
  for (const CheckResult& r : results) reporter->check_finished(r);
  // The suites show this time for the whole run, not the sum of the checks' times, which would be
  // 2.6.
  end.exec_secs = 1.25;
  reporter->run_finished(end);
  // Of the seven results, failed, returned and timed make the 3 failures, crashed is the 1 error,
  // and skipped and ignored are the 2 skips. A name is split at its "::" into classname and name;
  // no_suite has none and takes the suite's name as its classname. The passing check's output,
  // "quiet", is not in its element.
  const char* expected[] = {
      "<testsuites name=\"ring_tests\" tests=\"7\" failures=\"3\" errors=\"1\" skipped=\"2\" time=\"1.250\">",
      "<testsuite name=\"ring_tests\" tests=\"7\" failures=\"3\" errors=\"1\" skipped=\"2\" time=\"1.250\">",
      "<testcase classname=\"ring\" name=\"push\" time=\"0.500\"><failure message=\"assertion "
      "`left == right` failed\" type=\"assert\">ring.cpp:7:3:\nassertion `left == right` failed\n"
      "  left: 1\n right: 2\nuncaught exception: boom\n</failure><system-out>printed &lt;first&gt;"
      "</system-out></testcase>",
      "<failure message=\"the test returned 3\" type=\"assert\">the test returned 3\n</failure>",
      "<failure message=\"timed out after 2 s\" type=\"timeout\">timed out after 2 s\n</failure>",
      "<error message=\"the check&apos;s process was ended by SIGSEGV\" type=\"crash\">the "
      "check&apos;s process was ended by SIGSEGV\n</error><system-out>error: the process got "
      "SIGSEGV</system-out>",
      "name=\"offline\" time=\"0.000\"><skipped message=\"no network here\"/></testcase>",
      "name=\"later\" time=\"0.000\"><skipped message=\"waits\"/></testcase>",
      "<testcase classname=\"ring_tests\" name=\"no_suite\" time=\"0.000\"></testcase>",
  };
  for (const char* part : expected) ASSERT_MSG(text.find(part) != std::string::npos, part, "\n", text);
  ASSERT(text.find("the report") == std::string::npos);
  ASSERT(text.ends_with("</testsuite>\n</testsuites>\n"));
}

// A child's result reaches its parent whole: outcome, texts (bytes that are
// not UTF-8 replaced), how much of the output the check printed, failures.
TALLY_CHECK(child_records_carry_a_result_whole) {
  tally::TestDesc desc{.name = "ring::push"};
  // The 8 printed bytes are "printed" and its newline, and that boundary has to survive the trip.
  // The newlines, the quotes and the control byte test the escaping: copied raw, they would break
  // the record's line or its text.
  CheckResult r{&desc, Outcome::kFailedMsg, "note \"quoted\"", "printed\n\x01 report", 8,
                {{"first\nsecond", "ring.cpp", 7, 3}, {"escaped", "", 0, 0}}, 0.125};
  std::string line = tally::detail::child_record(r);
  ASSERT(line.ends_with("\n"));
  // The first newline is also the last character, so a record stays one line whatever newlines its
  // texts hold.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  std::optional<CheckResult> back = tally::detail::read_child_record(line, desc);
  ASSERT(back.has_value());
  // The reader is given the description and does not rebuild it from the record, so the result
  // must point at this very object.
  ASSERT(back->desc == &desc);
  ASSERT(back->outcome == Outcome::kFailedMsg);
  ASSERT_EQ(back->message, r.message);
  ASSERT_EQ(back->output, r.output);
  ASSERT_EQ(back->printed_bytes, std::size_t{8});
  ASSERT_EQ(back->exec_secs, 0.125);
  ASSERT_EQ(back->failures.size(), std::size_t{2});
  ASSERT_EQ(back->failures[0].message, std::string("first\nsecond"));
  ASSERT_EQ(back->failures[0].file, std::string("ring.cpp"));
  ASSERT_EQ(back->failures[0].line, 7u);
  ASSERT_EQ(back->failures[0].column, 3u);
  ASSERT_EQ(back->failures[1].file, std::string());
  for (Outcome o : {Outcome::kOk, Outcome::kFailed, Outcome::kIgnored, Outcome::kTimedOut,
                    Outcome::kCrashed}) {
    CheckResult plain{&desc, o, {}, {}, 0, {}, 0};
    ASSERT(tally::detail::read_child_record(tally::detail::child_record(plain), desc)->outcome == o);
  }
  // The byte 0xff never occurs in UTF-8, so it is replaced by U+FFFD, which takes the three bytes
  // EF BF BD. The output grows from 10 bytes to 12.
  CheckResult odd{&desc, Outcome::kOk, {}, "bad \xff byte", 10, {}, 0};
  ASSERT_EQ(tally::detail::read_child_record(tally::detail::child_record(odd), desc)->output,
            std::string("bad \xEF\xBF\xBD byte"));
  // The fourth text is valid JSON with an outcome and no other field; the last has all the fields
  // but an outcome that does not exist. Each must give an empty optional, not a half-filled
  // result.
  for (const char* bad : {"", "not json", "[]", "{\"outcome\":\"ok\"}",
                          "{\"outcome\":\"sideways\",\"message\":\"\",\"output\":\"\","
                          "\"printed_bytes\":0,\"failures\":[],\"exec_secs\":0}"}) {
    ASSERT_MSG(!tally::detail::read_child_record(bad, desc).has_value(), bad);
  }
}

}  // namespace tally_parts

int main() {
  using namespace tally_parts;
  // Each TALLY_CHECK above needs its line here to be run; the lines are in alphabetical order.
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(child_records_carry_a_result_whole),
      TALLY_ENTRY(command_line_by_contract),
      TALLY_ENTRY(filter_patterns_read_as_googletest_writes_them),
      TALLY_ENTRY(globs_match_whole_names),
      TALLY_ENTRY(junit_for_programs),
      TALLY_ENTRY(selection_by_contract),
      TALLY_ENTRY(shards_from_the_environment),
      TALLY_ENTRY(shards_split_the_selection),
  };
  return tally::main_with(entries);
}
