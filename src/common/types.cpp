#include "vesh/common/types.h"

#include <array>
#include <utility>

#include "vesh/common/json.h"
#include "vesh/platform/platform.h"

namespace vesh::common::types {
namespace {

// One state with its two spellings: json is the stored form and is matched exactly on reading,
// debug appears only in debug text.
struct PerchNames {
  PerchState state;
  std::string_view json;
  std::string_view debug;
};

// A new enumerator needs a row here and a larger array size. Without the row names_of() would give
// the listener's names, and its own name would be refused on reading.
constexpr std::array<PerchNames, 7> kPerches{{
    {PerchState::listener, "listener", "Listener"},
    {PerchState::capsule, "capsule", "Capsule"},
    {PerchState::live, "live", "Live"},
    {PerchState::psyche, "psyche", "Psyche"},
    {PerchState::spine, "spine", "Spine"},
    {PerchState::touch, "touch", "Touch"},
    {PerchState::working, "working", "Working"},
}};

// The reference points into the constant table, so the views taken from it stay valid for the
// whole run.
const PerchNames& names_of(PerchState state) {
  for (const PerchNames& n : kPerches) {
    if (n.state == state) return n;
  }
  return kPerches.front();  // unreachable for a declared enumerator
}

// The returned value carries no result type, so both to_json() and from_json() can return it
// directly.
platform::Unexpected<Error> invalid(std::string message) {
  return platform::unexpected(Error::invalid_data(std::move(message)));
}

// For "mode" and "a string" this gives: invalid type for member "mode": expected a string.
std::string wrong_type(std::string_view member, std::string_view expected) {
  std::string out = "invalid type for member \"";
  out += member;
  out += "\": expected ";
  out += expected;
  return out;
}

}  // namespace

std::string_view json_name(PerchState state) { return names_of(state).json; }

// The match is case-sensitive: "live" is found, "Live" gives nullopt.
std::optional<PerchState> perch_from_json_name(std::string_view name) {
  for (const PerchNames& n : kPerches) {
    if (n.json == name) return n.state;
  }
  return std::nullopt;
}

std::string debug_repr(PerchState state) { return std::string(names_of(state).debug); }

// Alternative 0 holds the number and alternative 1 the text. is_number() must be asked first,
// since std::get throws on the alternative not held. The number 42 gives Number(42).
std::string debug_repr(const PidValue& pid) {
  if (pid.is_number()) return "Number(" + std::to_string(std::get<0>(pid.value)) + ")";
  return "Text(" + json_quoted(std::get<1>(pid.value)) + ")";
}

// The start time is taken from the clock here, not from the caller. parent_id and agent_id are not
// set; a caller that has them assigns them afterwards.
InfoJson InfoJson::create(std::string vesh_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid) {
  InfoJson info;
  info.vesh_id = std::move(vesh_id);
  info.started = started_label(platform::wall_now().secs);
  info.mode = std::move(mode);
  info.pid = PidValue::number(pid);
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  return info;
}

// An absent optional member is left out rather than written as null; from_json() accepts either
// form as absent.
Result<std::string> InfoJson::to_json() const {
  Json j = Json::object();
  j["vesh_id"] = vesh_id;
  j["started"] = started;
  j["mode"] = mode;
  // The pid keeps its kind, a JSON number or a JSON string, so that pid_member() restores the same
  // alternative.
  if (pid.is_number()) {
    j["pid"] = std::get<0>(pid.value);
  } else {
    j["pid"] = std::get<1>(pid.value);
  }
  j["session_id"] = session_id;
  j["state"] = json_name(state);
  if (parent_pid) j["parent_pid"] = *parent_pid;
  if (parent_id) j["parent_id"] = *parent_id;
  if (agent_id) j["agent_id"] = *agent_id;
  // dump() throws on text that is not valid UTF-8; callers get that as an error value instead.
  try {
    return j.dump();
  } catch (const Json::exception& e) {
    return invalid(e.what());
  }
}

namespace {

// Reads one member's value into the record; the problem when it is of the
// wrong kind.
using MemberReader = std::optional<std::string> (*)(InfoJson& info, std::string_view name,
                                                    const Json& v);

// A required text member.
template <std::string InfoJson::*kSlot>
std::optional<std::string> text_member(InfoJson& info, std::string_view name, const Json& v) {
  if (!v.is_string()) return wrong_type(name, "a string");
  // The slot is a template argument, so each instantiation is an ordinary function with the
  // MemberReader signature and fits in kMembers.
  info.*kSlot = v.get<std::string>();
  return std::nullopt;
}

// An optional text member: null leaves it absent.
template <std::optional<std::string> InfoJson::*kSlot>
std::optional<std::string> optional_text_member(InfoJson& info, std::string_view name,
                                                const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return wrong_type(name, "a string or null");
  info.*kSlot = v.get<std::string>();
  return std::nullopt;
}

// The kind of the JSON value decides, not its content: 42 becomes a number, "42" stays text. A
// number that as_u32() refuses is no string either and ends in the error.
std::optional<std::string> pid_member(InfoJson& info, std::string_view, const Json& v) {
  if (std::optional<std::uint32_t> n = as_u32(v)) {
    info.pid = PidValue::number(*n);
  } else if (v.is_string()) {
    info.pid = PidValue::text(v.get<std::string>());
  } else {
    return "data did not match any variant of untagged enum PidValue";
  }
  return std::nullopt;
}

// An unknown state name makes the whole record fail; no default is put in its place.
std::optional<std::string> state_member(InfoJson& info, std::string_view name, const Json& v) {
  if (!v.is_string()) return wrong_type(name, "a string");
  const std::string& text = v.get_ref<const std::string&>();
  std::optional<PerchState> s = perch_from_json_name(text);
  if (!s) return "unknown perch " + json_quoted(text);
  info.state = *s;
  return std::nullopt;
}

std::optional<std::string> parent_pid_member(InfoJson& info, std::string_view name,
                                             const Json& v) {
  if (v.is_null()) return std::nullopt;
  // The conversion's result is stored before it is tested. That does no harm, as from_json() drops
  // the record when a problem is returned.
  info.parent_pid = as_u32(v);
  if (!info.parent_pid) return wrong_type(name, "an integer from 0 to 4294967295 or null");
  return std::nullopt;
}

// One row of the reading table. required matters only after all members have been read; read does
// the type check and the storing.
struct Member {
  std::string_view name;
  bool required;
  MemberReader read;
};

// The record's members; a missing required one is reported in this order.
constexpr std::array<Member, 9> kMembers{{
    {"vesh_id", true, &text_member<&InfoJson::vesh_id>},
    {"started", true, &text_member<&InfoJson::started>},
    {"mode", true, &text_member<&InfoJson::mode>},
    {"pid", true, &pid_member},
    {"session_id", true, &text_member<&InfoJson::session_id>},
    {"state", true, &state_member},
    {"parent_pid", false, &parent_pid_member},
    {"parent_id", false, &optional_text_member<&InfoJson::parent_id>},
    {"agent_id", false, &optional_text_member<&InfoJson::agent_id>},
}};

}  // namespace

// Problems with present members come before missing ones: {"mode": 5} reports the type of mode,
// not the missing vesh_id.
Result<InfoJson> InfoJson::from_json(std::string_view text) {
  Result<Json> parsed = parse_json_unique_members(text);
  if (!parsed) return platform::unexpected(std::move(parsed).error());
  const Json& root = *parsed;
  if (!root.is_object()) return invalid("invalid type: expected an info record object");

  // The reader names each member once at most: a second one is refused above.
  InfoJson info;
  // Runs parallel to kMembers: seen[i] belongs to kMembers[i].
  std::array<bool, kMembers.size()> seen{};
  for (auto it = root.begin(); it != root.end(); ++it) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      // A name that matches no row runs through the whole table and is ignored, so records with
      // additional members can still be read.
      if (kMembers[i].name != it.key()) continue;
      if (std::optional<std::string> problem = kMembers[i].read(info, it.key(), it.value())) {
        return invalid(std::move(*problem));
      }
      seen[i] = true;
      break;
    }
  }
  // For an empty object the first row decides, and vesh_id is reported missing.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (kMembers[i].required && !seen[i]) {
      return invalid("missing member \"" + std::string(kMembers[i].name) + "\"");
    }
  }
  return info;
}

// Optional members appear as Some(...) or None, so an absent parent_id and an empty one can be
// told apart: None against Some("").
std::string debug_repr(const InfoJson& info) {
  auto opt_text = [](const std::optional<std::string>& v) {
    return v ? "Some(" + json_quoted(*v) + ")" : std::string("None");
  };
  std::string out = "InfoJson { vesh_id: " + json_quoted(info.vesh_id);
  out += ", started: " + json_quoted(info.started);
  out += ", mode: " + json_quoted(info.mode);
  out += ", pid: " + debug_repr(info.pid);
  out += ", session_id: " + json_quoted(info.session_id);
  out += ", state: " + debug_repr(info.state);
  out += ", parent_pid: ";
  out += info.parent_pid ? "Some(" + std::to_string(*info.parent_pid) + ")" : std::string("None");
  out += ", parent_id: " + opt_text(info.parent_id);
  out += ", agent_id: " + opt_text(info.agent_id);
  return out + " }";
}

// Offsets are seconds east of UTC: 8 × 3600 = 28800 behind is PST, 7 × 3600 = 25200 behind is PDT.
// Any other offset, 0 for example, gets the general "PT".
std::string_view zone_label(std::int64_t utc_offset_secs) {
  if (utc_offset_secs == -28800) return "PST";
  if (utc_offset_secs == -25200) return "PDT";
  return "PT";
}

// The offset is asked for the instant being labelled, not for now, so a winter time formatted in
// summer still gets its winter zone.
std::string started_label(std::int64_t at_epoch_secs) {
  std::string label = platform::format_local_time(at_epoch_secs, "%Y-%m-%d %H:%M:%S");
  label += ' ';
  label += zone_label(platform::local_utc_offset(at_epoch_secs));
  return label;
}

}  // namespace vesh::common::types

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::types::tests::"
#define TALLY_SOURCE "src\\common\\types"

namespace vesh::common::types::tests {

TALLY_CHECK(perch_state_capsule_roundtrips_as_lowercase) {
  InfoJson info = InfoJson::create("alpha", "capsule", 42, "sid", PerchState::capsule, std::nullopt);
  std::string json = REQUIRE_OK_MSG(info.to_json(), "writing the record as JSON must succeed");
  // The search text has no space after the colon because to_json() calls dump() without an indent,
  // which writes the compact form.
  ASSERT_MSG(json.find("\"state\":\"capsule\"") != std::string::npos, "json was: ", json);
  InfoJson back = REQUIRE_OK_MSG(InfoJson::from_json(json), "reading the JSON back must succeed");
  ASSERT_EQ(back.state, PerchState::capsule);
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(perch_state_capsule_roundtrips_as_lowercase),
  };
  return kChecks;
}

}  // namespace vesh::common::types::tests
#endif  // VESH_WITH_CHECKS
