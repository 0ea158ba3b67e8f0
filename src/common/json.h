// The JSON value type of the library: objects keep their keys in insertion
// order, replace an existing key in place and append a new key last.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common {

using Json = nlohmann::ordered_json;

// Parses one JSON document; the error (kInvalidData) carries the parser's
// message. A document nested more than 256 levels deep is refused: copying or
// writing a value recurses per level, and real documents are shallow.
Result<Json> parse_json(std::string_view text);

// As parse_json, and refuses a root object that names one member twice (the
// parser alone would keep the last silently) and a leading byte-order mark.
// Objects nested deeper are not looked at: the records read this way skip
// members they do not know, whatever those hold.
Result<Json> parse_json_unique_members(std::string_view text);

}  // namespace common
