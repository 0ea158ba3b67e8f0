#include "vesh/common/types.h"

#include <array>
#include <limits>
#include <utility>

#include "vesh/common/json.h"
#include "vesh/platform/platform.h"

namespace common::types {
namespace {

struct PerchNames {
  PerchState state;
  std::string_view json;
  std::string_view debug;
};

constexpr std::array<PerchNames, 7> kPerches{{
    {PerchState::listener, "listener", "Listener"},
    {PerchState::capsule, "capsule", "Capsule"},
    {PerchState::live, "live", "Live"},
    {PerchState::psyche, "psyche", "Psyche"},
    {PerchState::spine, "spine", "Spine"},
    {PerchState::touch, "touch", "Touch"},
    {PerchState::working, "working", "Working"},
}};

const PerchNames& names_of(PerchState state) {
  for (const PerchNames& n : kPerches) {
    if (n.state == state) return n;
  }
  return kPerches.front();  // unreachable for a declared enumerator
}

// A text as a JSON string literal, for failure messages; bytes that are not
// UTF-8 show as U+FFFD.
std::string json_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

platform::Unexpected<Error> invalid(std::string message) {
  return platform::unexpected(Error::invalid_data(std::move(message)));
}

std::string wrong_type(std::string_view member, std::string_view expected) {
  std::string out = "invalid type for member \"";
  out += member;
  out += "\": expected ";
  out += expected;
  return out;
}

// A JSON integer from 0 to 4294967295. The parser gives non-negative integers
// the unsigned type; only "-0" reaches the signed branch with a usable value.
std::optional<std::uint32_t> as_u32(const Json& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.type() == Json::value_t::number_unsigned) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (v.type() == Json::value_t::number_integer) {
    std::int64_t n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string_view json_name(PerchState state) { return names_of(state).json; }

std::optional<PerchState> perch_from_json_name(std::string_view name) {
  for (const PerchNames& n : kPerches) {
    if (n.json == name) return n.state;
  }
  return std::nullopt;
}

std::string debug_repr(PerchState state) { return std::string(names_of(state).debug); }

std::string debug_repr(const PidValue& pid) {
  if (pid.is_number()) return "Number(" + std::to_string(std::get<0>(pid.value)) + ")";
  return "Text(" + json_quoted(std::get<1>(pid.value)) + ")";
}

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

Result<std::string> InfoJson::to_json() const {
  Json j = Json::object();
  j["vesh_id"] = vesh_id;
  j["started"] = started;
  j["mode"] = mode;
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
  try {
    return j.dump();
  } catch (const Json::exception& e) {
    return invalid(e.what());
  }
}

Result<InfoJson> InfoJson::from_json(std::string_view text) {
  Result<Json> parsed = parse_json_unique_members(text);
  if (!parsed) return platform::unexpected(std::move(parsed).error());
  const Json& root = *parsed;
  if (!root.is_object()) return invalid("invalid type: expected an info record object");

  std::optional<std::string> vesh_id, started, mode, session_id, parent_id, agent_id;
  std::optional<PidValue> pid;
  std::optional<PerchState> state;
  std::optional<std::uint32_t> parent_pid;

  // Takes a required text member.
  auto text_member = [](std::optional<std::string>& slot, const std::string& name,
                        const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return wrong_type(name, "a string");
    slot = v.get<std::string>();
    return std::nullopt;
  };
  // Takes an optional text member: null leaves it absent.
  auto optional_text_member = [](std::optional<std::string>& slot, const std::string& name,
                                 const Json& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return wrong_type(name, "a string or null");
    slot = v.get<std::string>();
    return std::nullopt;
  };

  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& name = it.key();
    const Json& v = it.value();
    std::optional<std::string> problem;
    if (name == "vesh_id") {
      problem = text_member(vesh_id, name, v);
    } else if (name == "started") {
      problem = text_member(started, name, v);
    } else if (name == "mode") {
      problem = text_member(mode, name, v);
    } else if (name == "session_id") {
      problem = text_member(session_id, name, v);
    } else if (name == "pid") {
      if (std::optional<std::uint32_t> n = as_u32(v)) {
        pid = PidValue::number(*n);
      } else if (v.is_string()) {
        pid = PidValue::text(v.get<std::string>());
      } else {
        problem = "data did not match any variant of untagged enum PidValue";
      }
    } else if (name == "state") {
      if (!v.is_string()) {
        problem = wrong_type(name, "a string");
      } else if (std::optional<PerchState> s = perch_from_json_name(v.get_ref<const std::string&>())) {
        state = *s;
      } else {
        problem = "unknown perch " + json_quoted(v.get_ref<const std::string&>());
      }
    } else if (name == "parent_pid") {
      if (!v.is_null()) {
        parent_pid = as_u32(v);
        if (!parent_pid) problem = wrong_type(name, "an integer from 0 to 4294967295 or null");
      }
    } else if (name == "parent_id") {
      problem = optional_text_member(parent_id, name, v);
    } else if (name == "agent_id") {
      problem = optional_text_member(agent_id, name, v);
    }
    if (problem) return invalid(std::move(*problem));
  }

  std::string_view missing;
  if (!vesh_id) missing = "vesh_id";
  else if (!started) missing = "started";
  else if (!mode) missing = "mode";
  else if (!pid) missing = "pid";
  else if (!session_id) missing = "session_id";
  else if (!state) missing = "state";
  if (!missing.empty()) {
    return invalid(std::string("missing member \"") + std::string(missing) + "\"");
  }

  InfoJson info;
  info.vesh_id = std::move(*vesh_id);
  info.started = std::move(*started);
  info.mode = std::move(*mode);
  info.pid = std::move(*pid);
  info.session_id = std::move(*session_id);
  info.state = *state;
  info.parent_pid = parent_pid;
  info.parent_id = std::move(parent_id);
  info.agent_id = std::move(agent_id);
  return info;
}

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

std::string_view zone_label(std::int64_t utc_offset_secs) {
  if (utc_offset_secs == -28800) return "PST";
  if (utc_offset_secs == -25200) return "PDT";
  return "PT";
}

std::string started_label(std::int64_t at_epoch_secs) {
  std::string label = platform::format_local_time(at_epoch_secs, "%Y-%m-%d %H:%M:%S");
  label += ' ';
  label += zone_label(platform::local_utc_offset(at_epoch_secs));
  return label;
}

}  // namespace common::types

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::types::tests::"
#define TALLY_SOURCE "src\\common\\types"

namespace common::types::tests {

TALLY_CHECK(perch_state_capsule_roundtrips_as_lowercase) {
  InfoJson info = InfoJson::create("alpha", "capsule", 42, "sid", PerchState::capsule, std::nullopt);
  std::string json = REQUIRE_OK_MSG(info.to_json(), "writing the record as JSON must succeed");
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

}  // namespace common::types::tests
#endif  // VESH_WITH_CHECKS
