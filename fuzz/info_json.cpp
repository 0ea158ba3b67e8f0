// The agent record reader: whatever it accepts writes back compactly and reads
// back equal; whatever the records' JSON reader refuses, it refuses too; the
// member names of a record it reads are never repeated at the top level.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/json.h"
#include "vesh/common/types.h"
#include "fuzz_check.h"

using vesh::common::types::InfoJson;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vesh::common::Result<InfoJson> info = InfoJson::from_json(text);
  if (!vesh::common::parse_json_unique_members(text).has_value()) FUZZ_CHECK(!info.has_value());
  if (!info) return 0;

  vesh::common::Result<std::string> written = info->to_json();
  FUZZ_CHECK(written.has_value());  // texts read from JSON are UTF-8
  vesh::common::Result<InfoJson> again = InfoJson::from_json(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *info);
  FUZZ_CHECK(again->to_json().value() == *written);

  std::string state =
      std::string("\"state\":\"") + std::string(vesh::common::types::json_name(info->state)) + "\"";
  FUZZ_CHECK(written->find(state) != std::string::npos);

  // Members in declaration order, absent optionals left out, never null.
  vesh::common::Json j = vesh::common::parse_json(*written).value();
  std::vector<std::string> keys, expected{"vesh_id", "started", "mode", "pid", "session_id",
                                          "state"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    keys.push_back(it.key());
    FUZZ_CHECK(!it->is_null());
  }
  if (info->parent_pid) expected.push_back("parent_pid");
  if (info->parent_id) expected.push_back("parent_id");
  if (info->agent_id) expected.push_back("agent_id");
  FUZZ_CHECK(keys == expected);
  return 0;
}
