// The home tree (common::veshery) at its edges: what the agent paths create,
// the identifiers they refuse, the psyche identifiers they take, and the
// default home from the environment.
#include <string>

#include "vesh/common/error.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_veshery_test::"
#define TALLY_SOURCE "tests\\common\\veshery_test"

namespace {

namespace fs = std::filesystem;

// Lock and saved variables for a check that changes the environment.
struct EnvFixture {
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE", "XDG_DATA_HOME",
                        "VESH_HANDOFF_CHILD"};
};

std::string text(const fs::path& p) { return vesh::platform::path_to_utf8(p); }

TALLY_CHECK(agent_paths_create_home_and_veshery_but_not_the_agent_dir) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  fs::path home = s.path() / "home";
  vesh::platform::env_set("QEL_HOME", text(home));
  ASSERT_EQ(vesh::common::veshery::vesh_dir("alpha"), home / "veshery" / "alpha");
  ASSERT(vesh::platform::is_directory(home / "veshery"));
  ASSERT(!vesh::platform::exists(home / "veshery" / "alpha"));
  ASSERT_EQ(vesh::common::veshery::info_path("alpha"), home / "veshery" / "alpha" / "info.json");
  ASSERT_EQ(vesh::common::veshery::ready_path("alpha-psyche"),
            home / "veshery" / "alpha-psyche" / "ready");
}

TALLY_CHECK(agent_paths_refuse_identifiers_that_leave_the_veshery) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  vesh::platform::env_set("QEL_HOME", text(s.path()));
  for (const char* id : {"..", "../escape", "a/b", "", "a.b"}) {
    bool refused = false;
    try {
      (void)vesh::common::veshery::info_path(id);
    } catch (const vesh::common::FatalError& e) {
      refused = e.cause().find(id) != std::string::npos;
    }
    ASSERT_MSG(refused, "info_path must refuse ", tally::quote(id), " naming it");
  }
}

// The psyche identifier of every agent, up to 71 bytes, is a path the home
// tree composes; nothing longer, and no other text past 64 bytes.
TALLY_CHECK(agent_paths_take_the_psyche_identifier_of_every_agent) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  vesh::platform::env_set("QEL_HOME", text(s.path()));
  const fs::path veshery = s.path() / "veshery";
  for (std::size_t length : {1u, 57u, 58u, 64u}) {
    std::string psyche = std::string(length, 'a') + "-psyche";
    ASSERT_EQ_MSG(vesh::common::veshery::vesh_dir(psyche), veshery / psyche, length, "-byte agent");
    ASSERT_EQ_MSG(vesh::common::veshery::ready_path(psyche), veshery / psyche / "ready", length,
                  "-byte agent");
    ASSERT_EQ_MSG(vesh::common::veshery::info_path(psyche), veshery / psyche / "info.json", length,
                  "-byte agent");
  }
  const std::string refused[] = {
      std::string(65, 'a') + "-psyche",         // the agent's own identifier is too long
      std::string(64, 'a') + "-psyche-psyche",  // a psyche of a psyche of 64 bytes
      std::string(65, 'a'),
      std::string(64, 'a') + "-psychf",
      "a.b-psyche",
      "../x-psyche",
      "-psyche-psyche/x",
  };
  for (const std::string& id : refused) {
    std::string cause;
    try {
      (void)vesh::common::veshery::vesh_dir(id);
    } catch (const vesh::common::FatalError& e) {
      cause = e.cause();
    }
    ASSERT_MSG(cause.find(id) != std::string::npos, "vesh_dir must refuse ", tally::quote(id));
  }
}

TALLY_CHECK(empty_localappdata_falls_back_to_userprofile) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  vesh::platform::env_remove("QEL_HOME");
  vesh::platform::env_set("LOCALAPPDATA", "");
  vesh::platform::env_set("USERPROFILE", text(s.path()));
  ASSERT_EQ(vesh::common::veshery::platform_default(), s.path() / "AppData" / "Local" / "qel");
}

TALLY_CHECK(file_at_home_path_is_returned_unchanged) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  fs::path file = s.path() / "home-is-a-file";
  REQUIRE_OK(vesh::platform::write_file(file, "x"));
  vesh::platform::env_set("QEL_HOME", text(file));
  ASSERT_EQ(vesh::common::veshery::qel_home(), file);
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(file)), std::string("x"));
}

#ifndef _WIN32
TALLY_CHECK(posix_default_uses_xdg_data_home_then_home) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  for (const char* name : {"QEL_HOME", "LOCALAPPDATA", "USERPROFILE"})
    vesh::platform::env_remove(name);
  vesh::platform::env_set("XDG_DATA_HOME", text(s.path() / "data"));
  vesh::platform::env_set("HOME", text(s.path() / "h"));
  ASSERT_EQ(vesh::common::veshery::platform_default(), s.path() / "data" / "qel");
  vesh::platform::env_set("XDG_DATA_HOME", "");
  ASSERT_EQ(vesh::common::veshery::platform_default(), s.path() / "h" / ".local" / "share" / "qel");
  vesh::platform::env_remove("HOME");
  bool stopped = false;
  try {
    (void)vesh::common::veshery::platform_default();
  } catch (const vesh::common::FatalError& e) {
    stopped = e.message() == "LOCALAPPDATA or USERPROFILE must be set on Windows";
  }
  ASSERT_MSG(stopped, "no usable variable must stop with the fixed message");
}
#endif

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(agent_paths_create_home_and_veshery_but_not_the_agent_dir),
    TALLY_ENTRY(agent_paths_refuse_identifiers_that_leave_the_veshery),
    TALLY_ENTRY(agent_paths_take_the_psyche_identifier_of_every_agent),
    TALLY_ENTRY(empty_localappdata_falls_back_to_userprofile),
    TALLY_ENTRY(file_at_home_path_is_returned_unchanged),
#ifndef _WIN32
    TALLY_ENTRY(posix_default_uses_xdg_data_home_then_home),
#endif
};

}  // namespace

int main() { return tally::main_with(kTests); }
