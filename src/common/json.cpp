#include "vesh/common/json.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "vesh/platform/platform.h"
#include "vesh/platform/utf8.h"

namespace vesh::common {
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

// The parser takes a NUL byte for the end of the text and ignores whatever
// follows it. No JSON text holds one (a string must escape it), so a NUL
// anywhere is trailing garbage or worse.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error nul_byte() { return Error::invalid_data("NUL byte in the JSON text"); }

// ---- Numbers beyond the range of a double ----
//
// The parser stops at such a number wherever it stands. The records must skip
// it in a member they do not know, so the reader finds these numbers itself,
// hands the parser a "0" in their place and puts an infinity back where the
// parser delivers that "0". Numbers are counted in document order, which is
// the order in which the parser reports them.

struct Infinite {
  std::size_t ordinal;  // among all numbers of the document
  bool negative;
};

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The decimal order of magnitude of the JSON number `token`: positive when
// its magnitude is at least 1. Saturates rather than overflows.
long long magnitude(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  long long exponent = 0;
  if (std::size_t e = token.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view digits = token.substr(e + 1);
    bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
    token = token.substr(0, e);
  }
  std::size_t dot = token.find('.');
  std::string_view whole = token.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : token.substr(dot + 1);
  if (std::size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos) {
    return static_cast<long long>(whole.size() - lead) + exponent;
  }
  std::size_t lead = fraction.find_first_not_of('0');
  if (lead == std::string_view::npos) return std::numeric_limits<long long>::min();  // zero
  return exponent - static_cast<long long>(lead);
}

// Whether the JSON number `token` is too large for a double. A number too
// small for one is no concern: the parser reads it as zero or a subnormal.
bool beyond_double(std::string_view token) {
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)end;
  return ec == std::errc::result_out_of_range && magnitude(token) > 0;
}

// `text` with every number beyond the range of a double replaced by "0", and
// those numbers in `infinite`. Strings are skipped whole, escapes included.
std::string patch_out_infinities(std::string_view text, std::vector<Infinite>& infinite) {
  std::string out;
  out.reserve(text.size());
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    std::size_t end = i + 1;
    if (c == '"') {
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      while (end < text.size() && number_char(text[end])) ++end;
      std::string_view token = text.substr(i, end - i);
      if (beyond_double(token)) {
        infinite.push_back({numbers, c == '-'});
        out += '0';
        ++numbers;
        i = end;
        continue;
      }
      ++numbers;
    }
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// One pass of the records' reader over `text`; the numbers named in
// `infinite` become infinities. `overflow` tells that the parser stopped at a
// number beyond the range of a double.
Result<Json> parse_members(std::string_view text, const std::vector<Infinite>& infinite,
                           bool& overflow) {
  // The parser reports each member name as it meets it; names at depth 1 are
  // those of the root object, since keys occur only inside objects.
  std::set<std::string, std::less<>> seen;
  std::string repeated;
  bool duplicate = false;
  std::size_t numbers = 0, next = 0;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (opens_too_deep(depth, event)) throw TooDeep{};
    if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
      const std::string& name = parsed.get_ref<const std::string&>();
      if (!seen.insert(name).second) {
        duplicate = true;
        repeated = name;
      }
    }
    if (event == Json::parse_event_t::value && parsed.is_number()) {
      if (next < infinite.size() && infinite[next].ordinal == numbers) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        parsed = infinite[next++].negative ? -kInf : kInf;
      }
      ++numbers;
    }
    return true;
  };
  overflow = false;
  try {
    Json value = Json::parse(text, callback);
    if (duplicate) {
      return platform::unexpected(
          Error::invalid_data(std::string("member \"") + repeated + "\" given twice"));
    }
    return value;
  } catch (const TooDeep&) {
    return platform::unexpected(too_deep());
  } catch (const Json::out_of_range& e) {
    overflow = e.id == 406;  // "number overflow"
    return platform::unexpected(Error::invalid_data(e.what()));
  } catch (const Json::exception& e) {
    return platform::unexpected(Error::invalid_data(e.what()));
  }
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (holds_nul(text)) return platform::unexpected(nul_byte());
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
  // The parser would skip a leading byte-order mark, which is not JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return platform::unexpected(Error::invalid_data("byte-order mark before the JSON text"));
  }
  if (holds_nul(text)) return platform::unexpected(nul_byte());
  bool overflow = false;
  Result<Json> parsed = parse_members(text, {}, overflow);
  if (parsed || !overflow) return parsed;
  // Rare: only a hostile or broken file holds such a number, so the common
  // case parses once and scans nothing.
  std::vector<Infinite> infinite;
  std::string patched = patch_out_infinities(text, infinite);
  return parse_members(patched, infinite, overflow);
}

std::optional<std::uint32_t> as_u32(const Json& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.type() == Json::value_t::number_unsigned) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (v.type() == Json::value_t::number_integer) {
    std::int64_t n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::string json_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> read_record_file(const std::filesystem::path& path) {
  platform::IoResult<std::string> text = platform::read_regular_file(path, MAX_RECORD_BYTES);
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

}  // namespace vesh::common
