// extract_install_path over any parsed JSON document, against the rule read
// through a JSON pointer: the first record of plugins -> "qel@plovet" must be
// in an array, and its "installPath" a string.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/common/handoff.h"
#include "vesh/common/json.h"
#include "fuzz_check.h"

using vesh::common::Json;

namespace {

std::optional<std::string> reference(const Json& m) {
  const Json::json_pointer records("/plugins/qel@plovet");
  const Json::json_pointer install("/plugins/qel@plovet/0/installPath");
  if (!m.is_object() || !m.contains("plugins") || !m["plugins"].is_object()) return std::nullopt;
  if (!m.contains(records) || !m[records].is_array() || !m.contains(install)) return std::nullopt;
  const Json& v = m[install];
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vesh::common::Result<Json> parsed = vesh::common::parse_json(text);
  if (!parsed) return 0;
  FUZZ_CHECK(vesh::common::handoff::extract_install_path(*parsed) == reference(*parsed));
  return 0;
}
