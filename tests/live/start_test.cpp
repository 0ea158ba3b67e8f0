// Log relocation (live::start) over an existing file, into a missing tree,
// onto the source itself, when there is nothing to move and when the copy
// fails.
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "vesh/live/start.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"
#include "support/lines.h"

// Runs live::start::relocate_log_file against real files, in a scratch directory made for each
// check. The outcome is judged purely by what is on disk afterwards: the content of destination
// and source, and which directories exist. On success the text is at the destination and the
// source is still there but empty; on failure the source keeps its text. main hands the kTests
// table to tally, which runs the checks.
#define TALLY_PREFIX "live_start_test::"
#define TALLY_SOURCE "tests\\live\\start_test"

namespace {

namespace fs = std::filesystem;

void create(const fs::path& p, std::string_view content = "") {
  REQUIRE_OK_MSG(vesh::platform::write_file(p, content), "writing the file must succeed");
}

TALLY_CHECK(relocate_over_existing_destination) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path source = dir.path() / "agent.log";
  const fs::path dest_dir = dir.path() / "dest";
  REQUIRE_OK_MSG(vesh::platform::create_directories(dest_dir), "creating dest must succeed");
  create(dest_dir / "agent.log", "an older and much longer log that must not leave a tail\n");
  create(source, "new\n");
  vesh::live::start::relocate_log_file(source, dest_dir, "agent.log");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(dest_dir / "agent.log")), "new\n");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(source)), "");
}

TALLY_CHECK(relocate_into_missing_directory_tree) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path source = dir.path() / "agent.log";
  const fs::path dest_dir = dir.path() / "a" / "b" / "c";
  create(source, "line\n");
  vesh::live::start::relocate_log_file(source, dest_dir, "moved.log");
  ASSERT_MSG(vesh::platform::is_directory(dest_dir), "the destination tree must be created");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(dest_dir / "moved.log")), "line\n");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(source)), "");
}

TALLY_CHECK(relocate_with_nothing_to_move_creates_nothing) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path empty = dir.path() / "empty.log";
  create(empty);
  const fs::path sources[] = {dir.path() / "absent.log", dir.path() / "no-dir" / "absent.log", empty};
  for (const fs::path& source : sources) {
    const fs::path dest_dir = dir.path() / "dest" / "tree";
    vesh::live::start::relocate_log_file(source, dest_dir, "agent.log");
    ASSERT_MSG(!vesh::platform::exists(dir.path() / "dest"), "no directory may be created for ",
               tally::debug(source));
  }
  ASSERT_MSG(vesh::platform::exists(empty), "an empty source stays");
}

TALLY_CHECK(relocate_failed_copy_keeps_source) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  const fs::path source = dir.path() / "agent.log";
  create(source, "keep me\n");
  // A regular file where the destination directory should be: neither the
  // directory nor the copy can be made.
  const fs::path blocker = dir.path() / "blocker";
  create(blocker, "x");
  vesh::live::start::relocate_log_file(source, blocker / "sub", "agent.log");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(source)), "keep me\n");
  // The destination name taken by a directory: the copy fails as well.
  REQUIRE_OK(vesh::platform::create_directories(dir.path() / "dest" / "agent.log"));
  vesh::live::start::relocate_log_file(source, dir.path() / "dest", "agent.log");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(source)), "keep me\n");
}

// A destination that is the source file itself, however it is spelt or
// reached (the same name, through "." components, a hard link, a symbolic
// link either way): nothing is copied and nothing emptied. A copy through a
// temporary would rename over the log and then empty it.
TALLY_CHECK(relocate_onto_the_source_itself_changes_nothing) {
  const std::string log = "the only copy of this log\n";
  struct Case {
    const char* what;
    const char* source;    // relative to the scratch directory
    const char* dest_dir;  // likewise
    const char* name;
    bool symlinks;         // needs the symbolic links
  };
  const Case cases[] = {
      {"the same name", "run/agent.log", "run", "agent.log", false},
      {"through ./.", "run/agent.log", "run/./.", "agent.log", false},
      {"through ../run", "run/agent.log", "run/../run", "agent.log", false},
      {"a hard link of the source", "run/agent.log", "run", "hard.log", false},
      {"a symbolic link to the source", "run/agent.log", "run", "soft.log", true},
      {"a source that is a symbolic link to it", "run/soft.log", "run", "agent.log", true},
      {"a symbolic link to its directory", "run/agent.log", "run-link", "agent.log", true},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir dir = SCRATCH_DIR();
    const fs::path run = dir.path() / "run", real = run / "agent.log";
    REQUIRE_OK(vesh::platform::create_directories(run));
    create(real, log);
    std::error_code ec;
    fs::create_hard_link(real, run / "hard.log", ec);
    ASSERT_MSG(!ec, "making the hard link: ", ec.message());
    fs::create_symlink("agent.log", run / "soft.log", ec);
    if (!ec) fs::create_directory_symlink("run", dir.path() / "run-link", ec);
    const bool symlinks = !ec;
#ifdef _WIN32
    // Symbolic links take a privilege on Windows, and the mingw-w64 build's
    // library makes none.
    if (!symlinks && c.symlinks) continue;
#else
    ASSERT_MSG(symlinks, "making the symbolic links: ", ec.message());
#endif
    const std::set<std::string> before = test_support::names(run);
    vesh::live::start::relocate_log_file(dir.path() / c.source, dir.path() / c.dest_dir, c.name);
    ASSERT_EQ_MSG(REQUIRE_OK(vesh::platform::read_file(real)), log, c.what);
    ASSERT_EQ_MSG(test_support::names(run), before, c.what, ": nothing may be added or removed");
    if (symlinks) ASSERT_MSG(fs::is_symlink(run / "soft.log"), c.what, ": the link stays a link");
    ASSERT_MSG(fs::equivalent(real, run / "hard.log", ec), c.what, ": the hard link stays one");
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(relocate_failed_copy_keeps_source),
    TALLY_ENTRY(relocate_into_missing_directory_tree),
    TALLY_ENTRY(relocate_onto_the_source_itself_changes_nothing),
    TALLY_ENTRY(relocate_over_existing_destination),
    TALLY_ENTRY(relocate_with_nothing_to_move_creates_nothing),
};

}  // namespace

int main() { return tally::main_with(kTests); }
