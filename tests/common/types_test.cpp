// The agent record (common::types) at its edges: member order when written,
// the pid's two forms, the perch names, optional members, malformed and
// unknown members, and the start-time label.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesh/common/json.h"
#include "vesh/common/types.h"
#include "tally/tally.h"
#include "common/info_text.h"

// Writes and reads InfoJson records and compares them with exact JSON text or with other records.
// Most read checks build their input with info_text, which pastes the pid, the state and a tail in
// as raw JSON, so a table can supply wrong types as easily as right ones. The malformed records
// are spelled out in full instead, since they break the parts info_text fixes. The last checks
// cover the start-time label, first its zone part from an offset, then the whole text.
#define TALLY_PREFIX "common_types_test::"
#define TALLY_SOURCE "tests\\common\\types_test"

namespace {

using test_helpers::info_text;
using vesh::common::Json;
using vesh::common::types::InfoJson;
using vesh::common::types::PerchState;
using vesh::common::types::PidValue;

// The three optional members stay unset here, so the exact text also shows that they leave no
// trace in the output.
TALLY_CHECK(info_minimal_record_writes_six_members_ending_in_state) {
  InfoJson info;
  info.vesh_id = "alpha";
  info.started = "2025-01-15 09:30:05 PST";
  info.mode = "capsule";
  info.pid = PidValue::number(42);
  info.session_id = "sid";
  info.state = PerchState::capsule;
  std::string json = REQUIRE_OK(info.to_json());
  ASSERT_EQ(json, std::string(R"({"vesh_id":"alpha","started":"2025-01-15 09:30:05 PST",)"
                              R"("mode":"capsule","pid":42,"session_id":"sid","state":"capsule"})"));
  // Reading the text back must give an equal record, so no member may be lost or changed on the
  // way.
  ASSERT_EQ(REQUIRE_OK(InfoJson::from_json(json)), info);
}

// The optional members follow state in a fixed order. The text pid keeps its quotes, and the quote
// and line end inside agent_id are escaped in the output and restored by the read.
TALLY_CHECK(info_full_record_roundtrips_in_member_order) {
  InfoJson info;
  info.vesh_id = "alpha-psyche";
  info.started = "t";
  info.mode = "live";
  info.pid = PidValue::text("1234");
  info.session_id = "";
  info.state = PerchState::psyche;
  // The largest value 32 bits can hold; the malformed records below include the next one,
  // 4294967296, which must be refused.
  info.parent_pid = 4294967295u;
  info.parent_id = "alpha";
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
  const Case cases[] = {
      {"42", PidValue::number(42)},
      {"0", PidValue::number(0)},
      {"4294967295", PidValue::number(4294967295u)},
      {R"("1234")", PidValue::text("1234")},
      {R"("")", PidValue::text("")},
      {"-0", PidValue::number(0)},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"42.0", std::nullopt},
      {"1e2", std::nullopt},
      // zero written as a fraction or with an exponent is no integer either
      {"0.0", std::nullopt},
      {"-0.0", std::nullopt},
      {"0e0", std::nullopt},
      {"-0e0", std::nullopt},
      {"0E+0", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"[42]", std::nullopt},
  };
  for (const Case& c : cases) {
    vesh::common::Result<InfoJson> r = InfoJson::from_json(info_text(c.pid, R"("live")"));
    if (c.expected) {
      ASSERT_MSG(r.has_value(), "pid ", c.pid, " must read: ", tally::debug(r.error()));
      ASSERT_EQ_MSG(r->pid, *c.expected, "pid ", c.pid);
    } else {
      ASSERT_MSG(!r.has_value(), "pid ", c.pid, " must fail, read ", tally::debug(r.value()));
      ASSERT_EQ_MSG(r.error().message,
                    std::string("data did not match any variant of untagged enum PidValue"),
                    "pid ", c.pid);
    }
  }
}

// The digits of a text pid are not turned into a number: "1234" read from a record is written with
// its quotes again.
TALLY_CHECK(info_text_pid_is_written_back_as_string) {
  InfoJson info = REQUIRE_OK(InfoJson::from_json(info_text(R"("1234")", R"("live")")));
  std::string json = REQUIRE_OK(info.to_json());
  ASSERT_MSG(json.find(R"("pid":"1234")") != std::string::npos, "json was: ", json);
}

TALLY_CHECK(info_states_case_sensitive) {
  struct Case {
    std::string_view state;
    std::optional<PerchState> expected;
  };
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
    vesh::common::Result<InfoJson> r = InfoJson::from_json(info_text("1", c.state));
    if (c.expected) {
      ASSERT_MSG(r.has_value(), "state ", c.state, " must read: ", tally::debug(r.error()));
      ASSERT_EQ_MSG(r->state, *c.expected, "state ", c.state);
      std::string json = REQUIRE_OK(r->to_json());
      ASSERT_MSG(json.find(std::string("\"state\":") + std::string(c.state)) != std::string::npos,
                 "state ", c.state, " written back as ", json);
    } else {
      ASSERT_MSG(!r.has_value(), "state ", c.state, " must fail");
    }
  }
}

// A null and a missing member both read as nothing, and neither is written back. Empty text is
// different: agent_id given as "" stays a present, empty value.
TALLY_CHECK(info_optionals_null_missing_and_present) {
  struct Case {
    std::string_view tail;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id, agent_id;
  };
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
    // No text in these records contains the word null, so finding it would mean an absent optional
    // was written out.
    ASSERT_MSG(json.find("null") == std::string::npos, "absent optionals are left out: ", json);
  }
}

TALLY_CHECK(info_rejects_malformed_records) {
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
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_pid":0.0})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_pid":-0.0})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_pid":-0e0})",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live","parent_id":3})",
      // not one object
      R"([{"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"}])",
      "", "null", "not json",
      "\xEF\xBB\xBF{\"vesh_id\":\"a\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"\",\"state\":\"live\"}",
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"} {})",
  };
  for (std::string_view text : cases) {
    vesh::common::Result<InfoJson> r = InfoJson::from_json(text);
    ASSERT_MSG(!r.has_value(), "must fail: ", text);
    ASSERT_EQ_MSG(r.error().kind, vesh::common::ErrorKind::kInvalidData, text);
  }
}

TALLY_CHECK(info_skips_unknown_members_whatever_they_hold) {
  // Nested objects of an unknown member may even repeat a name of their own.
  std::string text = info_text(
      "1", R"("live")", R"(,"extra":{"a":1,"a":2},"more":[null,{"state":"Live"}])");
  // The unknown members must leave nothing behind in the record, or the two would not compare
  // equal.
  InfoJson with = REQUIRE_OK(InfoJson::from_json(text));
  InfoJson without = REQUIRE_OK(InfoJson::from_json(info_text("1", R"("live")")));
  ASSERT_EQ(with, without);
  // Members are found by name, so a record in another order reads the same, although writing uses
  // a fixed order.
  InfoJson reordered = REQUIRE_OK(InfoJson::from_json(
      R"({"state":"live","session_id":"sid","pid":1,"mode":"m","started":"s","vesh_id":"alpha"})"));
  ASSERT_EQ(reordered, without);
}

// session_id is required but may be empty; a missing or null one is refused above.
TALLY_CHECK(info_empty_session_id_reads_as_empty_text) {
  InfoJson info = REQUIRE_OK(InfoJson::from_json(
      R"({"vesh_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live"})"));
  ASSERT_EQ(info.session_id, std::string());
}

// The byte 0xff occurs nowhere in valid UTF-8. The write must report an error instead of replacing
// the byte or dropping it.
TALLY_CHECK(info_write_refuses_text_that_is_not_utf8) {
  InfoJson info;
  info.vesh_id = "\xff";
  ASSERT_MSG(!info.to_json().has_value(), "a text that is not UTF-8 cannot be written");
}

TALLY_CHECK(started_zone_labels_by_exact_offset) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-28800, "PST"}, {-25200, "PDT"}, {0, "PT"},        {-28799, "PT"},
      {-25201, "PT"},  {3600, "PT"},    {-18000, "PT"},   {28800, "PT"},
  };
  for (const auto& [offset, label] : cases) {
    ASSERT_EQ_MSG(vesh::common::types::zone_label(offset), label, "offset ", offset);
  }
}

// Whether `label` reads "YYYY-MM-DD hh:mm:ss " and then one of the zone labels.
bool has_label_shape(std::string_view label) {
  // Each d stands for a digit and other characters stand for themselves. Values are not range
  // checked, so a month of 99 would pass.
  const std::string_view shape = "dddd-dd-dd dd:dd:dd ";
  // Keeps label[i] within bounds below. A label of exactly 20 characters gets through, but its
  // zone is then empty and matches none of the labels.
  if (label.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (label[i] >= '0' && label[i] <= '9') : label[i] == shape[i];
    if (!ok) return false;
  }
  std::string_view zone = label.substr(shape.size());
  return zone == "PST" || zone == "PDT" || zone == "PT";
}

TALLY_CHECK(started_label_has_date_time_and_zone) {
  std::string label = vesh::common::types::started_label(1736962205);  // 2025-01-15 17:30:05 UTC
  ASSERT_MSG(has_label_shape(label), "label was: ", label);
  ASSERT_MSG(label.starts_with("2025-01-1"), "label was: ", label);
  InfoJson info = InfoJson::create("alpha", "m", 1, "s", PerchState::live, 9u);
  ASSERT_MSG(has_label_shape(info.started), "started was: ", info.started);
  ASSERT_EQ(info.pid, PidValue::number(1));
  ASSERT_EQ(info.parent_pid, std::optional<std::uint32_t>(9u));
  ASSERT_EQ(info.parent_id, std::optional<std::string>());
  ASSERT_EQ(info.agent_id, std::optional<std::string>());
}

constexpr tally::TestEntry kTests[] = {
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
    TALLY_ENTRY(started_label_has_date_time_and_zone),
    TALLY_ENTRY(started_zone_labels_by_exact_offset),
};

}  // namespace

int main() { return tally::main_with(kTests); }
