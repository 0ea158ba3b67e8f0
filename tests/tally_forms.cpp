// What check code writes, held to what it must do: the message of each
// exception, C-string and tolerance form, the debug forms of the library's
// types, context lines, the checks that register themselves (names, order,
// traits, positions), fixtures (what runs when, also after a failure) and
// cases from a table. The self-registered checks below are run by these
// checks through the harness's scheduler; the program itself runs its table.
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "schedule.h"
#include "tally/tally.h"
#include "tally_internal.h"
#include "tally_testing.h"

// One group of checks provokes failures inside failure_of, which hands back the message or "<no
// failure>", and compares that text with a literal. Another looks at what TALLY_TEST, TALLY_TEST_F
// and TALLY_TEST_CASES registered: registered_with picks entries by name prefix, run_registered
// feeds them to run_checks with a Recorder, and the results are read by position. Fixtures also
// write their steps to the global g_steps, which one check empties, fills through such a run and
// compares. Several registered checks fail on purpose, so they must stay out of the table in main.
#define TALLY_PREFIX "tally_forms::"
#define TALLY_SOURCE "tests\\tally_forms"

namespace {

using tally::detail::CheckResult;
using tally::detail::Outcome;

using tally_testing::failure_of;
using tally_testing::Recorder;

// The self-registered checks whose names start with `prefix`, in the order
// they registered.
std::vector<const tally::TestEntry*> registered_with(std::string_view prefix) {
  // An entry is picked by the start of its name alone. A whole name works as a prefix too, and a
  // later check whose name begins the same way would join the result and shift the positions that
  // callers index by.
  std::vector<const tally::TestEntry*> out;
  for (const tally::TestEntry* e : tally::registered_checks()) {
    if (e->desc.name.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// Runs them on one worker, in their order, and gives each one's result.
std::vector<CheckResult> run_registered(std::string_view prefix) {
  std::vector<const tally::TestEntry*> table = registered_with(prefix);
  // The recorder keeps results as checks finish. With one worker that is also the order of the
  // table, which lets callers match r[i] to the i-th definition; it also means that one check at a
  // time writes to g_steps, which has no lock.
  Recorder rec;
  tally::detail::run_checks(table, 1, rec);
  return rec.finished;
}

// The assertion macros quote the tested expression as it is spelled, so the names and arguments of
// these helpers are part of the expected messages: renaming do_nothing would change the text
// `do_nothing()` in them.
void do_nothing() {}
void throw_runtime(const char* text) { throw std::runtime_error(text); }
void throw_logic(const char* text) { throw std::logic_error(text); }
// An int is no std::exception and has no what() text, so the messages can only call its type
// unknown, and even a search for "7" fails.
void throw_int() { throw 7; }
void fails_inside() { ASSERT(1 + 1 == 3); }

enum class Plain : int { kA = 1, kB = 2 };
enum class Named : int { kOne = 1 };
// With a stream operator, the debug form is what the operator writes, not the number 1. Plain has
// no such operator, so its kB is expected as 2.
std::ostream& operator<<(std::ostream& os, Named) { return os << "Named::kOne"; }
enum Unscoped { kZero, kFirst };
struct Opaque {};

// Each fixture run leaves its steps here.
std::vector<std::string> g_steps;

}  // namespace

// ---- Checks that register themselves: run by the checks below -------------

// The line of the first definition below, for its recorded position.
constexpr std::uint32_t kFirstLine = __LINE__ + 2;
TALLY_SUITE("forms_registered") {
TALLY_TEST(first) {}
TALLY_TEST(expects_its_failure, tally::should_fail("mean of nothing")) {
  throw std::runtime_error("mean of nothing");
}
// The body does fail, but its message does not contain the wanted text, so this one ends as
// kFailedMsg.
TALLY_TEST(expects_another_text, tally::should_fail("something else")) {
  throw std::runtime_error("mean of nothing");
}
TALLY_TEST(expects_any_failure, tally::should_fail()) { FAIL("failing as it should"); }
// The body would fail if it ran, so the outcome kIgnored also shows that ignore kept it from
// starting.
TALLY_TEST(waits_for_a_fix, tally::ignore("waits for a fix")) { FAIL("must not run"); }
TALLY_TEST(limited, tally::timeout(2.5), tally::kind(tally::TestType::kIntegrationTest)) {}
TALLY_TEST(skips_itself) { TALLY_SKIP("no network here, ", 3, " tries"); }
// EXPECT_EQ notes its failure and lets the body go on, so the skip is reached. The noted failure
// wins: the outcome is kFailed, and the skip's reason is not its message.
TALLY_TEST(expectation_then_skip) {
  EXPECT_EQ(1, 2);
  TALLY_SKIP("too late to skip");
}

struct NamedCase {
  const char* name;
  int in;
  int out;
};
// The third row is wrong on purpose: 3 * 2 is 6, not 7, so doubles/three fails while the other two
// pass.
const NamedCase kNamed[] = {{"one", 1, 2}, {"two", 2, 4}, {"three", 3, 7}};
TALLY_TEST_CASES(doubles, kNamed) { ASSERT_EQ(param.in * 2, param.out); }
// The parentheses keep the commas of the list from splitting the macro's arguments. Plain ints
// carry no name, so the cases are numbered from 0; below_three/2 holds 3, which is not below 3,
// and fails.
TALLY_TEST_CASES(below_three, (std::vector<int>{1, 2, 3})) { ASSERT_LT(param, 3); }

}  // TALLY_SUITE

TALLY_TEST(outside_any_suite) {}

// Fixtures: each step noted, under both usual names of set-up and tear-down.
struct Steps {
  Steps() { g_steps.push_back("construct"); }
  ~Steps() { g_steps.push_back("destroy"); }
  void set_up() { g_steps.push_back("set_up"); }
  void tear_down() { g_steps.push_back("tear_down"); }
  int value = 5;
};
struct GoogleStyleSteps {
  void SetUp() { g_steps.push_back("SetUp"); }
  void TearDown() { g_steps.push_back("TearDown"); }
};
// This tear_down hides the one in Steps, which is not virtual, so it takes effect only when called
// through this type. It notes its step before it fails, and the destructor of Steps still adds
// "destroy" afterwards.
struct FailingTearDown : Steps {
  void tear_down() {
    g_steps.push_back("tear_down");
    FAIL("tear-down failed");
  }
};

TALLY_SUITE("fixtures") {
TALLY_TEST_F(Steps, passes) {
  g_steps.push_back("body sees value " + std::to_string(value));
}
TALLY_TEST_F(Steps, fails) {
  g_steps.push_back("body");
  // value is 5, so this ends the body, and the step after it must not turn up in g_steps.
  ASSERT_EQ(value, 6);
  g_steps.push_back("after the failed assertion");
}
TALLY_TEST_F(Steps, throws) {
  g_steps.push_back("body");
  throw std::runtime_error("thrown by the body");
}
TALLY_TEST_F(GoogleStyleSteps, google_names) { g_steps.push_back("body"); }
TALLY_TEST_F(FailingTearDown, tear_down_fails) { g_steps.push_back("body"); }
TALLY_TEST_F(FailingTearDown, both_fail) { FAIL("body failed"); }
}  // TALLY_SUITE

namespace tally_forms {

// ---- Forms -----------------------------------------------------------------

// |a - b| <= tolerance: at the tolerance it holds, and the distance counts
// whichever side is larger.
TALLY_CHECK(near_holds_up_to_its_tolerance_either_way) {
  struct Case {
    double a, b, tolerance;
    bool holds;
  };
  // The values have exact binary forms, so |1.0 - 1.5| is exactly 0.5 and the rows at the limit do
  // not hang on rounding. In the last row equal values hold even with a tolerance of 0.
  const Case cases[] = {
      {1.0, 1.5, 0.5, true},   {1.5, 1.0, 0.5, true},    {1.0, 1.5, 0.25, false},
      {1.5, 1.0, 0.25, false}, {0.0, 1.0, 0.5, false},   {-3.0, 3.0, 5.0, false},
      {3.0, -3.0, 6.0, true},  {-1.0, -1.0, 0.0, true},
  };
  for (const Case& c : cases) {
    std::string got = failure_of([&] { ASSERT_NEAR(c.a, c.b, c.tolerance); });
    ASSERT_EQ_MSG(got == "<no failure>", c.holds, c.a, " ", c.b, " ", c.tolerance, ": ", got);
  }
  ASSERT_EQ(failure_of([] { ASSERT_NEAR(0.0, 1.0, 0.5); }),
            std::string("assertion `|left - right| <= tolerance` failed\n  left: 0\n right: 1\n"
                        "  diff: 1\n limit: 0.5"));
}

// C strings compare by the texts they point at, with ASSERT_EQ as with
// ASSERT_STREQ; addresses compare as const void*.
TALLY_CHECK(c_strings_compare_by_their_text) {
  // Two arrays give two addresses for the same text. Two equal literals would not do: a compiler
  // may store them once, and a comparison of addresses would then pass as well.
  char left_buffer[] = "same";
  char right_buffer[] = "same";
  const char* left = left_buffer;
  const char* right = right_buffer;
  const char* none = nullptr;
  struct Case {
    std::string got;
    std::string expected;
  };
  // Each failure_of runs while this array is being built; the loop below only compares finished
  // strings.
  const Case cases[] = {
      {failure_of([&] { ASSERT_EQ(left, right); }), "<no failure>"},
      {failure_of([&] { ASSERT_EQ(left_buffer, "same"); }), "<no failure>"},
      {failure_of([&] { ASSERT_NE(left, right); }),
       "assertion `left != right` failed\n  left: \"same\"\n right: \"same\""},
      {failure_of([&] { ASSERT_EQ(left, "other"); }),
       "assertion `left == right` failed\n  left: \"same\"\n right: \"other\""},
      {failure_of([&] { ASSERT_EQ(none, left); }),
       "assertion `left == right` failed\n  left: nullptr\n right: \"same\""},
      {failure_of([&] { ASSERT_EQ(none, nullptr); }), "<no failure>"},
      {failure_of([&] {
         // The casts take the texts out of the comparison, so the two buffers differ. What follows
         // the heading depends on addresses that change from run to run, so only the first 32
         // characters are kept, exactly the length of the expected text.
         ASSERT_EQ(static_cast<const void*>(left), static_cast<const void*>(right));
       }).substr(0, 32),
       "assertion `left == right` failed"},
      {failure_of([&] { ASSERT_STREQ(left, right); }), "<no failure>"},
      {failure_of([&] { ASSERT_STREQ(none, none); }), "<no failure>"},
      {failure_of([&] { ASSERT_STREQ(none, "x"); }),
       "assertion `left == right` failed\n  left: nullptr\n right: \"x\""},
      {failure_of([&] { ASSERT_STRNE(left, "other"); }), "<no failure>"},
      {failure_of([&] { ASSERT_STRNE(left, right); }),
       "assertion `left != right` failed\n  left: \"same\"\n right: \"same\""},
      {failure_of([&] { ASSERT_STREQ(std::string("a\n"), "a"); }),
       "assertion `left == right` failed\n  left: \"a\\n\"\n right: \"a\""},
      {failure_of([&] { TALLY_ASSERT_STREQ(left, right); }), "<no failure>"},
  };
  for (const Case& c : cases) ASSERT_EQ(c.got, c.expected);
}

// Strings are quoted and escaped, and a char is quoted the same way. Sequences and sets take
// square brackets, tuples round ones and maps braces. A set sorts its elements, so {3, 1} is
// expected as [1, 3], and a variant shows just the value it holds.
TALLY_CHECK(debug_forms_of_library_types) {
  struct Case {
    std::string got;
    const char* expected;
  };
  const char* none = nullptr;
  const Case cases[] = {
      {tally::debug(std::make_pair(1, std::string("a"))), "(1, \"a\")"},
      {tally::debug(std::make_tuple(1, 0.5, 'x')), "(1, 0.5, \"x\")"},
      {tally::debug(std::tuple<>()), "()"},
      {tally::debug(std::map<std::string, int>{{"a", 1}, {"b", 2}}), "{\"a\": 1, \"b\": 2}"},
      {tally::debug(std::set<int>{3, 1}), "[1, 3]"},
      {tally::debug(std::array<int, 2>{1, 2}), "[1, 2]"},
      {tally::debug(std::vector<std::pair<int, int>>{{1, 2}}), "[(1, 2)]"},
      {tally::debug(std::optional<std::vector<int>>(std::vector<int>{1, 2})), "Some([1, 2])"},
      {tally::debug(std::variant<int, std::string>("x")), "\"x\""},
      {tally::debug(std::variant<int, std::string>(4)), "4"},
      {tally::debug(std::variant<std::monostate, int>()), "monostate"},
      {tally::debug(Plain::kB), "2"},
      {tally::debug(Named::kOne), "Named::kOne"},
      {tally::debug(kFirst), "1"},
      {tally::debug(none), "nullptr"},
      {tally::debug(nullptr), "nullptr"},
      {tally::debug("quoted\t"), "\"quoted\\t\""},
      {tally::debug(Opaque{}), "<value>"},
  };
  for (const Case& c : cases) ASSERT_EQ(c.got, std::string(c.expected));
}

// ASSERT_THROW accepts derived types, so std::runtime_error satisfies std::exception, while
// std::logic_error is a sibling and does not satisfy std::runtime_error. ASSERT_THROW_WITH names
// no type and looks for its text inside the message: "of nothing" is found in "mean of nothing"
// but not in "boom".
TALLY_CHECK(exception_assertion_messages) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {failure_of([] { ASSERT_THROW(throw_runtime("boom"), std::runtime_error); }), "<no failure>"},
      {failure_of([] { ASSERT_THROW(throw_runtime("boom"), std::exception); }), "<no failure>"},
      {failure_of([] { ASSERT_THROW(do_nothing(), std::runtime_error); }),
       "expected `do_nothing()` to throw std::runtime_error; it threw nothing"},
      {failure_of([] { ASSERT_THROW(throw_logic("bad"), std::runtime_error); }),
       "expected `throw_logic(\"bad\")` to throw std::runtime_error; it threw "
       "std::logic_error: \"bad\""},
      {failure_of([] { ASSERT_THROW(throw_int(), std::runtime_error); }),
       "expected `throw_int()` to throw std::runtime_error; it threw an exception of unknown type"},
      {failure_of([] { ASSERT_NO_THROW(do_nothing()); }), "<no failure>"},
      {failure_of([] { ASSERT_NO_THROW(throw_runtime("boom")); }),
       "expected `throw_runtime(\"boom\")` not to throw; it threw std::runtime_error: \"boom\""},
      {failure_of([] { ASSERT_THROW_WITH(throw_runtime("mean of nothing"), "of nothing"); }),
       "<no failure>"},
      {failure_of([] { ASSERT_THROW_WITH(throw_runtime("boom"), "of nothing"); }),
       "expected `throw_runtime(\"boom\")` to throw an exception whose message contains "
       "\"of nothing\"; it threw std::runtime_error: \"boom\""},
      {failure_of([] { ASSERT_THROW_WITH(do_nothing(), "x"); }),
       "expected `do_nothing()` to throw an exception whose message contains \"x\"; it threw "
       "nothing"},
      {failure_of([] { ASSERT_THROW_WITH(throw_int(), "7"); }),
       "expected `throw_int()` to throw an exception whose message contains \"7\"; it threw an "
       "exception of unknown type"},
      // A failed assertion inside is the check's failure, not the code's
      // exception.
      {failure_of([] { ASSERT_NO_THROW(fails_inside()); }), "assertion failed: 1 + 1 == 3"},
      {failure_of([] { ASSERT_THROW(fails_inside(), std::exception); }),
       "assertion failed: 1 + 1 == 3"},
      {failure_of([] { TALLY_ASSERT_THROW(do_nothing(), std::logic_error); }),
       "expected `do_nothing()` to throw std::logic_error; it threw nothing"},
  };
  for (const Case& c : cases) ASSERT_EQ(c.got, c.expected);
}

// Context stacks on its thread while it lives, outermost first; SCOPED_TRACE
// adds its position. A line that went out of scope is not shown.
TALLY_CHECK(context_lines_while_in_scope) {
  tally::SourceLoc trace_at{};
  std::string nested = failure_of([&] {
    TALLY_INFO("row ", 3);
    {
      TALLY_INFO("gone before the failure");
    }
    // The position is taken on the line directly above SCOPED_TRACE and the expected text adds 1
    // to it, so nothing may come between the two lines.
    trace_at = TALLY_HERE;
    SCOPED_TRACE("column ", 'b');
    ASSERT(false);
  });
  // Context values appear as plain text: the char 'b' comes out bare here, while debug puts a char
  // in quotes.
  ASSERT_EQ(nested, "assertion failed: false\n  info: row 3\n  trace: " + std::string(trace_at.file) +
                        ":" + std::to_string(trace_at.line + 1) + ": column b");
  ASSERT_EQ(failure_of([] { ASSERT(false); }), std::string("assertion failed: false"));
}

// ---- Checks that register themselves ---------------------------------------

TALLY_CHECK(registered_checks_keep_their_definitions) {
  std::vector<const tally::TestEntry*> forms = registered_with("forms_registered::");
  std::vector<std::string> names;
  for (const tally::TestEntry* e : forms) names.emplace_back(e->desc.name);
  // Plain checks give one entry each and tables one per case: 8 + 3 + 3 = 14. The positions given
  // to at() below, and to r[i] in the next check, follow this list, so a definition added in the
  // middle moves them.
  ASSERT_EQ(names, (std::vector<std::string>{
                       "forms_registered::first", "forms_registered::expects_its_failure",
                       "forms_registered::expects_another_text",
                       "forms_registered::expects_any_failure", "forms_registered::waits_for_a_fix",
                       "forms_registered::limited", "forms_registered::skips_itself",
                       "forms_registered::expectation_then_skip", "forms_registered::doubles/one",
                       "forms_registered::doubles/two", "forms_registered::doubles/three",
                       "forms_registered::below_three/0", "forms_registered::below_three/1",
                       "forms_registered::below_three/2"}));
  const tally::TestDesc& first = forms.at(0)->desc;
  ASSERT_EQ(first.source_file, std::string_view(__FILE__));
  // kFirstLine counts two lines on from its own, which is where `first` is defined. Not even a
  // comment line may be put between them.
  ASSERT_EQ(first.start_line, kFirstLine);
  // Columns count from 1 and mark the name: "TALLY_TEST(" takes 11 characters, so `first` starts
  // at 12 and, being 5 long, ends just before 17.
  ASSERT_EQ(first.start_col, 12u);
  ASSERT_EQ(first.end_col, 12u + 5u);
  const tally::TestDesc& expects = forms.at(1)->desc;
  ASSERT(expects.should_fail == tally::ShouldFail::kYesWithMessage);
  ASSERT_EQ(expects.expected_message, std::string_view("mean of nothing"));
  ASSERT(forms.at(3)->desc.should_fail == tally::ShouldFail::kYes);
  ASSERT(forms.at(4)->desc.ignore);
  ASSERT_EQ(forms.at(4)->desc.ignore_message, std::optional<std::string_view>("waits for a fix"));
  ASSERT_EQ(forms.at(5)->desc.timeout_secs, 2.5);
  ASSERT(forms.at(5)->desc.test_type == tally::TestType::kIntegrationTest);
  // sizeof counts the terminating null too: 17 characters plus 1 is 18, the column where the name
  // after the parenthesis starts.
  ASSERT_EQ(forms.at(8)->desc.start_col, sizeof("TALLY_TEST_CASES("));
  ASSERT_EQ(registered_with("outside_any_suite").size(), std::size_t{1});
}

// Each registered check runs as its definition says: an expected failure
// matched against an escaping exception's text, a skip with its reason (and
// failed expectations before it still failing the check), one result per
// case.
TALLY_CHECK(registered_checks_run_as_defined) {
  std::vector<CheckResult> r = run_registered("forms_registered::");
  ASSERT_EQ(r.size(), std::size_t{14});
  struct Expected {
    Outcome outcome;
    const char* message;
  };
  // kFailedMsg carries its reason in message; a plain kFailed leaves message empty and has its
  // report in output. The text given to ignore stays in the check's TestDesc, so waits_for_a_fix
  // has an empty message here, whereas a skip at run time brings its own.
  const Expected expected[] = {
      {Outcome::kOk, ""},
      {Outcome::kOk, ""},
      {Outcome::kFailedMsg,
       "the check failed, but its failure message does not contain \"something else\""},
      {Outcome::kOk, ""},
      {Outcome::kIgnored, ""},
      {Outcome::kOk, ""},
      {Outcome::kIgnored, "no network here, 3 tries"},
      {Outcome::kFailed, ""},
      {Outcome::kOk, ""},
      {Outcome::kOk, ""},
      {Outcome::kFailed, ""},
      {Outcome::kOk, ""},
      {Outcome::kOk, ""},
      {Outcome::kFailed, ""},
  };
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_MSG(r[i].outcome == expected[i].outcome, r[i].desc->name, ": ",
               static_cast<int>(r[i].outcome), "\n", r[i].output);
    ASSERT_EQ_MSG(r[i].message, std::string(expected[i].message), r[i].desc->name);
  }
  ASSERT(r[10].output.find("left: 6\n right: 7") != std::string::npos);
  ASSERT(r[7].output.find("left: 1\n right: 2") != std::string::npos);
}

// Construction, set-up, body, tear-down and destruction in that order, the
// tear-down also after a failed assertion or an exception; a tear-down's own
// failure fails the check, beside the body's when both fail.
TALLY_CHECK(fixtures_set_up_and_tear_down_around_each_run) {
  // g_steps is global and otherwise only grows, so steps left by an earlier run would spoil the
  // comparison.
  g_steps.clear();
  std::vector<CheckResult> r = run_registered("fixtures::");
  ASSERT_EQ(r.size(), std::size_t{6});
  // A run with Steps leaves five entries and one with GoogleStyleSteps three, as it notes no
  // construction or destruction. The last run has four, because the body of both_fail fails before
  // noting anything.
  ASSERT_EQ(g_steps,
            (std::vector<std::string>{
                "construct", "set_up", "body sees value 5", "tear_down", "destroy",
                "construct", "set_up", "body", "tear_down", "destroy",
                "construct", "set_up", "body", "tear_down", "destroy",
                "SetUp", "body", "TearDown",
                "construct", "set_up", "body", "tear_down", "destroy",
                "construct", "set_up", "tear_down", "destroy"}));
  ASSERT(r[0].outcome == Outcome::kOk);
  ASSERT(r[1].outcome == Outcome::kFailed);
  ASSERT(r[2].outcome == Outcome::kFailed);
  ASSERT(r[2].output.find("uncaught exception: thrown by the body") != std::string::npos);
  ASSERT(r[3].outcome == Outcome::kOk);
  ASSERT(r[4].outcome == Outcome::kFailed);
  ASSERT(r[4].output.find("tear-down failed") != std::string::npos);
  ASSERT(r[5].outcome == Outcome::kFailed);
  // Both texts must be there, in either order, so that neither failure hides the other.
  std::size_t tear = r[5].output.find("tear-down failed");
  std::size_t body = r[5].output.find("body failed");
  ASSERT_MSG(tear != std::string::npos && body != std::string::npos, r[5].output);
}

}  // namespace tally_forms

int main() {
  using namespace tally_forms;
  // A TALLY_CHECK is run by this program only when it has its line here, unlike the checks that
  // register themselves. The lines are in alphabetical order.
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(c_strings_compare_by_their_text),
      TALLY_ENTRY(context_lines_while_in_scope),
      TALLY_ENTRY(debug_forms_of_library_types),
      TALLY_ENTRY(exception_assertion_messages),
      TALLY_ENTRY(fixtures_set_up_and_tear_down_around_each_run),
      TALLY_ENTRY(near_holds_up_to_its_tolerance_either_way),
      TALLY_ENTRY(registered_checks_keep_their_definitions),
      TALLY_ENTRY(registered_checks_run_as_defined),
  };
  return tally::main_with(entries);
}
