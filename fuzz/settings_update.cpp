// compute_settings_update over any parsed JSON document, with wanted values
// taken from the input: the input is never changed; an update keeps every
// other root key in place and order, puts "env" where it was (else last) as
// exactly {"VESH", "LIVE"}, and is itself in step; no update means the root
// is not an object or "env" already holds both wanted strings.
//
// Input: the wanted VESH value, a line feed, the wanted LIVE value, a line
// feed, then the JSON document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/json.h"
#include "fuzz_check.h"
#include "vesh/plugin_session_start.h"

using vesh::common::Json;

namespace {

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool in_step(const Json& doc, const std::string& vesh, const std::string& live) {
  auto env = doc.find("env");
  if (env == doc.end() || !env->is_object()) return false;
  auto v = env->find("VESH");
  auto l = env->find("LIVE");
  return v != env->end() && v->is_string() && v->get<std::string>() == vesh &&
         l != env->end() && l->is_string() && l->get<std::string>() == live;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t a = input.find('\n');
  if (a == std::string_view::npos) return 0;
  std::size_t b = input.find('\n', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string vesh(input.substr(0, a));
  std::string live(input.substr(a + 1, b - a - 1));
  vesh::common::Result<Json> parsed = vesh::common::parse_json(input.substr(b + 1));
  if (!parsed) return 0;
  const Json current = *parsed;

  std::optional<Json> r = vesh::plugin_session_start::compute_settings_update(*parsed, vesh, live);
  FUZZ_CHECK(*parsed == current);
  if (!r) {
    FUZZ_CHECK(!current.is_object() || in_step(current, vesh, live));
    return 0;
  }
  FUZZ_CHECK(current.is_object() && !in_step(current, vesh, live));
  FUZZ_CHECK(r->is_object());
  FUZZ_CHECK(in_step(*r, vesh, live));
  const Json& env = r->at("env");
  FUZZ_CHECK(keys_of(env) == (std::vector<std::string>{"VESH", "LIVE"}));

  std::vector<std::string> before = keys_of(current), after = keys_of(*r);
  if (current.contains("env")) {
    FUZZ_CHECK(after == before);
  } else {
    before.push_back("env");
    FUZZ_CHECK(after == before);
  }
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (it.key() != "env") FUZZ_CHECK(r->at(it.key()) == it.value());
  }
  FUZZ_CHECK(!vesh::plugin_session_start::compute_settings_update(*r, vesh, live));
  return 0;
}
