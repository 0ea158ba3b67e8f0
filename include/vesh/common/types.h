// The agent information record ("info.json" in an agent's directory), the
// perch an agent sits in, and the process identifier the record holds, with
// their JSON form. Pure values; keeps nothing between calls.
//
// The JSON form is the program's own file format: written compactly in member
// order with absent optional members left out; read leniently in order (any
// order, unknown members skipped) and strictly in content (a member given
// twice, a wrong type or a perch name outside the seven is an error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vesh/common/error.h"

namespace vesh::common::types {

// The role or state an agent sits in. Compared by equality only.
enum class PerchState : std::uint8_t {
  listener,
  capsule,
  live,
  psyche,
  spine,
  touch,
  working,
};

// The lowercase name a perch has in JSON ("capsule").
std::string_view json_name(PerchState state);
// The perch whose JSON name is exactly `name`; case matters ("Live" is none).
std::optional<PerchState> perch_from_json_name(std::string_view name);
// The capitalised name failure messages show ("Capsule").
std::string debug_repr(PerchState state);

// An agent's process identifier: an unsigned 32-bit number (a JSON number) or
// a text (a JSON string).
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t n) { return PidValue{n}; }
  static PidValue text(std::string s) { return PidValue{std::move(s)}; }
  bool is_number() const { return value.index() == 0; }
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

// Number(42) or Text("1234").
std::string debug_repr(const PidValue& pid);

// The agent information record. Owns all its texts.
struct InfoJson {
  std::string vesh_id;
  std::string started;  // a label of the start time; free text, never parsed
  std::string mode;
  PidValue pid;
  std::string session_id;  // may be empty
  PerchState state = PerchState::listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;

  // A record for a process starting now: `pid` the number alternative,
  // `parent_id` and `agent_id` absent, `started` the local-time label of the
  // current wall-clock time.
  static InfoJson create(std::string vesh_id, std::string mode, std::uint32_t pid,
                         std::string session_id, PerchState state,
                         std::optional<std::uint32_t> parent_pid);

  // The compact JSON text, members in declaration order, absent optional
  // members left out. Fails (kInvalidData) only when a text is not UTF-8.
  Result<std::string> to_json() const;

  // The record the JSON text holds; kInvalidData when the text is not one
  // object, names a member twice, lacks a required member or holds a value
  // of the wrong kind. Unknown members are skipped; null optionals are absent.
  static Result<InfoJson> from_json(std::string_view text);

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

std::string debug_repr(const InfoJson& info);

// The zone label for a local offset from UTC in seconds east: "PST" at exactly
// -8 h, "PDT" at exactly -7 h, "PT" at any other offset.
std::string_view zone_label(std::int64_t utc_offset_secs);

// The moment `at_epoch_secs` as "%Y-%m-%d %H:%M:%S" in local time, a blank and
// the zone label of the local offset in force then.
std::string started_label(std::int64_t at_epoch_secs);

}  // namespace vesh::common::types
