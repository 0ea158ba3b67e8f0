/*
 * Turns raw bytes into printable text or JSON values, keeping no state between calls. The terminal
 * path walks the input one UTF-8 character at a time, and what it finds at each position decides
 * between copying and escaping. The JSON path instead tests a whole value at once: one malformed
 * byte sends all of that value to base64.
 */
#include "text.h"

#include "vesh/common/quote.h"
#include "vesh/platform/utf8.h"

namespace vesh_spool {
namespace {

using vesh::common::Json;

constexpr char kHex[] = "0123456789abcdef";

std::string hex_escape(std::string_view prefix, unsigned value) {
  std::string out(prefix);
  out += '{';
  // A value below 0x10 gets one digit, so 0x0b gives {b} and 0x1b gives {1b}. Values must stay at
  // or below 0xFF, or the index would pass the end of kHex.
  if (value >= 0x10) out += kHex[value >> 4];
  out += kHex[value & 0xF];
  return out + '}';
}

// The length of the UTF-8 character that starts at `at`, or 0 when the
// bytes there are not one.
std::size_t character_length(std::string_view s, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(s[at]);
  // Leads 0x80 to 0xC1 and those above 0xF4 can't start a well-formed character, so they give 0.
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  return vesh::platform::is_valid_utf8(s.substr(at, len)) ? len : 0;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A nonzero length also proves that text[i + 1] exists when c is 0xC2. That second byte equals
    // the code point, as U+009B is C2 9B.
    const std::size_t len = character_length(text, i);
    if (len == 0) {
      // Only one byte is consumed, so the scan resumes inside a broken sequence: E2 82 41 becomes
      // \x{e2}\x{82}A.
      out += hex_escape("\\x", c);
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      // The escapes of a quoted value in a message, without its quotes.
      const std::string q = vesh::common::quote(text.substr(i, 1));
      out.append(q, 1, q.size() - 2);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // A C1 control: a terminal that reads 8-bit controls takes U+009B
      // for the start of an escape sequence as readily as ESC '['.
      out += hex_escape("\\u", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes yield n + 1 letters, the rest padding: "M" makes group 0x4D0000 and gives
    // "TQ==".
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

void put_bytes(Json& object, const std::string& key, std::string_view bytes) {
  if (vesh::platform::is_valid_utf8(bytes)) {
    object[key] = std::string(bytes);
    return;
  }
  object[key] = nullptr;
  object[key + "_base64"] = base64(bytes);
}

void put_byte_array(Json& object, const std::string& key, const std::vector<std::string>& texts) {
  Json plain = Json::array();
  Json coded = Json::array();
  // Both arrays grow in step to keep indices aligned: "a" and the byte FF give ["a", null] and
  // [null, "/w=="].
  bool any_coded = false;
  for (const std::string& t : texts) {
    const bool utf8 = vesh::platform::is_valid_utf8(t);
    plain.push_back(utf8 ? Json(t) : Json(nullptr));
    coded.push_back(utf8 ? Json(nullptr) : Json(base64(t)));
    any_coded = any_coded || !utf8;
  }
  object[key] = std::move(plain);
  if (any_coded) object[key + "_base64"] = std::move(coded);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    // Without a final line feed this passes text.size(), which ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace vesh_spool
