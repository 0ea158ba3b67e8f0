// Text quoted for people to read, in debug forms and in messages that show a
// value: the one routine the library and the harness share, kept here since
// both stand on this layer and neither on the other. Keeps no state.
#pragma once

#include <string>
#include <string_view>

namespace vesh::platform {

// `text` between double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\0", "\u{1b}"); every other byte as it stands.
inline std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace vesh::platform
