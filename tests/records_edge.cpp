// Edge cases of the agent record, the handoff state file, the idle hook, the
// session-start drift and the multiplexer client: the cases that catch real
// faults in reading rules, file handling and key order.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/common/json.h"
#include "vesh/common/quote.h"
#include "vesh/common/tessel.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/live/start.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"
#include "vesh/vesh/hook_idle.h"
#include "vesh/vesh/plugin_session_start.h"

// Runs the readers and writers of small text records against fixed inputs, pinning exact output
// bytes, accepted ranges and the effects on disk. Many checks are tables: one loop feeds each row
// to the code under test, and the row's input goes into the failure text so a failing row can be
// identified. Pure parsing checks need no set-up, while those that touch files take a scratch
// directory or a home fixture of their own before the first call. Checks pass no data to one
// another. The table in main names them, and the exit status comes from running that table.
#define TALLY_PREFIX "records_edge::"
#define TALLY_SOURCE "tests\\records_edge"

namespace records_edge {

namespace fs = std::filesystem;
using common::Json;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using common::wrapper_state::WrapperHandoffState;

// The names in `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Both the opening and each step report through `ec`, so nothing throws here. A directory that
  // cannot be opened gives an empty list, and an error midway gives the names read so far.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out.push_back(platform::path_to_utf8(it->path().filename()));
  }
  // Directory iteration has no defined order, so the list is sorted before callers compare it with
  // a literal vector.
  std::sort(out.begin(), out.end());
  return out;
}

// A full record of the six required members; `tail` adds members after them.
std::string info_text(std::string_view pid, std::string_view state, std::string_view tail = "") {
  std::string out = R"({"vesh_id":"alpha","started":"s","mode":"m","pid":)";
  // `pid` and `state` go in as raw JSON, not as text to be quoted: the argument 42 yields a
  // number, while a string needs its own quotes inside the argument. That lets a caller place
  // null, an object or a malformed number there. `tail` must start with its own comma, because the
  // closing brace follows it directly.
  out += pid;
  out += R"(,"session_id":"sid","state":)";
  out += state;
  out += tail;
  out += "}";
  return out;
}

// ---- InfoJson -----------------------------------------------------------------

TALLY_CHECK(info_minimal_record_writes_six_members_ending_in_state) {
  InfoJson info;
  info.vesh_id = "alpha";
  info.started = "2025-01-15 09:30:05 PST";
  info.mode = "capsule";
  info.pid = PidValue::number(42);
  info.session_id = "sid";
  info.state = PerchState::capsule;
  std::string json = REQUIRE_OK(info.to_json());
  // Comparing the whole text pins three things at once: the member order, the absence of
  // whitespace, and that the three optional members, left unset here, are not written at all.
  ASSERT_EQ(json, std::string(R"({"vesh_id":"alpha","started":"2025-01-15 09:30:05 PST",)"
                              R"("mode":"capsule","pid":42,"session_id":"sid","state":"capsule"})"));
  // Reading the text back must give an equal record, so an unset optional has to come back unset
  // and not as an empty value.
  ASSERT_EQ(REQUIRE_OK(InfoJson::from_json(json)), info);
}

TALLY_CHECK(info_full_record_roundtrips_in_member_order) {
  InfoJson info;
  info.vesh_id = "alpha-psyche";
  info.started = "t";
  info.mode = "live";
  // A pid held as text stays distinct from the number 1234: the expected output below has it in
  // quotes.
  info.pid = PidValue::text("1234");
  info.session_id = "";
  info.state = PerchState::psyche;
  // This is the largest value of an unsigned 32-bit integer. Passing through a signed 32-bit type
  // on the way out or back would turn it into -1.
  info.parent_pid = 4294967295u;
  info.parent_id = "alpha";
  // A quote and a line feed force escaping. In the raw literal below, the backslash and the letter
  // n are two characters, which is the escaped form expected in the JSON.
  info.agent_id = "agent \"7\"\n";
  std::string json = REQUIRE_OK(info.to_json());
  ASSERT_EQ(json, std::string(R"({"vesh_id":"alpha-psyche","started":"t","mode":"live",)"
                              R"("pid":"1234","session_id":"","state":"psyche",)"
                              R"("parent_pid":4294967295,"parent_id":"alpha",)"
                              R"("agent_id":"agent \"7\"\n"})"));
  ASSERT_EQ(REQUIRE_OK(InfoJson::from_json(json)), info);
}

TALLY_CHECK(info_pid_variants) {
  struct Case {
    std::string_view pid;
    std::optional<PidValue> expected;  // nothing: the read must fail
  };
  // Numbers are accepted from 0 to 4294967295, and one more is refused. Spelling counts as well as
  // value: 42.0 and 1e2 are whole numbers, yet the fraction or exponent makes them fail. Any
  // string is accepted, even an empty one, and is not converted to a number.
  const Case cases[] = {
      {"42", PidValue::number(42)},
      {"0", PidValue::number(0)},
      {"4294967295", PidValue::number(4294967295u)},
      {R"("1234")", PidValue::text("1234")},
      {R"("")", PidValue::text("")},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"42.0", std::nullopt},
      {"1e2", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"[42]", std::nullopt},
  };
  for (const Case& c : cases) {
    // The state is a valid one in each row, so the pid alone decides whether the read succeeds.
    common::Result<InfoJson> r = InfoJson::from_json(info_text(c.pid, R"("live")"));
    if (c.expected) {
      ASSERT_MSG(r.has_value(), "pid ", c.pid, " must read: ", tally::debug(r.error()));
      ASSERT_EQ_MSG(r->pid, *c.expected, "pid ", c.pid);
    } else {
      ASSERT_MSG(!r.has_value(), "pid ", c.pid, " must fail, read ", tally::debug(r.value()));
      // All the refused forms share this one message, whether the value is out of range, of
      // another type or a fraction. The text is compared exactly, so rewording it fails this
      // check.
      ASSERT_EQ_MSG(r.error().message,
                    std::string("data did not match any variant of untagged enum PidValue"),
                    "pid ", c.pid);
    }
  }
}

TALLY_CHECK(info_text_pid_is_written_back_as_string) {
  InfoJson info = REQUIRE_OK(InfoJson::from_json(info_text(R"("1234")", R"("live")")));
  std::string json = REQUIRE_OK(info.to_json());
  // The search includes the quotes around 1234. Had the reader turned the text into a number, the
  // output would hold 1234 without them and the search would find nothing.
  ASSERT_MSG(json.find(R"("pid":"1234")") != std::string::npos, "json was: ", json);
}

TALLY_CHECK(info_states_case_sensitive) {
  struct Case {
    std::string_view state;
    std::optional<PerchState> expected;
  };
  // Seven names are read, in exactly this spelling. A capital letter, a leading space, an empty
  // text or an unlisted name fails rather than falling back to some default, and so do a number
  // and null.
  const Case cases[] = {
      {R"("listener")", PerchState::listener}, {R"("capsule")", PerchState::capsule},
      {R"("live")", PerchState::live},         {R"("psyche")", PerchState::psyche},
      {R"("spine")", PerchState::spine},       {R"("touch")", PerchState::touch},
      {R"("working")", PerchState::working},   {R"("Live")", std::nullopt},
      {R"("LIVE")", std::nullopt},             {R"(" live")", std::nullopt},
      {R"("")", std::nullopt},                 {R"("idle")", std::nullopt},
      {"2", std::nullopt},                     {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    common::Result<InfoJson> r = InfoJson::from_json(info_text("1", c.state));
    if (c.expected) {
      ASSERT_MSG(r.has_value(), "state ", c.state, " must read: ", tally::debug(r.error()));
      ASSERT_EQ_MSG(r->state, *c.expected, "state ", c.state);
      std::string json = REQUIRE_OK(r->to_json());
      // `c.state` still carries its JSON quotes, so for the third row the text searched for is
      // "state":"live" with both pairs of quotes. This shows that each name is written as it was
      // read.
      ASSERT_MSG(json.find(std::string("\"state\":") + std::string(c.state)) != std::string::npos,
                 "state ", c.state, " written back as ", json);
    } else {
      ASSERT_MSG(!r.has_value(), "state ", c.state, " must fail");
    }
  }
}

TALLY_CHECK(info_optionals_null_missing_and_present) {
  struct Case {
    std::string_view tail;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id, agent_id;
  };
  // A member given as null reads the same as one left out. An empty string is different: the last
  // row's `agent_id` is present and holds empty text, so it must not collapse into the absent
  // case.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {R"(,"parent_pid":null,"parent_id":null,"agent_id":null)", std::nullopt, std::nullopt,
       std::nullopt},
      {R"(,"parent_pid":7,"parent_id":"p","agent_id":"")", 7u, "p", ""},
  };
  for (const Case& c : cases) {
    InfoJson info = REQUIRE_OK(InfoJson::from_json(info_text("1", R"("live")", c.tail)));
    ASSERT_EQ_MSG(info.parent_pid, c.parent_pid, "tail ", c.tail);
    ASSERT_EQ_MSG(info.parent_id, c.parent_id, "tail ", c.tail);
    ASSERT_EQ_MSG(info.agent_id, c.agent_id, "tail ", c.tail);
    std::string json = REQUIRE_OK(info.to_json());
    // None of the texts in these records contains the letters null, so finding them could only
    // mean that an absent optional was written out instead of omitted.
    ASSERT_MSG(json.find("null") == std::string::npos, "absent optionals are left out: ", json);
  }
}

TALLY_CHECK(info_rejects_malformed_records) {
  // The first three rows show that a repeated name is refused at the top level whether or not the
  // record knows it, and whether or not the values agree. Among the last rows, a byte order mark
  // in front and a second document behind are refused too, although the record between them is
  // well formed.
  const std::string_view cases[] = {
      // a member given twice, also when both values are equal
      R"({"vesh_id":"a","vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","state":"live"})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","x":1,"x":2})",
      // each required member missing
      R"({"started":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
      R"({"vesh_id":"a","mode":"m","pid":1,"session_id":"","state":"live"})",
      R"({"vesh_id":"a","started":"s","pid":1,"session_id":"","state":"live"})",
      R"({"vesh_id":"a","started":"s","mode":"m","session_id":"","state":"live"})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"state":"live"})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":""})",
      // wrong types
      R"({"vesh_id":1,"started":"s","mode":"m","pid":1,"session_id":"","state":"live"})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":null,"state":"live"})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_pid":-1})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_pid":"7"})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_pid":4294967296})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_id":3})",
      // not one object
      R"([{"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"}])",
      "", "null", "not json",
      "\xEF\xBB\xBF{\"vesh_id\":\"a\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"\",\"state\":\"live\"}",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"} {})",
  };
  for (std::string_view text : cases) {
    common::Result<InfoJson> r = InfoJson::from_json(text);
    ASSERT_MSG(!r.has_value(), "must fail: ", text);
    // Syntax errors, missing members, wrong types and duplicates all come back under the same
    // error kind, so a caller can tell them from an I/O failure but not from one another by kind
    // alone.
    ASSERT_EQ_MSG(r.error().kind, common::ErrorKind::kInvalidData, text);
  }
}

TALLY_CHECK(info_skips_unknown_members_whatever_they_hold) {
  // Nested objects of an unknown member may even repeat a name of their own.
  std::string text = info_text(
      "1", R"("live")", R"(,"extra":{"a":1,"a":2},"more":[null,{"state":"Live"}])");
  // The tail repeats `a` inside `extra` and holds a `state` of "Live" inside `more`. Both must be
  // passed over: duplicates count only among the record's own members, and a nested `state` is not
  // the record's state.
  InfoJson with = REQUIRE_OK(InfoJson::from_json(text));
  InfoJson without = REQUIRE_OK(InfoJson::from_json(info_text("1", R"("live")")));
  ASSERT_EQ(with, without);
  // The writer has a fixed order but the reader does not depend on it. Here the six members come
  // in reverse and still give an equal record.
  InfoJson reordered = REQUIRE_OK(InfoJson::from_json(
      R"({"state":"live","session_id":"sid","pid":1,"mode":"m","started":"s","vesh_id":"alpha"})"));
  ASSERT_EQ(reordered, without);
}

// Bytes after a NUL are trailing garbage like any other; whitespace is not.
TALLY_CHECK(records_read_the_whole_text_past_a_nul) {
  using namespace std::string_literals;
  // Three readers get the same tails: the record, the handoff state and the general JSON parser.
  // The two base texts are valid on their own, so the tail alone decides the outcome.
  const std::string info = info_text("1", R"("live")");
  const std::string state = R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":2})";
  // The `s` suffix is needed wherever a tail holds a NUL. It builds the string with its full
  // length, whereas conversion from a plain literal stops at the first NUL and would turn the
  // garbage row into an empty, valid tail.
  const std::pair<std::string, bool> tails[] = {
      {"", true},          {" \n\t\r"s, true}, {"\0"s, false},      {"\0garbage"s, false},
      {"\0 "s, false},     {" \0{}"s, false},    {"\0\0\0"s, false},
  };
  for (const auto& [tail, ok] : tails) {
    ASSERT_EQ_MSG(InfoJson::from_json(info + tail).has_value(), ok, tally::quote(tail));
    ASSERT_EQ_MSG(common::wrapper_state::parse(state + tail).has_value(), ok, tally::quote(tail));
    ASSERT_EQ_MSG(common::parse_json(state + tail).has_value(), ok, tally::quote(tail));
  }
  // Here the NUL lies inside a quoted value. JSON demands that control characters in strings be
  // escaped, so the raw byte is an error of its own and not a matter of what trails the document.
  std::string nul_in_string = "{\"vesh_id\":\"a\0b\""s;
  nul_in_string += R"(,"started":"s","mode":"m","pid":1,"session_id":"","state":"live"})";
  ASSERT_MSG(!InfoJson::from_json(nul_in_string).has_value(), "a raw NUL inside a string");
}

// A number beyond the range of a double in a member the record does not know
// is skipped like any other value; in a member it knows, it is malformed.
TALLY_CHECK(records_skip_unknown_members_holding_numbers_out_of_range) {
  // A double ends near 1.8e308. The fourth row passes that limit through its digits: 60 of them
  // with e300 make about 1.2e359, though the exponent alone would fit. In the last row 1e-400 is
  // too small instead of too large, `y` holds 1e400 as text behind an escaped quote, and `w` ends
  // in an escaped backslash, so its closing quote really closes it.
  const std::string_view unknown[] = {
      R"(,"x":1e400)",
      R"(,"x":-1e400)",
      R"(,"x":[1,1e400,{"y":-1e999999999999999999999}],"z":2)",
      R"(,"x":123456789012345678901234567890123456789012345678901234567890e300)",
      R"(,"x":1e-400,"y":"\"1e400","z":1e400,"w":"a\\","v":[-1e400,5])",
  };
  // This has the same pid and state as the records below but no tail, so equality with it shows
  // that the skipped members leave no trace.
  const InfoJson plain = REQUIRE_OK(InfoJson::from_json(info_text("7", R"("live")")));
  for (std::string_view tail : unknown) {
    common::Result<InfoJson> info = InfoJson::from_json(info_text("7", R"("live")", tail));
    ASSERT_MSG(info.has_value(), "info with ", tail, ": ", tally::debug(info.error()));
    ASSERT_EQ_MSG(*info, plain, tail);
    // Oversized numbers stand before and between the known members here, not just after them. The
    // names `a` and `b` do not occur in any tail, since a repeated name would make the text fail
    // for another reason.
    std::string text = R"({"a":1e400,"gen":7,"b":[-1e400,3],"session_uuid":"s","last_fresh_launch_epoch":-4)";
    text += tail;
    text += "}";
    ASSERT_EQ_MSG(common::wrapper_state::parse(text),
                  std::optional<WrapperHandoffState>(WrapperHandoffState{"s", 7, -4}), tail);
  }
  // The same numbers now sit in members the record reads. Even `agent_id`, which takes text, has
  // to fail rather than be skipped or treated as absent.
  const std::string known_info[] = {
      info_text("1e400", R"("live")"),
      info_text("-1e400", R"("live")"),
      info_text("1", R"("live")", R"(,"parent_pid":1e400)"),
      info_text("1", R"("live")", R"(,"agent_id":-1e400)"),
  };
  for (const std::string& text : known_info) {
    ASSERT_MSG(!InfoJson::from_json(text).has_value(), "must fail: ", text);
  }
  // The last row mixes both cases: the oversized `x` may be skipped, but that must not hide the
  // oversized epoch at the end.
  const std::string_view known_state[] = {
      R"({"session_uuid":"s","gen":1e400,"last_fresh_launch_epoch":0})",
      R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":-1e400})",
      R"({"session_uuid":1e400,"gen":1,"last_fresh_launch_epoch":0})",
      R"({"x":1e400,"session_uuid":"s","gen":1,"last_fresh_launch_epoch":1e400})",
  };
  for (std::string_view text : known_state) {
    ASSERT_EQ_MSG(common::wrapper_state::parse(text), std::nullopt, text);
  }
  // Documents for writing back keep refusing such numbers: writing would
  // turn them into null.
  ASSERT(!common::parse_json(R"({"x":1e400})").has_value());
}

TALLY_CHECK(info_empty_session_id_reads_as_empty_text) {
  InfoJson info = REQUIRE_OK(InfoJson::from_json(
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"})"));
  // An empty text is a legal session id, while the table of malformed records shows null and a
  // missing member being refused.
  ASSERT_EQ(info.session_id, std::string());
}

TALLY_CHECK(info_write_refuses_text_that_is_not_utf8) {
  InfoJson info;
  // The byte 0xff cannot occur anywhere in UTF-8. The refusal is expected as an error result, so
  // callers must look at the result of `to_json` before using its text.
  info.vesh_id = "\xff";
  ASSERT_MSG(!info.to_json().has_value(), "a text that is not UTF-8 cannot be written");
}

TALLY_CHECK(started_zone_labels_by_exact_offset) {
  // Offsets are in seconds: -28800 is eight hours behind UTC and -25200 is seven. The match is
  // exact, so -28799, a single second away, gets the general label. The sign counts as well: 28800
  // is not taken for PST.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-28800, "PST"}, {-25200, "PDT"}, {0, "PT"},        {-28799, "PT"},
      {-25201, "PT"},  {3600, "PT"},    {-18000, "PT"},   {28800, "PT"},
  };
  for (const auto& [offset, label] : cases) {
    ASSERT_EQ_MSG(common::types::zone_label(offset), label, "offset ", offset);
  }
}

// Whether `label` reads "YYYY-MM-DD hh:mm:ss " and then one of the zone labels.
bool has_label_shape(std::string_view label) {
  // In this pattern each d stands for one digit and every other character for itself. Digits are
  // not checked for range, so a month of 13 would pass.
  const std::string_view shape = "dddd-dd-dd dd:dd:dd ";
  // This keeps the indexing below within the label. A label of exactly this length passes here but
  // fails at the end, because the rest is then empty and matches no zone.
  if (label.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (label[i] >= '0' && label[i] <= '9') : label[i] == shape[i];
    if (!ok) return false;
  }
  // The zone is all that remains, so extra characters after it make the comparison fail.
  std::string_view zone = label.substr(shape.size());
  return zone == "PST" || zone == "PDT" || zone == "PT";
}

TALLY_CHECK(started_label_has_date_time_and_zone) {
  std::string label = common::types::started_label(1736962205);  // 2025-01-15 17:30:05 UTC
  ASSERT_MSG(has_label_shape(label), "label was: ", label);
  // The last digit of the day is left open because the label may be in local time. At 17:30 UTC a
  // zone seven hours ahead has already reached the 16th.
  ASSERT_MSG(label.starts_with("2025-01-1"), "label was: ", label);
  InfoJson info = InfoJson::create("alpha", "m", 1, "s", PerchState::live, 9u);
  // `create` is given no time, so there is no fixed value to compare with and only the shape is
  // checked.
  ASSERT_MSG(has_label_shape(info.started), "started was: ", info.started);
  // The plain 1 passed in is stored as the number form of the pid, not as text. The last argument,
  // 9, lands in `parent_pid`, and the two ids that were not given stay unset.
  ASSERT_EQ(info.pid, PidValue::number(1));
  ASSERT_EQ(info.parent_pid, std::optional<std::uint32_t>(9u));
  ASSERT_EQ(info.parent_id, std::optional<std::string>());
  ASSERT_EQ(info.agent_id, std::optional<std::string>());
}

// ---- Handoff state --------------------------------------------------------------

TALLY_CHECK(state_layout_is_exact) {
  // The text mixes a quote, a backslash and a line feed with a two-byte UTF-8 character. The first
  // three must be escaped, while the two bytes must come out unchanged.
  std::string text = REQUIRE_OK(common::wrapper_state::to_json(
      WrapperHandoffState{"a\"b\\c\n\xc3\xa9", 7, -5}));
  // Unlike the agent record, this layout is spread over lines with an indent of two spaces, a
  // space after each colon and no line feed at the end.
  ASSERT_EQ(text, std::string("{\n  \"session_uuid\": \"a\\\"b\\\\c\\n\xc3\xa9\",\n"
                              "  \"gen\": 7,\n  \"last_fresh_launch_epoch\": -5\n}"));
}

TALLY_CHECK(state_reading_rules) {
  struct Case {
    std::string_view text;
    std::optional<WrapperHandoffState> expected;
  };
  // `gen` runs from 0 to 4294967295 and the epoch over the whole signed 64-bit range, with both
  // ends accepted and the next value beyond refused. As with the pid, 1.0 does not count as a
  // whole number. Order and surrounding whitespace are free and unknown members are skipped, but a
  // name given twice fails even when it is unknown.
  const Case cases[] = {
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":2})", WrapperHandoffState{"x", 1, 2}},
      {"\n\t{ \"last_fresh_launch_epoch\" : -9223372036854775808 ,\"gen\":4294967295,"
       "\"session_uuid\":\"\"}\r\n",
       WrapperHandoffState{"", 4294967295u, INT64_MIN}},
      {R"({"session_uuid":"x","gen":0,"last_fresh_launch_epoch":9223372036854775807,"extra":[1,{}]})",
       WrapperHandoffState{"x", 0, INT64_MAX}},
      {R"({"session_uuid":"x","gen":-1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":4294967296,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1.5,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1.0,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":"1","last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":9223372036854775808})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":-9223372036854775809})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0.5})", std::nullopt},
      {R"({"session_uuid":1,"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":null,"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"gen":1,"last_fresh_launch_epoch":0})", std::nullopt},
      {R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0,"extra":1,"extra":2})", std::nullopt},
      {R"([{"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0}])", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"session_uuid\":\"x\",\"gen\":1,\"last_fresh_launch_epoch\":0}", std::nullopt},
  };
  for (const Case& c : cases) {
    // `parse` gives a state or nothing. The reason for a refusal is not reported, so the rows can
    // compare only the outcome.
    ASSERT_EQ_MSG(common::wrapper_state::parse(c.text), c.expected, c.text);
  }
}

TALLY_CHECK(state_temp_path_extension_rule) {
  // The last extension is replaced by .json.tmp, so a.b.c becomes a.b.json.tmp. Where there is
  // none it is added: for .state the leading dot starts the name and not an extension. A lone dot
  // at the end counts as an extension and is replaced, which gives state.json.tmp for "state.".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wrapper-state.json", "wrapper-state.json.tmp"},
      {"state", "state.json.tmp"},
      {".state", ".state.json.tmp"},
      {"a.b.c", "a.b.json.tmp"},
      {"state.", "state.json.tmp"},
      {"x.tmp", "x.json.tmp"},
  };
  fs::path dir = fs::path("some") / "dir";
  for (const auto& [name, tmp] : cases) {
    // Only the file name changes. The temporary file stays in the target's own directory, so a
    // later rename does not have to cross file systems.
    ASSERT_EQ(common::wrapper_state::temp_path(dir / name), dir / tmp);
  }
}

TALLY_CHECK(state_extra_member_loads_and_negative_gen_is_deleted) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path extra = dir.path() / "extra.json";
  // The epoch is signed, so -1 is an ordinary value here, while -3 for the unsigned `gen` in the
  // second file is malformed.
  REQUIRE_OK(platform::write_file(
      extra, R"({"note":"x","session_uuid":"s","gen":3,"last_fresh_launch_epoch":-1})"));
  ASSERT_EQ(common::wrapper_state::load_and_delete(extra),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"s", 3, -1}));
  ASSERT_MSG(!platform::exists(extra), "a loaded file is consumed");
  fs::path negative = dir.path() / "negative.json";
  REQUIRE_OK(platform::write_file(
      negative, R"({"session_uuid":"s","gen":-3,"last_fresh_launch_epoch":0})"));
  ASSERT_EQ(common::wrapper_state::load_and_delete(negative), std::nullopt);
  // A malformed file and an absent one both load as nothing. Only the look at the disk shows that
  // this file was found, rejected and removed, so it cannot be met again by the next load.
  ASSERT_MSG(!platform::exists(negative), "a malformed file is consumed");
}

TALLY_CHECK(state_second_load_is_absent_and_rewrite_replaces) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  REQUIRE_OK(common::wrapper_state::write_atomic(path, WrapperHandoffState{"first", 1, 1}));
  REQUIRE_OK(common::wrapper_state::write_atomic(path, WrapperHandoffState{"second", 2, 2}));
  // Two writes to the same path leave just the target, so neither the staged files nor a copy of
  // the first state remain. The load that follows must then see the second state.
  ASSERT_EQ(entries(dir.path()), (std::vector<std::string>{"wrapper-state.json"}));
  ASSERT_EQ(common::wrapper_state::load_and_delete(path),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"second", 2, 2}));
  // The first load consumed the file, so loading again finds nothing and reports it as an empty
  // result, not as an error.
  ASSERT_EQ(common::wrapper_state::load_and_delete(path), std::nullopt);
  ASSERT_MSG(entries(dir.path()).empty(), "the reader leaves no claimed file behind");
}

// Each write stages its file under a name of its own, which begins with the
// shared temporary name; a failed write leaves none of them behind.
TALLY_CHECK(state_write_stages_under_a_name_of_its_own_and_cleans_up) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // A directory at the target makes the rename fail after the temporary file
  // was written.
  REQUIRE_OK(platform::create_directories(path / "inner"));
  common::Result<void> r = common::wrapper_state::write_atomic(path, WrapperHandoffState{"x", 1, 1});
  ASSERT_MSG(!r.has_value(), "a rename over a directory must fail");
  ASSERT_EQ(r.error().kind, common::ErrorKind::kIo);
  // The target's name is still listed because it is the directory. A staged file left behind would
  // appear as a second entry.
  ASSERT_EQ_MSG(entries(dir.path()), (std::vector<std::string>{"wrapper-state.json"}),
                "the failed write's temporary file is removed");
  ASSERT_MSG(platform::is_directory(path / "inner"), "the directory stays as it was");
}

// A failed write says which target and which step: here the rename, over a
// directory; the cause is the system's error unchanged.
TALLY_CHECK(state_write_error_names_the_target_and_the_step) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  REQUIRE_OK(platform::create_directories(path / "inner"));
  common::Result<void> r = common::wrapper_state::write_atomic(path, WrapperHandoffState{"x", 1, 1});
  ASSERT_MSG(!r.has_value(), "a rename over a directory must fail");
  const std::string& m = r.error().message;
  // The expected path goes through the same quoting helper, so the search matches the path in its
  // quoted form and not in its bare one.
  ASSERT_MSG(m.find(common::quote(platform::path_to_utf8(path))) != std::string::npos,
             "the message names the target: ", m);
  ASSERT_MSG(m.find("renaming the temporary file") != std::string::npos,
             "the message names the step: ", m);
  ASSERT_MSG(m.find(r.error().cause.message()) != std::string::npos,
             "the message ends in the system's error: ", m);
  ASSERT_MSG(static_cast<bool>(r.error().cause), "the cause is kept");
}

// Leftovers of writers, readers and relocations: the names hold the process
// and thread ids of their maker. A write or a relocation removes those of a
// process that is gone and of the calling thread; those of another thread of
// a process that is running, other targets' and names of another form stay.
TALLY_CHECK(leftovers_of_callers_that_are_gone_are_removed) {
  platform::TempDir dir = SCRATCH_DIR();
  // The state file and the log below share this directory, so each clean-up also meets leftovers
  // that belong to the other target.
  fs::path path = dir.path() / "wrapper-state.json";
  // Above every pid_max of Linux and odd, which no Windows process id is.
  const std::string dead = "4194305-7-0123456789abcdef";
  const std::string me = std::to_string(platform::process_id());
  // The ids are those of the running test, which makes this a leftover of the calling thread.
  // Nothing the thread is doing now can still need it, so it may go.
  const std::string mine = me + "-" + std::to_string(platform::current_thread_id()) +
                           "-0123456789abcdef";
  // Adding 1 to the thread id makes a name with this live process but a different thread. It must
  // stay, because such a file could belong to work still in progress.
  const std::string other_thread =
      me + "-" + std::to_string(platform::current_thread_id() + 1) + "-0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  };
  // A removable name is the target, .tmp. or .claim., and then process id, thread id and a
  // 16-digit hexadecimal part joined by hyphens. The kept rows each break one point: a short last
  // part, a missing field, a letter before the process id, another target, or no dot before the
  // ids.
  const Case cases[] = {
      {"wrapper-state.json.tmp." + dead, true},
      {"wrapper-state.json.claim." + dead, true},
      {"wrapper-state.json.claim." + mine, true},
      {"wrapper-state.json.tmp." + mine, true},
      {"wrapper-state.json.tmp." + other_thread, false},
      {"wrapper-state.json.claim." + other_thread, false},
      {"wrapper-state.json.tmp.4194305-7-0123", false},
      {"wrapper-state.json.tmp.4194305-0123456789abcdef", false},
      {"wrapper-state.json.tmp.x4194305-7-0123456789abcdef", false},
      {"other.json.tmp." + dead, false},
      {"wrapper-state.json.claim" + dead, false},
      {"agent.log.tmp." + dead, true},
      {"agent.log.tmp." + other_thread, false},
      {"agent.log.tmpx" + dead, false},
  };
  // All the leftovers are in place before either call, so each call has to pick its own out of the
  // full set.
  for (const Case& c : cases) REQUIRE_OK(platform::write_file(dir.path() / c.name, "left"));
  // The write clears leftovers of wrapper-state.json, and the relocation further down clears those
  // of agent.log. Neither touches other.json, whose maker is just as dead.
  REQUIRE_OK(common::wrapper_state::write_atomic(path, WrapperHandoffState{"x", 1, 1}));
  fs::path source = dir.path() / "run.log";
  REQUIRE_OK(platform::write_file(source, "log\n"));
  live::start::relocate_log_file(source, dir.path(), "agent.log");
  ASSERT_EQ(REQUIRE_OK(platform::read_file(dir.path() / "agent.log")), "log\n");
  for (const Case& c : cases) {
    ASSERT_EQ_MSG(platform::exists(dir.path() / c.name), !c.removed, c.name);
  }
  // The load comes last because it consumes the state file, and so that it cannot affect the
  // leftovers just checked. It also shows that the clean-up spared the real target beside them.
  ASSERT_EQ(common::wrapper_state::load_and_delete(path),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"x", 1, 1}));
}

TALLY_CHECK(state_files_with_a_nul_or_an_unknown_infinity) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // The closing brace is left off on purpose: each write below adds its own ending.
  const std::string good = R"({"session_uuid":"s","gen":3,"last_fresh_launch_epoch":-1)";
  REQUIRE_OK(platform::write_file(path, good + R"(,"later":-1e400})"));
  ASSERT_EQ(common::wrapper_state::load_and_delete(path),
            std::optional<WrapperHandoffState>(WrapperHandoffState{"s", 3, -1}));
  // The explicit length of 4 keeps the brace, the NUL and the two braces after it. Without it the
  // string would end at the NUL and the file would hold a valid document. The path is free for
  // this write because the load above consumed the first file.
  REQUIRE_OK(platform::write_file(path, good + std::string("}\0{}", 4)));
  ASSERT_EQ(common::wrapper_state::load_and_delete(path), std::nullopt);
  ASSERT_MSG(!platform::exists(path), "a document with bytes after a NUL is malformed, and consumed");
}

TALLY_CHECK(state_file_that_is_not_utf8_is_left_alone) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  // The stray byte makes the file unreadable as text, which is treated differently from text that
  // is bad JSON. Both load as nothing, but malformed JSON is consumed and this file stays on disk.
  REQUIRE_OK(platform::write_file(path, "{\"session_uuid\":\"\xff\"}"));
  ASSERT_EQ(common::wrapper_state::load_and_delete(path), std::nullopt);
  ASSERT_MSG(platform::exists(path), "an unreadable file is left untouched");
}

TALLY_CHECK(state_write_into_missing_directory_is_an_io_error) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "no-such-dir" / "wrapper-state.json";
  // The contents do not matter here, so a default state will do. The writer does not create
  // missing parent directories; a caller has to make them first.
  common::Result<void> r = common::wrapper_state::write_atomic(path, WrapperHandoffState{});
  ASSERT_MSG(!r.has_value(), "writing into a missing directory must fail");
  ASSERT_EQ(r.error().kind, common::ErrorKind::kIo);
  ASSERT_MSG(static_cast<bool>(r.error().cause), "the I/O error is carried");
}

// ---- Fixtures that change the environment ----------------------------------

using test_support::HomeFixture;

// ---- Idle hook ----------------------------------------------------------------

TALLY_CHECK(idle_guard_set_touches_no_path) {
  HomeFixture f;
  platform::env_set("VESH_ECHO_COMMUNE", "1");
  vesh::hook_idle::write_idle_sentinel("alpha");
  // No record or marker was planted, so a missing sentinel would prove nothing. Looking at the
  // home shows that the hook returned before it made any directory.
  ASSERT_MSG(!platform::exists(f.home), "with the guard set not even the home is created");
}

TALLY_CHECK(idle_empty_guard_counts_as_not_set) {
  HomeFixture f;
  platform::env_set("VESH_ECHO_COMMUNE", "");
  // The sentinel needs a live record for the agent and a ready marker under its psyche. Both are
  // supplied, so the empty guard is the only thing that could hold it back.
  f.write_info("alpha", PerchState::live, "s");
  f.write_ready("alpha-psyche");
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "an empty guard must not skip the sentinel");
}

TALLY_CHECK(idle_sentinel_goes_under_psyche_and_truncates) {
  HomeFixture f;
  f.write_info("alpha", PerchState::live, "s");
  f.write_ready("alpha-psyche");
  fs::path sentinel = f.veshery() / "alpha-psyche" / ".more-done";
  // Starting from 14 bytes tells truncation apart from merely opening the file or appending to it.
  // The size must drop to 0, since the sentinel's presence is its whole message.
  REQUIRE_OK(platform::write_file(sentinel, "leftover bytes"));
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_EQ_MSG(REQUIRE_OK(platform::file_size(sentinel)), std::uint64_t{0},
                "an existing sentinel is truncated");
  ASSERT_MSG(!platform::exists(f.veshery() / "alpha" / ".more-done"),
             "the sentinel never goes under the agent itself");
}

TALLY_CHECK(idle_ready_directory_counts_as_marker) {
  HomeFixture f;
  f.write_info("alpha", PerchState::live, "s");
  // The marker is tested for existence, not for being a regular file, so a directory of that name
  // has the same effect.
  REQUIRE_OK(platform::create_directories(f.veshery() / "alpha-psyche" / "ready"));
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "a directory named ready counts as the marker");
}

TALLY_CHECK(idle_unusable_records_write_nothing) {
  // Besides plain garbage and an empty file, the rows hold near misses: a state in the wrong case,
  // no session id, a negative pid, a state given twice and a byte that is not UTF-8. The hook has
  // to apply the record's full reading rules and not just search for the word live.
  const std::string_view records[] = {
      "not json",
      "",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":1,"session_id":"s","state":"Live"})",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":1,"state":"live"})",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":-1,"session_id":"s","state":"live"})",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":1,"session_id":"s","state":"live","state":"live"})",
      "{\"vesh_id\":\"alpha\",\"started\":\"\xff\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"s\",\"state\":\"live\"}",
  };
  for (std::string_view text : records) {
    // Each record gets a fresh home, so a sentinel written for one cannot be mistaken for the
    // result of another. The ready marker is planted each time to leave the record as the only
    // obstacle.
    HomeFixture f;
    f.write_info_text("alpha", text);
    f.write_ready("alpha-psyche");
    vesh::hook_idle::write_idle_sentinel("alpha");
    ASSERT_MSG(!platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
               "no sentinel for the record ", text);
  }
}

TALLY_CHECK(idle_every_other_perch_writes_nothing) {
  // These are the six states other than live from the table of state names. The list is kept by
  // hand, so a new state is not covered until it is added.
  for (PerchState state : {PerchState::listener, PerchState::capsule, PerchState::psyche,
                           PerchState::spine, PerchState::touch, PerchState::working}) {
    HomeFixture f;
    f.write_info("alpha", state, "s");
    f.write_ready("alpha-psyche");
    vesh::hook_idle::write_idle_sentinel("alpha");
    ASSERT_MSG(!platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
               "no sentinel for perch ", tally::debug(state));
  }
}

TALLY_CHECK(idle_invalid_identifiers_do_nothing) {
  // The rows cover an empty name, path separators, a space and the length limit: 64 bytes pass in
  // the next check and 65 fail here. The last name is 58 bytes plus the 7 of -psyche, again 65, so
  // the suffix earns no exception when the caller passes it in.
  const std::string ids[] = {"", "../alpha", "alpha/beta", "al pha", std::string(65, 'a'),
                             std::string(58, 'a') + "-psyche"};
  for (const std::string& id : ids) {
    HomeFixture f;
    vesh::hook_idle::write_idle_sentinel(id);  // must neither throw nor write
    ASSERT_MSG(!platform::exists(f.home), "nothing is created for the identifier ",
               tally::quote(id));
  }
}

// An agent identifier long enough that its psyche identifier passes 64 bytes
// still gets its sentinel.
TALLY_CHECK(idle_long_agents_get_their_sentinel) {
  // The suffix adds 7 bytes, which gives psyche names of 64, 65 and 71 bytes. The limit applies to
  // the agent's identifier, so the derived name must not be put through the same length check.
  for (std::size_t length : {57u, 58u, 64u}) {
    HomeFixture f;
    std::string id(length, 'a');
    f.write_info(id, PerchState::live, "s");
    f.write_ready(id + "-psyche");
    vesh::hook_idle::write_idle_sentinel(id);
    ASSERT_MSG(platform::exists(f.veshery() / (id + "-psyche") / ".more-done"),
               "a ", length, "-byte agent gets its sentinel");
  }
}

// The psyche directory alone is not the marker: without "ready" in it, the
// sentinel could be written, and must not be.
TALLY_CHECK(idle_psyche_directory_without_ready_writes_nothing) {
  HomeFixture f;
  f.write_info("alpha", PerchState::live, "s");
  REQUIRE_OK(platform::create_directories(f.veshery() / "alpha-psyche"));
  REQUIRE_OK(platform::write_file(f.veshery() / "alpha-psyche" / "info.json", "{}"));
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(!platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "no ready marker, no sentinel, even where the sentinel could be written");
  // Only the marker changes between the two calls. The sentinel appearing now shows that its
  // absence before was due to the marker and not to a bad record or path.
  f.write_ready("alpha-psyche");
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "the same directory with its marker gets the sentinel");
}

// ---- Session-start drift --------------------------------------------------------

TALLY_CHECK(settings_update_table) {
  struct Case {
    std::string_view current;
    std::optional<std::string_view> expected;  // the whole result, compact; nothing: no update
  };
  // A document that is not an object gets no update, and neither does one whose two values already
  // match, even with other members in `env`. On any mismatch the whole `env` is replaced: with
  // VESH at OLD, the new object holds just VESH and LIVE, in that order, and KEEP is dropped. An
  // existing `env` keeps its place among its neighbours, and a missing one is added at the end.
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
    Json current = REQUIRE_OK(common::parse_json(c.current));
    // A copy is kept because the function must work on its own copy and leave the caller's
    // document alone. The dumped text is compared too, so that a change in member order would
    // show.
    const Json before = current;
    std::optional<Json> r =
        vesh::plugin_session_start::compute_settings_update(current, "X", "X live");
    ASSERT_MSG(current == before && current.dump() == before.dump(), "input changed: ", c.current);
    std::optional<std::string> got;
    if (r) got = r->dump();
    std::optional<std::string> want;
    if (c.expected) want = std::string(*c.expected);
    ASSERT_EQ_MSG(got, want, "current ", c.current);
    if (r) {
      // Feeding the result back in must ask for no further change. Otherwise each session start
      // would find drift again and update the settings once more.
      ASSERT_MSG(!vesh::plugin_session_start::compute_settings_update(*r, "X", "X live"),
                 "an update is in step: ", *got);
    }
  }
}

TALLY_CHECK(settings_values_are_independent) {
  // LIVE is "b" here, not "a live". If the function built the expected LIVE from VESH, it would
  // see a mismatch and return an update.
  Json current = REQUIRE_OK(common::parse_json(R"({"env":{"VESH":"a","LIVE":"b"}})"));
  ASSERT_MSG(!vesh::plugin_session_start::compute_settings_update(current, "a", "b"),
             "LIVE is compared as given, not derived from VESH");
}

TALLY_CHECK(parse_vesh_table) {
  using Text = std::optional<std::string>;
  // The last complete line wins, so /a then /b gives /b, but if the /b line lacks its closing
  // quote, /a stands. A line must begin with the exact text up to the opening quote: indentation,
  // other case, single quotes or none do not match. The value ends at the next double quote with
  // no escapes, so a backslash before it stays in the value. An empty value counts and replaces an
  // earlier one.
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

// ---- Multiplexer client ---------------------------------------------------------

TALLY_CHECK(tessel_missing_creates_home_and_names_the_path) {
  HomeFixture f;
  common::Result<common::tessel::TesselClient> r = common::tessel::TesselClient::create();
  ASSERT_MSG(!r.has_value(), "no tessel.exe in a fresh home");
  ASSERT_EQ(r.error().kind, common::ErrorKind::kNotFound);
  fs::path expected = f.home / "bin" / "tessel.exe";
  ASSERT_EQ(r.error().message, "tessel.exe not found at " + platform::path_to_utf8(expected));
  // The lookup failed, yet the directory it searched now exists, so the program can be put at the
  // path named in the message without creating anything first.
  ASSERT_MSG(platform::is_directory(f.home / "bin"), "the bin directory is created first");
}

TALLY_CHECK(tessel_empty_file_or_directory_counts_as_present) {
  for (bool as_directory : {false, true}) {
    HomeFixture f;
    // The path is asked for after the fixture is set up, so that it resolves inside this round's
    // home.
    fs::path exe = common::veshery::bin_dir() / "tessel.exe";
    // Presence is all that `create` looks at: an empty file and a directory of that name both
    // pass. A client in hand therefore does not mean that the program can be run.
    if (as_directory) {
      REQUIRE_OK(platform::create_directories(exe));
    } else {
      REQUIRE_OK(platform::write_file(exe, ""));
    }
    common::tessel::TesselClient client = REQUIRE_OK(common::tessel::TesselClient::create());
    ASSERT_EQ(client.executable(), exe);
  }
}

TALLY_CHECK(tessel_frames_are_byte_exact) {
  // Sender and body are copied as they are, without trimming or escaping, so a line feed in the
  // sender splits the header over two lines. The header always ends in a line feed, even before an
  // empty body, and nothing is added after the body.
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
      {{"alice", "hello world"}, "--- [INCOMING] message from alice ---\nhello world"},
      {{"alice", ""}, "--- [INCOMING] message from alice ---\n"},
      {{"", ""}, "--- [INCOMING] message from  ---\n"},
      {{"a\nb", "one\ntwo\n\n"}, "--- [INCOMING] message from a\nb ---\none\ntwo\n\n"},
      {{" bob ", " x "}, "--- [INCOMING] message from  bob  ---\n x "},
  };
  for (const auto& [input, frame] : cases) {
    ASSERT_EQ(common::tessel::frame_message(input.first, input.second), frame);
  }
  // The header takes 38 bytes with its line feed and the body 11, which makes 49. A hidden
  // terminator or an extra line feed would show in this count.
  ASSERT_EQ(common::tessel::frame_message("alice", "hello world").size(), std::size_t{49});
}

}  // namespace records_edge

int main() {
  using namespace records_edge;
  // The entries are listed by hand and `main_with` is given nothing else, so a new check needs a
  // line here to belong to the table.
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(idle_empty_guard_counts_as_not_set),
      TALLY_ENTRY(idle_every_other_perch_writes_nothing),
      TALLY_ENTRY(idle_guard_set_touches_no_path),
      TALLY_ENTRY(idle_invalid_identifiers_do_nothing),
      TALLY_ENTRY(idle_long_agents_get_their_sentinel),
      TALLY_ENTRY(idle_psyche_directory_without_ready_writes_nothing),
      TALLY_ENTRY(idle_ready_directory_counts_as_marker),
      TALLY_ENTRY(idle_sentinel_goes_under_psyche_and_truncates),
      TALLY_ENTRY(idle_unusable_records_write_nothing),
      TALLY_ENTRY(info_empty_session_id_reads_as_empty_text),
      TALLY_ENTRY(info_full_record_roundtrips_in_member_order),
      TALLY_ENTRY(info_minimal_record_writes_six_members_ending_in_state),
      TALLY_ENTRY(info_optionals_null_missing_and_present),
      TALLY_ENTRY(info_pid_variants),
      TALLY_ENTRY(info_rejects_malformed_records),
      TALLY_ENTRY(info_skips_unknown_members_whatever_they_hold),
      TALLY_ENTRY(info_states_case_sensitive),
      TALLY_ENTRY(info_text_pid_is_written_back_as_string),
      TALLY_ENTRY(info_write_refuses_text_that_is_not_utf8),
      TALLY_ENTRY(parse_vesh_table),
      TALLY_ENTRY(records_read_the_whole_text_past_a_nul),
      TALLY_ENTRY(records_skip_unknown_members_holding_numbers_out_of_range),
      TALLY_ENTRY(settings_update_table),
      TALLY_ENTRY(settings_values_are_independent),
      TALLY_ENTRY(started_label_has_date_time_and_zone),
      TALLY_ENTRY(started_zone_labels_by_exact_offset),
      TALLY_ENTRY(state_extra_member_loads_and_negative_gen_is_deleted),
      TALLY_ENTRY(state_file_that_is_not_utf8_is_left_alone),
      TALLY_ENTRY(state_files_with_a_nul_or_an_unknown_infinity),
      TALLY_ENTRY(state_layout_is_exact),
      TALLY_ENTRY(state_reading_rules),
      TALLY_ENTRY(state_second_load_is_absent_and_rewrite_replaces),
      TALLY_ENTRY(state_write_error_names_the_target_and_the_step),
      TALLY_ENTRY(leftovers_of_callers_that_are_gone_are_removed),
      TALLY_ENTRY(state_temp_path_extension_rule),
      TALLY_ENTRY(state_write_into_missing_directory_is_an_io_error),
      TALLY_ENTRY(state_write_stages_under_a_name_of_its_own_and_cleans_up),
      TALLY_ENTRY(tessel_empty_file_or_directory_counts_as_present),
      TALLY_ENTRY(tessel_frames_are_byte_exact),
      TALLY_ENTRY(tessel_missing_creates_home_and_names_the_path),
  };
  return tally::main_with(kChecks);
}
