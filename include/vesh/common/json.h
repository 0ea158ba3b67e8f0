// The JSON value type of the library: objects keep their keys in insertion
// order, replace an existing key in place and append a new key last. Also
// the one way the records' files are read from disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesh/common/error.h"

namespace vesh::common {

using Json = nlohmann::ordered_json;

// Parses one JSON document, the whole text: anything but whitespace after the
// value, a NUL byte included, is an error. The error (kInvalidData) carries
// the parser's message. A document nested more than 256 levels deep is
// refused: copying or writing a value recurses per level, and real documents
// are shallow. A number beyond the range of a double is an error.
Result<Json> parse_json(std::string_view text);

// The reader of the records (the agent record, the handoff state): as
// parse_json, and refuses a root object that names one member twice (the
// parser alone would keep the last silently) and a leading byte-order mark.
// Objects nested deeper are not looked at, and a number beyond the range of a
// double reads as an infinity of its sign: the records skip members they do
// not know whatever those hold, and refuse an infinity where they want a
// number. What this gives is for reading only, never to be written back.
Result<Json> parse_json_unique_members(std::string_view text);

// A record's member read as an integer from 0 to 4294967295; nothing for any
// other value. The parser gives non-negative integers the unsigned type;
// only "-0" reaches the signed one with a usable value.
std::optional<std::uint32_t> as_u32(const Json& v);

// A text as a JSON string literal, for debug forms and failure messages that
// show a record's text; bytes that are not UTF-8 show as U+FFFD.
std::string json_quoted(std::string_view text);

// The most bytes a record file may hold. Real records take a few hundred; the
// bound keeps a hostile file (a link to an endless device) from taking all
// memory.
inline constexpr std::uint64_t MAX_RECORD_BYTES = std::uint64_t{1} << 20;

// The text of the record file at `path`: a regular file (links followed) of at
// most MAX_RECORD_BYTES holding UTF-8. Nothing when it is missing, cannot be
// read, is anything but a regular file, is longer or is not UTF-8. Returns at
// once whatever is at the path: a FIFO or a device reads as nothing.
std::optional<std::string> read_record_file(const std::filesystem::path& path);

}  // namespace vesh::common
