// Bytes from the spools as vesh-spool shows them: escaped for a terminal in
// text output, and losslessly in JSON whether or not they are UTF-8. Keeps
// no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/json.h"

namespace vesh_spool {

// `text` with every byte that could drive a terminal written as printable
// escapes: "\n", "\r", "\t" and "\0", "\u{1b}" for the other C0 controls, DEL
// and the C1 controls (U+0080 to U+009F), and "\x{ff}" for a byte that is not
// part of a well-formed UTF-8 character. Everything else, backslashes
// included, as it stands; escaping twice changes nothing more.
std::string escaped(std::string_view text);

// `bytes` in base64 (RFC 4648, the standard alphabet, padded with '=').
std::string base64(std::string_view bytes);

// Sets member `key` of `object` to `bytes`: as a string when they are UTF-8;
// otherwise `key` is null and `key` + "_base64" holds them in base64.
void put_bytes(vesh::common::Json& object, const std::string& key, std::string_view bytes);

// Sets member `key` to an array of `texts` by the same rule, element by
// element: where one is not UTF-8 its element is null, and `key` + "_base64"
// (only then present, as long as `key`) holds its base64 at the same index
// and null at the others.
void put_byte_array(vesh::common::Json& object, const std::string& key,
                    const std::vector<std::string>& texts);

// The lines of `text` split at '\n' (a last line without one kept; a line
// feed at the very end adds no empty line).
std::vector<std::string> split_lines(std::string_view text);

}  // namespace vesh_spool
