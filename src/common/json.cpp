#include "common/json.h"

namespace common {

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return platform::unexpected(Error{ErrorKind::kIo, e.what(), 0, {}});
  }
}

}  // namespace common
