// The text of an agent record for the test programs that read one: the
// record's own tests, its reader's and the idle hook's.
#pragma once

#include <string>
#include <string_view>

namespace test_helpers {

// A full record of the six required members; `tail` adds members after them.
inline std::string info_text(std::string_view pid, std::string_view state,
                             std::string_view tail = "") {
  std::string out = R"({"vesh_id":"alpha","started":"s","mode":"m","pid":)";
  out += pid;
  out += R"(,"session_id":"sid","state":)";
  out += state;
  out += tail;
  out += "}";
  return out;
}

}  // namespace test_helpers
