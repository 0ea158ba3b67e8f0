// The records' reader (common::parse_json_unique_members) as both records use
// it: the whole text is read, past a NUL too, and numbers beyond the range of
// a double are skipped in members a record does not know.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesh/common/json.h"
#include "vesh/common/types.h"
#include "vesh/common/wrapper_state.h"
#include "tally/tally.h"
#include "common/info_text.h"

#define TALLY_PREFIX "common_json_test::"
#define TALLY_SOURCE "tests\\common\\json_test"

namespace {

using test_helpers::info_text;
using vesh::common::types::InfoJson;
using vesh::common::wrapper_state::WrapperHandoffState;

// Bytes after a NUL are trailing garbage like any other; whitespace is not.
TALLY_CHECK(records_read_the_whole_text_past_a_nul) {
  using namespace std::string_literals;
  const std::string info = info_text("1", R"("live")");
  const std::string state = R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":2})";
  const std::pair<std::string, bool> tails[] = {
      {"", true},          {" \n\t\r"s, true}, {"\0"s, false},      {"\0garbage"s, false},
      {"\0 "s, false},     {" \0{}"s, false},    {"\0\0\0"s, false},
  };
  for (const auto& [tail, ok] : tails) {
    ASSERT_EQ_MSG(InfoJson::from_json(info + tail).has_value(), ok, tally::quote(tail));
    ASSERT_EQ_MSG(vesh::common::wrapper_state::parse(state + tail).has_value(), ok,
                  tally::quote(tail));
    ASSERT_EQ_MSG(vesh::common::parse_json(state + tail).has_value(), ok, tally::quote(tail));
  }
  std::string nul_in_string = "{\"vesh_id\":\"a\0b\""s;
  nul_in_string += R"(,"started":"s","mode":"m","pid":1,"session_id":"","state":"live"})";
  ASSERT_MSG(!InfoJson::from_json(nul_in_string).has_value(), "a raw NUL inside a string");
}

// A number beyond the range of a double in a member the record does not know
// is skipped like any other value; in a member it knows, it is malformed.
TALLY_CHECK(records_skip_unknown_members_holding_numbers_out_of_range) {
  const std::string_view unknown[] = {
      R"(,"x":1e400)",
      R"(,"x":-1e400)",
      R"(,"x":[1,1e400,{"y":-1e999999999999999999999}],"z":2)",
      R"(,"x":123456789012345678901234567890123456789012345678901234567890e300)",
      R"(,"x":1e-400,"y":"\"1e400","z":1e400,"w":"a\\","v":[-1e400,5])",
  };
  const InfoJson plain = REQUIRE_OK(InfoJson::from_json(info_text("7", R"("live")")));
  for (std::string_view tail : unknown) {
    vesh::common::Result<InfoJson> info = InfoJson::from_json(info_text("7", R"("live")", tail));
    ASSERT_MSG(info.has_value(), "info with ", tail, ": ", tally::debug(info.error()));
    ASSERT_EQ_MSG(*info, plain, tail);
    std::string text = R"({"a":1e400,"gen":7,"b":[-1e400,3],"session_uuid":"s","last_fresh_launch_epoch":-4)";
    text += tail;
    text += "}";
    ASSERT_EQ_MSG(vesh::common::wrapper_state::parse(text),
                  std::optional<WrapperHandoffState>(WrapperHandoffState{"s", 7, -4}), tail);
  }
  const std::string known_info[] = {
      info_text("1e400", R"("live")"),
      info_text("-1e400", R"("live")"),
      info_text("1", R"("live")", R"(,"parent_pid":1e400)"),
      info_text("1", R"("live")", R"(,"agent_id":-1e400)"),
  };
  for (const std::string& text : known_info) {
    ASSERT_MSG(!InfoJson::from_json(text).has_value(), "must fail: ", text);
  }
  const std::string_view known_state[] = {
      R"({"session_uuid":"s","gen":1e400,"last_fresh_launch_epoch":0})",
      R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":-1e400})",
      R"({"session_uuid":1e400,"gen":1,"last_fresh_launch_epoch":0})",
      R"({"x":1e400,"session_uuid":"s","gen":1,"last_fresh_launch_epoch":1e400})",
  };
  for (std::string_view text : known_state) {
    ASSERT_EQ_MSG(vesh::common::wrapper_state::parse(text), std::nullopt, text);
  }
  // Documents for writing back keep refusing such numbers: writing would
  // turn them into null.
  ASSERT(!vesh::common::parse_json(R"({"x":1e400})").has_value());
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(records_read_the_whole_text_past_a_nul),
    TALLY_ENTRY(records_skip_unknown_members_holding_numbers_out_of_range),
};

}  // namespace

int main() { return tally::main_with(kTests); }
