// Text quoted for people to read: in debug forms and in error messages that
// show a value. Keeps no state.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` between double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\0", "\u{1b}"); every other byte as it stands.
std::string quote(std::string_view text);

}  // namespace common
