// The session-start side of the plugin keeps the "VESH" and "LIVE" entries of
// a settings document's "env" object in step with wanted values. Two pure
// functions: one tells whether the document has drifted and gives the
// corrected copy, the other reads the last VESH export of an environment
// script. Neither touches a file, fails or keeps anything between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesh/common/json.h"

namespace vesh::plugin_session_start {

// Nothing when `current` is not an object, or when its "env" is an object
// whose "VESH" and "LIVE" are strings equal byte for byte to `vesh` and
// `live` (other env keys play no part). Otherwise a deep copy of `current`
// whose "env" is a new object of exactly "VESH" then "LIVE": in place of the
// old "env" when there was one, of any type, else appended as the last key.
std::optional<common::Json> compute_settings_update(const common::Json& current,
                                                    std::string_view vesh, std::string_view live);

// The value of the last line that begins exactly with `export VESH="` and has
// a closing quote after it: the text between the two quotes (possibly empty).
// Lines end at a line feed, a carriage return before it belonging to the
// ending. Nothing when no line qualifies.
std::optional<std::string> parse_vesh(std::string_view text);

}  // namespace vesh::plugin_session_start
