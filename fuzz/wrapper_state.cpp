// The handoff state reader: whatever it accepts writes back in the fixed
// layout and reads back equal; whatever the records' JSON reader refuses, it
// refuses too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesh/common/json.h"
#include "vesh/common/wrapper_state.h"
#include "fuzz_check.h"

namespace ws = vesh::common::wrapper_state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<ws::WrapperHandoffState> state = ws::parse(text);
  if (!vesh::common::parse_json_unique_members(text).has_value()) FUZZ_CHECK(!state.has_value());
  if (!state) return 0;

  vesh::common::Result<std::string> written = ws::to_json(*state);
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(ws::parse(*written) == state);
  std::string_view w = *written;
  FUZZ_CHECK(w.starts_with("{\n  \"session_uuid\": \""));
  std::string tail = ",\n  \"last_fresh_launch_epoch\": " +
                     std::to_string(state->last_fresh_launch_epoch) + "\n}";
  FUZZ_CHECK(w.ends_with(tail));
  std::string gen = ",\n  \"gen\": " + std::to_string(state->gen) + tail;
  FUZZ_CHECK(w.ends_with(gen));
  return 0;
}
