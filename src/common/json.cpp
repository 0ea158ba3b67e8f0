#include "common/json.h"

#include <set>
#include <string>

namespace common {

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return platform::unexpected(Error::invalid_data(e.what()));
  }
}

Result<Json> parse_json_unique_members(std::string_view text) {
  // The parser reports each member name as it meets it; names at depth 1 are
  // those of the root object, since keys occur only inside objects.
  std::set<std::string, std::less<>> seen;
  std::string repeated;
  bool duplicate = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
      const std::string& name = parsed.get_ref<const std::string&>();
      if (!seen.insert(name).second) {
        duplicate = true;
        repeated = name;
      }
    }
    return true;
  };
  // The parser would skip a leading byte-order mark, which is not JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return platform::unexpected(Error::invalid_data("byte-order mark before the JSON text"));
  }
  try {
    Json value = Json::parse(text, callback);
    if (duplicate) {
      return platform::unexpected(
          Error::invalid_data(std::string("member \"") + repeated + "\" given twice"));
    }
    return value;
  } catch (const Json::exception& e) {
    return platform::unexpected(Error::invalid_data(e.what()));
  }
}

}  // namespace common
