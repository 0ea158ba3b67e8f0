// The harness's environment variables, read afresh for each run.
#include "settings.h"
#include "vesh/platform/thread.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace tally::detail {
namespace {

// "NAME should be <what>, but it is "value"", the message of a variable of
// ours that holds what it must not.
std::string bad_variable(const char* name, const vesh::platform::EnvValue& v, const char* what) {
  // The value is quoted only when it is text; otherwise a fixed phrase takes its place, so the
  // message can be built for whatever the variable holds.
  return std::string("environment variable ") + name + " should be " + what + ", but it is " +
         (v.is_text() ? quote(v.text) : std::string("not valid text"));
}

// A whole decimal number above 0, as the variables of counts and sizes hold.
std::optional<std::uint64_t> positive_integer(const vesh::platform::EnvValue& v) {
  // Text that `decimal` refuses and a value that is not text both end up as an empty optional.
  // Comparing that with 0 is false, so it falls through to the last return and comes out empty, as
  // a parsed 0 does.
  std::optional<std::uint64_t> n = v.is_text() ? decimal(v.text) : std::nullopt;
  if (n == 0u) return std::nullopt;
  return n;
}

// The switches that an empty value leaves off as well.
bool text_switch_on(const char* name) {
  // Only the exact text "0" counts as off here: "00" and "false" turn the switch on.
  std::optional<std::string> v = vesh::platform::env_text(name);
  return v && !v->empty() && *v != "0";
}

}  // namespace

vesh::platform::Expected<std::uint64_t, std::string> read_decimal(std::string_view text) {
  if (text.empty()) return vesh::platform::unexpected(std::string("the value is empty"));
  // Quotes the text as it was given, a leading "+" included, since `digits` is cut separately
  // below.
  auto refuse = [text](const char* what) {
    std::string message = "`";
    message.append(text).append("` ").append(what);
    return vesh::platform::unexpected(std::move(message));
  };
  std::string_view digits = text;
  // A lone "+" keeps its sign and so fails the digit check. "+7" becomes "7", while "++7" becomes
  // "+7" and is refused.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  // Comes before the conversion so that a long run of digits with a stray letter at its end is
  // called not a number rather than too large. It also refuses spaces and "-".
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse("is not a whole decimal number");
  }
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, n);
  // The largest value taken is 18446744073709551615; one more gives this error.
  if (ec == std::errc::result_out_of_range) return refuse("is too large");
  if (ec != std::errc() || stop != end) return refuse("is not a whole decimal number");
  return n;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  auto n = read_decimal(text);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<double> read_seconds(std::string_view text) {
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Digits are required on both sides of a dot, which refuses ".5" and "2.", and also the forms
  // that from_chars would read by itself, such as "1e3", "inf" and "-1".
  if (!digits(whole) || (dot != std::string_view::npos && !digits(fraction))) return std::nullopt;
  double secs = 0;
  auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // "0" and "0.0" pass the digit check and are refused here, as is a number out of a double's
  // range.
  if (ec != std::errc() || stop != text.data() + text.size() || !(secs > 0)) return std::nullopt;
  return secs;
}

std::optional<TimeLimit> parse_time_limit(std::string_view text) {
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Splits at the first comma only: "1,2,3" leaves "2,3" for the second number, which is refused.
  // "500,500" is accepted, as equal limits are allowed.
  std::optional<std::uint64_t> warn = decimal(text.substr(0, comma));
  std::optional<std::uint64_t> critical = decimal(text.substr(comma + 1));
  if (!warn || !critical || *warn > *critical) return std::nullopt;
  return TimeLimit{*warn, *critical};
}

bool switch_on(const char* name) {
  vesh::platform::EnvValue v = vesh::platform::env_get(name);
  // Unlike `text_switch_on`, an empty value or one that is not text turns this switch on.
  return v.present() && !(v.is_text() && v.text == "0");
}

bool experimental_mode_enabled() { return text_switch_on(kExperimentalVar); }

bool backtrace_enabled() { return text_switch_on(kBacktraceVar); }

vesh::platform::Expected<std::size_t, std::string> thread_count(const Options& o) {
  // The option wins before the variable is read, so a bad value there goes unreported.
  if (o.test_threads) return *o.test_threads;
  vesh::platform::EnvValue v = vesh::platform::env_get(kThreadsVar);
  if (!v.present()) return static_cast<std::size_t>(vesh::platform::processor_count());
  std::optional<std::uint64_t> n = positive_integer(v);
  if (!n) return vesh::platform::unexpected(bad_variable(kThreadsVar, v, "a positive integer"));
  return static_cast<std::size_t>(*n);
}

vesh::platform::Expected<std::size_t, std::string> stack_size() {
  vesh::platform::EnvValue v = vesh::platform::env_get(kStackSizeVar);
  // 0 can only mean unset, since `positive_integer` refuses a variable set to 0.
  if (!v.present()) return std::size_t{0};
  std::optional<std::uint64_t> n = positive_integer(v);
  if (!n) {
    return vesh::platform::unexpected(bad_variable(kStackSizeVar, v, "a positive number of bytes"));
  }
  return static_cast<std::size_t>(*n);
}

vesh::platform::Expected<TimeLimits, std::string> time_limits() {
  TimeLimits limits;
  const std::pair<const char*, TimeLimit*> vars[] = {
      {kUnitTimeVar, &limits.unit},
      {kIntegrationTimeVar, &limits.integration},
      {kDocTimeVar, &limits.doc},
  };
  // Writes through pointers into `limits`, so an unset variable keeps the default from TimeLimits.
  // The first bad value in table order ends the whole read.
  for (const auto& [name, limit] : vars) {
    vesh::platform::EnvValue v = vesh::platform::env_get(name);
    if (!v.present()) continue;
    std::optional<TimeLimit> parsed = v.is_text() ? parse_time_limit(v.text) : std::nullopt;
    if (!parsed) {
      return vesh::platform::unexpected(bad_variable(
          name, v, "WARN_TIME,CRITICAL_TIME in milliseconds with WARN_TIME <= CRITICAL_TIME"));
    }
    *limit = *parsed;
  }
  return limits;
}

vesh::platform::Expected<std::uint64_t, std::string> pick_seed(const Options& o) {
  if (o.shuffle_seed) return *o.shuffle_seed;
  vesh::platform::EnvValue v = vesh::platform::env_get(kShuffleSeedVar);
  if (v.present()) {
    // Uses `decimal` and not `positive_integer`, because 0 is a valid seed.
    if (std::optional<std::uint64_t> seed = v.is_text() ? decimal(v.text) : std::nullopt) {
      return *seed;
    }
    return vesh::platform::unexpected(bad_variable(kShuffleSeedVar, v, "a number"));
  }
  // The seconds are cast before multiplying so that the product is unsigned, where overflow wraps
  // instead of being undefined. The monotonic nanoseconds let runs begun within the same second
  // get different seeds.
  return static_cast<std::uint64_t>(vesh::platform::wall_now().secs) * 1'000'000'007ull ^
         static_cast<std::uint64_t>(vesh::platform::monotonic_now_ns());
}

}  // namespace tally::detail
