/*
 * Works out whether a JSON settings document needs a new env object for a given VESH and LIVE
 * pair, and extracts the VESH value from text made of shell export lines. The two functions share
 * no state and do no I/O: they read what they are passed and return owned results, so loading and
 * saving are left to the caller. An empty optional means "nothing to write" from the first and "no
 * usable line" from the second. The checks at the end are compiled only with VESH_WITH_CHECKS.
 */
#include "vesh/plugin_session_start.h"

namespace vesh::plugin_session_start {

using common::Json;

namespace {

// A missing key and a value of another type both count as "not equal". The is_string test has to
// come before get_ref, which throws on a type mismatch; the reference avoids copying the string
// just to compare it.
bool is_string_equal(const Json& object, const char* key, std::string_view wanted) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() &&
         it->get_ref<const std::string&>() == wanted;
}

}  // namespace

// Gives the whole document to store, or nothing when the root is not an object or when both values
// already match exactly. Current is never modified.
std::optional<Json> compute_settings_update(const Json& current, std::string_view vesh,
                                            std::string_view live) {
  if (!current.is_object()) return std::nullopt;
  auto env = current.find("env");
  // The type test guards the two lookups. One differing value is enough to fall through: {"VESH":
  // "X"} with no LIVE still yields an update for "X", "X live".
  if (env != current.end() && env->is_object() && is_string_equal(*env, "VESH", vesh) &&
      is_string_equal(*env, "LIVE", live)) {
    return std::nullopt;
  }
  Json updated = current;
  // Built from an empty object, so a missing env, a non-object such as "oops" and a stale pair all
  // take the same path.
  Json fresh = Json::object();
  fresh["VESH"] = std::string(vesh);
  fresh["LIVE"] = std::string(live);
  // An existing key is replaced where it stands; a new one goes last.
  updated["env"] = std::move(fresh);
  return updated;
}

// The last well-formed line wins, as it would if a shell ran the text. The value is everything up
// to the next quote, with no unescaping, so export VESH="" gives an empty string rather than
// nullopt.
std::optional<std::string> parse_vesh(std::string_view text) {
  constexpr std::string_view kPrefix = "export VESH=\"";
  std::optional<std::string> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Advance before any continue below, or a skipped line would be read again forever. Without a
    // newline the rest of the text was the last line, and the empty view ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The prefix includes the equals sign and opening quote, so export VESH_SESSION_ID="abc" does
    // not match, nor does an indented line.
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    std::size_t quote = rest.find('"');
    // An unterminated value is passed over and leaves an earlier match in place.
    if (quote == std::string_view::npos) continue;
    found = std::string(rest.substr(0, quote));
  }
  return found;
}

}  // namespace vesh::plugin_session_start

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include <vector>

#include "tally/tally.h"

#define TALLY_PREFIX "vesh::plugin_session_start::tests::"
#define TALLY_SOURCE "src\\vesh\\plugin_session_start"

namespace vesh::plugin_session_start::tests {

Json document(std::string_view text) {
  return REQUIRE_OK_MSG(common::parse_json(text), "the check's document must parse");
}

// Keys come out in iteration order, so comparing the vectors checks their order as well as their
// presence.
std::vector<std::string> root_keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The text at env[key], or nothing when it is missing or not a string.
std::optional<std::string> env_text(const Json& j, const char* key) {
  auto env = j.find("env");
  if (env == j.end() || !env->is_object()) return std::nullopt;
  auto it = env->find(key);
  if (it == env->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

using Text = std::optional<std::string>;
using Keys = std::vector<std::string>;

TALLY_CHECK(drift_returns_updated_value_preserving_sibling_order) {
  Json current = document(
      R"({"permissions": {"allow": ["A", "B"]}, "env": {"VESH": "OLD", "LIVE": "OLD live"}})");
  Json updated = REQUIRE_SOME(compute_settings_update(current, "NEW", "NEW live"),
                              "a drifted document must give an update");
  ASSERT(updated.is_object());
  ASSERT_EQ(root_keys(updated), (Keys{"permissions", "env"}));
  ASSERT_EQ(env_text(updated, "VESH"), Text("NEW"));
  ASSERT_EQ(env_text(updated, "LIVE"), Text("NEW live"));
}

TALLY_CHECK(match_returns_none) {
  Json current = document(R"({"env": {"VESH": "X", "LIVE": "X live"}})");
  ASSERT_MSG(!compute_settings_update(current, "X", "X live").has_value(),
             "assertion failed: compute_settings_update(&current, \"X\", \"X live\").is_none()");
}

TALLY_CHECK(missing_env_object_is_created_preserving_siblings) {
  Json current = document(R"({"permissions": {"allow": ["A"]}})");
  Json updated = REQUIRE_SOME(compute_settings_update(current, "X", "X live"),
                              "a document without env must give an update");
  ASSERT_EQ(root_keys(updated), (Keys{"permissions", "env"}));
  ASSERT_EQ(env_text(updated, "VESH"), Text("X"));
  ASSERT_EQ(env_text(updated, "LIVE"), Text("X live"));
}

// Here env exists but is a string, so the is_object test must stop the key lookups and the update
// must put an object in its place.
TALLY_CHECK(non_object_env_is_replaced) {
  Json current = document(R"({"env": "oops"})");
  Json updated = REQUIRE_SOME(compute_settings_update(current, "X", "X live"),
                              "a non-object env must give an update");
  ASSERT(updated.is_object());
  auto env = updated.find("env");
  ASSERT(env != updated.end());
  ASSERT_EQ(env_text(updated, "VESH"), Text("X"));
  ASSERT_EQ(env_text(updated, "LIVE"), Text("X live"));
  ASSERT_MSG(env->is_object(), "assertion failed: env.is_object()");
}

TALLY_CHECK(non_object_root_returns_none) {
  Json arr = document("[1, 2, 3]");
  ASSERT_MSG(!compute_settings_update(arr, "X", "X live").has_value(),
             "assertion failed: compute_settings_update(&arr, \"X\", \"X live\").is_none()");
  Json s = document(R"("string")");
  ASSERT_MSG(!compute_settings_update(s, "X", "X live").has_value(),
             "assertion failed: compute_settings_update(&s, \"X\", \"X live\").is_none()");
}

// The LIVE line between the two exports must be skipped, and the second VESH must overwrite the
// first.
TALLY_CHECK(parse_vesh_returns_last_export_line) {
  std::string_view text =
      "export VESH=\"/old/path/vesh.exe\"\n"
      "export LIVE=\"/old/path/vesh.exe live\"\n"
      "export VESH=\"/new/path/vesh.exe\"\n";
  ASSERT_EQ(parse_vesh(text), Text("/new/path/vesh.exe"));
}

TALLY_CHECK(parse_vesh_returns_none_when_absent) {
  ASSERT_EQ(parse_vesh("export VESH_SESSION_ID=\"abc\"\n"), Text());
}

TALLY_CHECK(partial_drift_returns_some) {
  Json current = document(R"({"env": {"VESH": "X"}})");
  Json updated = REQUIRE_SOME(compute_settings_update(current, "X", "X live"),
                              "a missing LIVE must give an update");
  ASSERT_EQ(env_text(updated, "VESH"), Text("X"));
  ASSERT_EQ(env_text(updated, "LIVE"), Text("X live"));
}

// A check has to be listed in this table to be among those returned. The array is static, so the
// span stays valid after the call.
std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(drift_returns_updated_value_preserving_sibling_order),
      TALLY_ENTRY(match_returns_none),
      TALLY_ENTRY(missing_env_object_is_created_preserving_siblings),
      TALLY_ENTRY(non_object_env_is_replaced),
      TALLY_ENTRY(non_object_root_returns_none),
      TALLY_ENTRY(parse_vesh_returns_last_export_line),
      TALLY_ENTRY(parse_vesh_returns_none_when_absent),
      TALLY_ENTRY(partial_drift_returns_some),
  };
  return kChecks;
}

}  // namespace vesh::plugin_session_start::tests
#endif  // VESH_WITH_CHECKS
