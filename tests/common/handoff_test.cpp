// The handoff contract (common::handoff) at its edges: the install path's
// shapes, and the same file told by components and through the disk.
#include <optional>
#include <string>
#include <utility>

#include "vesh/common/handoff.h"
#include "vesh/common/json.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"

// Feeds tables of literal cases to extract_install_path and is_same_file and compares the answers.
// The path checks come in two halves: first names expected not to exist, where just the spelling
// can decide, then real files in a scratch directory, where the disk can. main hands the table of
// checks to the harness.
#define TALLY_PREFIX "common_handoff_test::"
#define TALLY_SOURCE "tests\\common\\handoff_test"

namespace {

namespace fs = std::filesystem;
using vesh::common::handoff::is_same_file;

// Only the first entry of the plugin's array counts: in the second case its lack of installPath
// gives nullopt, though the next entry holds "/b". An empty path is still a value, "", and not
// nullopt.
TALLY_CHECK(install_path_shapes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"plugins": {"qel@plovet": [{"installPath": "C:\\q"}, {"installPath": "/b"}]}})",
       "C:\\q"},
      {R"({"plugins": {"qel@plovet": [{"version": "1"}, {"installPath": "/b"}]}})", std::nullopt},
      {R"({"plugins": {"qel@plovet": [{"installPath": 7}]}})", std::nullopt},
      {R"({"plugins": {"qel@plovet": {"installPath": "/x"}}})", std::nullopt},
      {R"({"plugins": {"qel@plovet": ["/x"]}})", std::nullopt},
      {R"({"plugins": null})", std::nullopt},
      {R"([{"plugins": {}}])", std::nullopt},
      {R"({"plugins": {"qel@plovet": [{"installPath": ""}]}})", ""},
  };
  for (const auto& [text, expected] : cases) {
    vesh::common::Json m = REQUIRE_OK(vesh::common::parse_json(text));
    ASSERT_EQ_MSG(vesh::common::handoff::extract_install_path(m), expected, text);
  }
}

TALLY_CHECK(same_file_by_components_without_touching_the_disk) {
  const std::pair<const char*, const char*> same[] = {
      {"/nonexistent/a", "/nonexistent//a"}, {"/nonexistent/a/", "/nonexistent/a"},
      {"/nonexistent/./a", "/nonexistent/a"}, {"./x/y", "./x/./y"}, {"rel/a", "rel//a/"},
  };
  for (const auto& [a, b] : same) ASSERT_MSG(is_same_file(a, b), a, " ~ ", b);
  // A leading "./" and letter case count as differences, and ".." is not folded by spelling:
  // "/nonexistent/a/.." stays apart from "/nonexistent".
  const std::pair<const char*, const char*> different[] = {
      {"/nonexistent/a", "nonexistent/a"}, {"./nonexistent-x", "nonexistent-x"},
      {"/nonexistent/A", "/nonexistent/a"}, {"/nonexistent/a/..", "/nonexistent"},
  };
  for (const auto& [a, b] : different) ASSERT_MSG(!is_same_file(a, b), a, " !~ ", b);
}

TALLY_CHECK(same_file_through_dotdot_and_a_link) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path f = dir.path() / "x.exe";
  REQUIRE_OK(vesh::platform::write_file(f, ""));
  // The directory must exist for the disk to resolve "sub/..".
  REQUIRE_OK(vesh::platform::create_directories(dir.path() / "sub"));
  ASSERT(is_same_file(f, dir.path() / "sub" / ".." / "x.exe"));
  ASSERT(!is_same_file(f, dir.path() / "sub" / "x.exe"));
#ifndef _WIN32
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, so the next line can
  // fail the check with its own message.
  fs::create_symlink(f, dir.path() / "link.exe", ec);
  REQUIRE_OK_MSG(ec, "creating a link must succeed");
  ASSERT(is_same_file(dir.path() / "link.exe", f));
#endif
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(install_path_shapes),
    TALLY_ENTRY(same_file_by_components_without_touching_the_disk),
    TALLY_ENTRY(same_file_through_dotdot_and_a_link),
};

}  // namespace

int main() { return tally::main_with(kTests); }
