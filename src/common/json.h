// The JSON value type of the library: objects keep their keys in insertion
// order, replace an existing key in place and append a new key last.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common {

using Json = nlohmann::ordered_json;

// Parses one JSON document; the error carries the parser's message.
Result<Json> parse_json(std::string_view text);

}  // namespace common
