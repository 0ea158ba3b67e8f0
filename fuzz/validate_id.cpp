// validate_id against the rule written out: 1 to 64 bytes, each an ASCII
// letter or digit, "-" or "_"; a refusal carries the text refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vesh/common/id_validate.h"
#include "fuzz_check.h"

namespace {

bool reference(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view id(reinterpret_cast<const char*>(data), size);
  auto r = vesh::common::id_validate::validate_id(id);
  FUZZ_CHECK(r.has_value() == reference(id));
  if (!r) FUZZ_CHECK(r.error().id == id);
  return 0;
}
