#include "vesh/common/handoff.h"

#include <vector>

#include "vesh/platform/platform.h"

namespace vesh::common::handoff {
namespace {

// A path as its components: repeated and trailing separators fold away, and
// so does every "." but a leading one. Components keep their bytes.
struct Components {
  // Keeps "/a" apart from "a", whose parts are equal.
  bool rooted = false;
  std::vector<std::string> parts;
  bool operator==(const Components&) const = default;
};

// Splits by text alone: "/a//./b/" gives rooted with "a", "b", while "./a" keeps its dot and gives
// ".", "a". A ".." stays as a component, since dropping it together with its parent could name
// another file where the parent is a symbolic link.
Components split(const std::filesystem::path& p) {
  std::string text = platform::path_to_utf8(p);
  Components out;
  out.rooted = !text.empty() && platform::is_path_separator(text.front());
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && platform::is_path_separator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !platform::is_path_separator(text[i])) ++i;
    // Only separators were left; without this stop "a/" would gain an empty last part and differ
    // from "a".
    if (i == start) break;
    std::string part = text.substr(start, i - start);
    // Start is 0 only for a first component with no separator before it, so "././a" keeps one dot
    // and drops the second.
    bool leading = !out.rooted && out.parts.empty() && start == 0;
    if (part == "." && !leading) continue;
    out.parts.push_back(std::move(part));
  }
  return out;
}

}  // namespace

// Each level's type is tested before it is used, so a manifest of the wrong shape gives nothing
// instead of throwing. Only the first record counts: if it lacks a string "installPath", later
// records are not tried. An empty string is returned as it is.
std::optional<std::string> extract_install_path(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto records = plugins->find("qel@plovet");
  // The emptiness test must come before front(), which is undefined on an empty array.
  if (records == plugins->end() || !records->is_array() || records->empty()) {
    return std::nullopt;
  }
  const Json& first = records->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equal texts settle it without the file system, so a path that does not exist still equals
  // itself.
  if (split(a) == split(b)) return true;
  auto ca = platform::canonical(a);
  auto cb = platform::canonical(b);
  // A path that cannot be resolved counts as different, even when both fail.
  if (!ca || !cb) return false;
  return split(*ca) == split(*cb);
}

}  // namespace vesh::common::handoff

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::handoff::tests::"
#define TALLY_SOURCE "src\\common\\handoff"

namespace vesh::common::handoff::tests {

namespace fs = std::filesystem;

Json manifest(std::string_view text) {
  return REQUIRE_OK_MSG(parse_json(text), "manifest must parse");
}

TALLY_CHECK(empty_array_returns_none) {
  Json m = manifest(R"({"version": 2, "plugins": {"qel@plovet": []}})");
  ASSERT_EQ(extract_install_path(m), std::optional<std::string>());
}

TALLY_CHECK(env_var_constants_are_stable) {
  ASSERT_EQ(TRAMPOLINE_GUARD_ENV, "QEL_TRAMPOLINE_GUARD");
  ASSERT_EQ(WRAPPER_HANDOFF_ENV, "QEL_WRAPPER_HANDOFF");
}

TALLY_CHECK(extract_from_valid_manifest) {
  Json m = manifest(R"({
    "version": 2,
    "plugins": {"qel@plovet": [{"installPath": "/path/to/qel", "version": "1.8.5"}]}
  })");
  ASSERT_EQ(extract_install_path(m), std::optional<std::string>("/path/to/qel"));
}

TALLY_CHECK(handoff_child_env_constant_stable) {
  ASSERT_EQ(HANDOFF_CHILD_ENV, "VESH_HANDOFF_CHILD");
}

TALLY_CHECK(is_same_file_literal_equality) {
  fs::path p = "/some/path/vesh.exe";
  ASSERT_MSG(is_same_file(p, p), "assertion failed: is_same_file(&p, &p)");
}

TALLY_CHECK(is_same_file_nonexistent_returns_false) {
  fs::path a = "/nonexistent/a/vesh.exe";
  fs::path b = "/nonexistent/b/vesh.exe";
  ASSERT_MSG(!is_same_file(a, b), "assertion failed: !is_same_file(&a, &b)");
}

// The inner "." folds away in split, so the component comparison already answers both assertions.
TALLY_CHECK(is_same_file_same_canonical_via_tempfile) {
  platform::TempDir dir = SCRATCH_DIR();
  fs::path f = dir.path() / "x.exe";
  REQUIRE_OK_MSG(platform::write_file(f, ""), "creating x.exe must succeed");
  ASSERT_MSG(is_same_file(f, f), "assertion failed: is_same_file(&f, &f)");
  fs::path subdir_form = dir.path() / "." / "x.exe";
  ASSERT_MSG(is_same_file(f, subdir_form), "assertion failed: is_same_file(&f, &subdir_form)");
}

TALLY_CHECK(malformed_structure_returns_none) {
  Json m = manifest(R"({"plugins": "not an object"})");
  ASSERT_EQ(extract_install_path(m), std::optional<std::string>());
}

TALLY_CHECK(missing_install_path_field_returns_none) {
  Json m = manifest(R"({"version": 2, "plugins": {"qel@plovet": [{"version": "1.8.5"}]}})");
  ASSERT_EQ(extract_install_path(m), std::optional<std::string>());
}

// Another plugin's install path must not serve as a fallback.
TALLY_CHECK(missing_plugin_returns_none) {
  Json m = manifest(R"({"version": 2, "plugins": {"other@mp": [{"installPath": "/x"}]}})");
  ASSERT_EQ(extract_install_path(m), std::optional<std::string>());
}

TALLY_CHECK(under_wrapper_env_constant_stable) {
  ASSERT_EQ(UNDER_WRAPPER_ENV, "VESH_UNDER_WRAPPER");
}

// A check runs from this table only if it is listed here. The array is static because the returned
// span merely points at it.
std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(empty_array_returns_none),
      TALLY_ENTRY(env_var_constants_are_stable),
      TALLY_ENTRY(extract_from_valid_manifest),
      TALLY_ENTRY(handoff_child_env_constant_stable),
      TALLY_ENTRY(is_same_file_literal_equality),
      TALLY_ENTRY(is_same_file_nonexistent_returns_false),
      TALLY_ENTRY(is_same_file_same_canonical_via_tempfile),
      TALLY_ENTRY(malformed_structure_returns_none),
      TALLY_ENTRY(missing_install_path_field_returns_none),
      TALLY_ENTRY(missing_plugin_returns_none),
      TALLY_ENTRY(under_wrapper_env_constant_stable),
  };
  return kChecks;
}

}  // namespace vesh::common::handoff::tests
#endif  // VESH_WITH_CHECKS
