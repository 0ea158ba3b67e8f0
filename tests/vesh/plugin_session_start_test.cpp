// The session-start drift (vesh::plugin_session_start) at its edges: the
// settings update as a table of cases, independent values, and the agent
// identifier read from its text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/json.h"
#include "tally/tally.h"
#include "vesh/plugin_session_start.h"

// Both functions under test are fed text or JSON held in memory and compared with results written
// out by hand, so the checks need no fixture and share no state. In both tables an empty optional
// is an expected result of its own: no update is needed, or no identifier was found.
#define TALLY_PREFIX "vesh_plugin_session_start_test::"
#define TALLY_SOURCE "tests\\vesh\\plugin_session_start_test"

namespace {

using vesh::common::Json;

TALLY_CHECK(settings_update_table) {
  struct Case {
    std::string_view current;
    std::optional<std::string_view> expected;  // the whole result, compact; nothing: no update
  };
  // A current value that is not an object gets no update, nor does an env whose two values match
  // exactly, whatever else it holds. Otherwise env is replaced whole: {"LIVE":"X
  // live","VESH":"OLD","KEEP":"no"} loses KEEP, while its neighbour "b":2 stays. An existing env
  // keeps its place among the members; a missing one is added at the end.
  const Case cases[] = {
      {"[1,2,3]", std::nullopt},
      {R"("string")", std::nullopt},
      {"42", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"({"env":{"VESH":"X","LIVE":"X live"}})", std::nullopt},
      {R"({"env":{"A":1,"VESH":"X","LIVE":"X live","Z":2}})", std::nullopt},
      {R"({"env":{"VESH":"X"}})", R"({"env":{"VESH":"X","LIVE":"X live"}})"},
      {R"({"env":{"VESH":1,"LIVE":"X live"}})", R"({"env":{"VESH":"X","LIVE":"X live"}})"},
      {R"({"env":{"VESH":"X","LIVE":"x live"}})", R"({"env":{"VESH":"X","LIVE":"X live"}})"},
      {R"({"env":{"VESH":"X ","LIVE":"X live"}})", R"({"env":{"VESH":"X","LIVE":"X live"}})"},
      {R"({"env":{"LIVE":"X live","VESH":"OLD","KEEP":"no"},"b":2})",
       R"({"env":{"VESH":"X","LIVE":"X live"},"b":2})"},
      {R"({"a":1,"env":"oops","b":[2]})", R"({"a":1,"env":{"VESH":"X","LIVE":"X live"},"b":[2]})"},
      {R"({"a":1,"env":null})", R"({"a":1,"env":{"VESH":"X","LIVE":"X live"}})"},
      {R"({})", R"({"env":{"VESH":"X","LIVE":"X live"}})"},
      {R"({"permissions":{"allow":["A","B"]},"z":{}})",
       R"({"permissions":{"allow":["A","B"]},"z":{},"env":{"VESH":"X","LIVE":"X live"}})"},
  };
  for (const Case& c : cases) {
    Json current = REQUIRE_OK(vesh::common::parse_json(c.current));
    const Json before = current;
    std::optional<Json> r =
        vesh::plugin_session_start::compute_settings_update(current, "X", "X live");
    // The dumps are compared too, so that a changed member order counts even if == should overlook
    // it.
    ASSERT_MSG(current == before && current.dump() == before.dump(), "input changed: ", c.current);
    std::optional<std::string> got;
    if (r) got = r->dump();
    std::optional<std::string> want;
    if (c.expected) want = std::string(*c.expected);
    ASSERT_EQ_MSG(got, want, "current ", c.current);
    if (r) {
      // Without this, a caller that stores each update would be handed another one every time.
      ASSERT_MSG(!vesh::plugin_session_start::compute_settings_update(*r, "X", "X live"),
                 "an update is in step: ", *got);
    }
  }
}

TALLY_CHECK(settings_values_are_independent) {
  // The pair "X" and "X live" in the table above could not show this, since there one value can be
  // built from the other.
  Json current = REQUIRE_OK(vesh::common::parse_json(R"({"env":{"VESH":"a","LIVE":"b"}})"));
  ASSERT_MSG(!vesh::plugin_session_start::compute_settings_update(current, "a", "b"),
             "LIVE is compared as given, not derived from VESH");
}

TALLY_CHECK(parse_vesh_table) {
  using Text = std::optional<std::string>;
  // The last complete line wins, even with an empty value: Text("") is a value, Text() is none. A
  // line counts only if it starts with the exact text export VESH=" and has a closing quote, so
  // the unclosed "/b leaves "/a" standing. The value ends at the first quote, even after a
  // backslash, which is kept: C:\path\.
  const std::pair<std::string_view, Text> cases[] = {
      {"", Text()},
      {"export VESH=\"/a\"", Text("/a")},
      {"export VESH=\"/a\"\r\nexport VESH=\"/b\"\r\n", Text("/b")},
      {"export VESH=\"/a\"\nexport VESH=\"/b", Text("/a")},
      {"export VESH=\"/a\"\n export VESH=\"/b\"\n", Text("/a")},
      {"\texport VESH=\"/b\"\n", Text()},
      {"export VESH=\"\"\n", Text("")},
      {"export VESH=\"/a\" # note \"x\"\n", Text("/a")},
      {"export VESH=\"C:\\path\\\"rest\"\n", Text("C:\\path\\")},
      {"export vesh=\"/a\"\nEXPORT VESH=\"/a\"\n", Text()},
      {"export VESH='/a'\nexport VESH=/a\n", Text()},
      {"export LIVE=\"/a live\"\nexport VESH_SESSION_ID=\"abc\"\n", Text()},
      {"export VESH=\"/a\"\nexport VESH=\"\"\n", Text("")},
      {"\n\n\nexport VESH=\"/a\"\n\n", Text("/a")},
      {"export VESH=\"/a\r\"\n", Text("/a\r")},
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_EQ_MSG(vesh::plugin_session_start::parse_vesh(text), expected, tally::quote(text));
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(parse_vesh_table),
    TALLY_ENTRY(settings_update_table),
    TALLY_ENTRY(settings_values_are_independent),
};

}  // namespace

int main() { return tally::main_with(kTests); }
