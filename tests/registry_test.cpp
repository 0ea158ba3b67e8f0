// The registry of the check runner: exactly the published names in order,
// each entry's source position pointing at its check's name, and every
// check standing in the source of the module it is named after.
#include <algorithm>
#include <string>
#include <vector>

#include "vesh/platform/platform.h"
#include "registry.h"
#include "tally/tally.h"
#include "support/lines.h"

// Compares every entry of vesh::registry() with evidence kept apart from it: the text file of
// names, the sources on disk and the module table. Files are found under VESH_SOURCE_DIR, so a run
// needs the repository tree as well as the binary. Names read module::tests::check, and the checks
// below cut them at those separators.
#define TALLY_PREFIX "registry_test::"
#define TALLY_SOURCE "tests\\registry_test"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
  std::string text = REQUIRE_OK_MSG(vesh::platform::read_file(p), "reading a source must succeed");
  return test_support::lines_of(text);
}

// "src\\common\\spool" -> <repository>/src/common/spool.cpp
fs::path source_of(std::string_view registry_path) {
  std::string rel(registry_path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // The extension is appended as text, so a registry path must carry none.
  return fs::path(VESH_SOURCE_DIR) / (rel + ".cpp");
}

TALLY_CHECK(names_are_the_published_list_in_order) {
  std::vector<std::string> expected =
      lines_of(fs::path(VESH_SOURCE_DIR) / "tests" / "expected" / "registry-names.txt");
  std::vector<std::string> actual;
  for (const tally::TestEntry* e : vesh::registry()) actual.emplace_back(e->desc.name);
  // Vector equality is order-sensitive: moving a check in the registry fails here just as renaming
  // it does.
  ASSERT_EQ(actual, expected);
  ASSERT_EQ(vesh::kRegisteredChecks, expected.size());
}

TALLY_CHECK(entries_are_plain_unit_checks) {
  for (const tally::TestEntry* e : vesh::registry()) {
    const tally::TestDesc& d = e->desc;
    ASSERT_MSG(!d.ignore && !d.ignore_message && d.should_fail == tally::ShouldFail::kNo &&
                   !d.compile_fail && !d.no_run && d.test_type == tally::TestType::kUnitTest,
               d.name, " must be a plain unit check");
  }
}

TALLY_CHECK(positions_point_at_the_check_names) {
  for (const tally::TestEntry* e : vesh::registry()) {
    const tally::TestDesc& d = e->desc;
    std::string_view name = d.name;
    // The last "::" is the cut, so "a::tests::b" gives "b"; a name without a separator is not
    // expected.
    std::string_view short_name = name.substr(name.rfind("::") + 2);
    std::vector<std::string> lines = lines_of(source_of(d.source_file));
    ASSERT_EQ_MSG(d.start_line, d.end_line, name);
    // The end column is exclusive: a five-letter name starting at column 13 ends at column 18.
    ASSERT_EQ_MSG(d.end_col - d.start_col, short_name.size(), name);
    // Must come before the indexing, because lines count from 1 and a start_line of 0 would wrap
    // around.
    ASSERT_MSG(d.start_line >= 1 && d.start_line <= lines.size(), name, ": line out of range");
    const std::string& line = lines[d.start_line - 1];
    ASSERT_EQ_MSG(std::string_view(line).substr(d.start_col - 1, short_name.size()), short_name,
                  name);
  }
}

TALLY_CHECK(sources_follow_the_module_paths) {
  for (const tally::TestEntry* e : vesh::registry()) {
    std::string_view name = e->desc.name;
    std::string module(name.substr(0, name.find("::tests::")));
    std::string path = "src";
    // For "live::wrapper" the first round appends "\live" and moves to 6, the second finds no
    // separator, appends "\wrapper" and ends the loop.
    for (std::size_t at = 0; at != std::string::npos;) {
      std::size_t next = module.find("::", at);
      path += '\\';
      path += module.substr(at, next == std::string::npos ? next : next - at);
      at = next == std::string::npos ? next : next + 2;
    }
    // This module's source is the mod file inside its own directory.
    if (module == "live::wrapper") path += "\\mod";
    ASSERT_EQ_MSG(e->desc.source_file, path, name);
  }
}

TALLY_CHECK(modules_register_their_listed_counts) {
  std::size_t listed = 0;
  for (const vesh::RegisteredModule& m : vesh::kRegisteredModules) {
    std::string prefix = std::string(m.name) + "::tests::";
    std::size_t found = 0;
    for (const tally::TestEntry* e : vesh::registry()) {
      std::string_view name = e->desc.name;
      // The second condition leaves out deeper names: "a::tests::c::b" does not count for module
      // a.
      if (name.substr(0, prefix.size()) == prefix &&
          name.find("::", prefix.size()) == std::string_view::npos) {
        ++found;
      }
    }
    ASSERT_EQ_MSG(found, m.checks, m.name);
    listed += m.checks;
  }
  // An entry belonging to no listed module passes the loop unseen; the total exposes it.
  ASSERT_EQ(listed, vesh::registry().size());
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(entries_are_plain_unit_checks),
    TALLY_ENTRY(modules_register_their_listed_counts),
    TALLY_ENTRY(names_are_the_published_list_in_order),
    TALLY_ENTRY(positions_point_at_the_check_names),
    TALLY_ENTRY(sources_follow_the_module_paths),
};

}  // namespace

int main() { return tally::main_with(kTests); }
