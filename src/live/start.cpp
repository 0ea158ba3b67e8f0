#include "vesh/live/start.h"

#include <string>

#include "vesh/platform/platform.h"

namespace vesh::live::start {

void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view dest_name) {
  if (!platform::exists(source)) return;
  platform::IoResult<std::uint64_t> size = platform::file_size(source);
  if (!size || *size == 0) return;
  const std::filesystem::path dest = dest_dir / platform::path_from_utf8(dest_name);
  // Onto the log itself (by its own name or any other, a link included) the
  // copy below would be renamed over the log and the log then emptied.
  if (platform::same_file(source, dest)) return;
  // A failure to create shows up as a failed copy below.
  const std::error_code dirs_synced = platform::create_directories_durable(dest_dir).synced;
  // The copy goes to a file of this call's own beside the destination and is
  // renamed over it only once whole and on disk: the destination holds its
  // old content or the whole copy, never a part. A failed attempt removes
  // its file; one a dead process left behind goes at the next relocation to
  // the same name.
  const std::string prefix = std::string(dest_name) + ".tmp.";
  (void)platform::remove_leftovers(dest_dir, {prefix});
  std::filesystem::path tmp = dest_dir / platform::path_from_utf8(prefix + platform::unique_name_part());
  if (platform::copy_file_replace(source, tmp) || platform::sync_file(tmp) ||
      platform::rename_replace(tmp, dest)) {
    (void)platform::remove_file(tmp);
    return;
  }
  // The copy, and every name leading to it, must be on disk before the source
  // is emptied: a power loss could otherwise keep the emptied source and lose
  // the copy, or the directory holding it.
  if (platform::sync_directory(dest_dir)) return;
  if (dirs_synced) return;
  (void)platform::truncate_file(source);
}

}  // namespace vesh::live::start

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include <string>

#include "tally/tally.h"

#define TALLY_PREFIX "live::start::tests::"
#define TALLY_SOURCE "src\\live\\start"

namespace vesh::live::start::tests {

namespace fs = std::filesystem;

// The system's temporary directory joined with "vesh_test_relocate_" and a
// suffix, emptied and created anew; removed again, errors ignored, when the
// check ends.
class RelocateDir {
 public:
  explicit RelocateDir(std::string_view suffix, tally::SourceLoc where)
      : path_(platform::temp_dir() / (std::string("vesh_test_relocate_") += suffix)) {
    (void)platform::remove_tree(path_);
    tally::detail::require_ok(platform::create_directories(path_),
                              "creating the scratch directory must succeed", where);
  }
  ~RelocateDir() { (void)platform::remove_tree(path_); }
  RelocateDir(const RelocateDir&) = delete;
  RelocateDir& operator=(const RelocateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A source that names nothing on any platform: no file system in use allows a
// single name of more than 255 units, and a fixed path such as one in "/tmp"
// could exist, or mean a different place on Windows.
fs::path impossible_source() {
  return platform::temp_dir() / (std::string("vesh_test_no_such_file_ever_") + std::string(256, 'x') + ".log");
}

TALLY_CHECK(test_relocate_log_file) {
  RelocateDir src("src", TALLY_HERE);
  RelocateDir dst("dst", TALLY_HERE);
  const fs::path source = src.path() / "agent.log";
  REQUIRE_OK_MSG(platform::write_file(source, "test log content\nline two\n"),
                 "writing agent.log must succeed");
  relocate_log_file(source, dst.path(), "agent.log");
  const fs::path dest = dst.path() / "agent.log";
  ASSERT_MSG(platform::exists(dest), "destination file should exist");
  ASSERT_EQ(REQUIRE_OK_MSG(platform::read_file(dest), "reading the destination must succeed"),
            "test log content\nline two\n");
  ASSERT_MSG(platform::exists(source), "source file should still exist");
  ASSERT_EQ(REQUIRE_OK_MSG(platform::read_file(source), "reading the source must succeed"), "");
}

TALLY_CHECK(test_relocate_log_file_missing_source) {
  RelocateDir dst("dst_missing", TALLY_HERE);
  relocate_log_file(impossible_source(), dst.path(), "missing.log");
  ASSERT_MSG(!platform::exists(dst.path() / "missing.log"),
             "destination should not be created for missing source");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(test_relocate_log_file),
      TALLY_ENTRY(test_relocate_log_file_missing_source),
  };
  return kChecks;
}

}  // namespace vesh::live::start::tests
#endif  // VESH_WITH_CHECKS
