#include "common/json.h"

#include <set>
#include <string>

namespace common {
namespace {

// Reading is iterative, but copying, comparing and writing a value recurse
// once per level: a hostile document nested a few thousand levels deep would
// overflow the stack there, so the reader refuses it up front.
constexpr int kMaxDepth = 256;

struct TooDeep {};

bool opens_too_deep(int depth, Json::parse_event_t event) {
  return (event == Json::parse_event_t::object_start ||
          event == Json::parse_event_t::array_start) &&
         depth >= kMaxDepth;
}

Error too_deep() {
  return Error::invalid_data("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  auto callback = [](int depth, Json::parse_event_t event, Json&) {
    if (opens_too_deep(depth, event)) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text, callback);
  } catch (const TooDeep&) {
    return platform::unexpected(too_deep());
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
    if (opens_too_deep(depth, event)) throw TooDeep{};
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
  } catch (const TooDeep&) {
    return platform::unexpected(too_deep());
  } catch (const Json::exception& e) {
    return platform::unexpected(Error::invalid_data(e.what()));
  }
}

}  // namespace common
