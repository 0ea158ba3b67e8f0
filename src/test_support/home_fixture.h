// Scratch home trees for checks: the one copy the module checks and the test
// programs share. Test builds only (the check runner's library variant and the
// programs under tests/); nothing here is installed.
//
// ScratchHome points the home tree at a directory the check owns; HomeFixture
// makes that directory too. Both hold the shared environment lock for their
// whole life, so checks that move the home never overlap, and put back what
// they changed when they go.
#pragma once

#ifndef VESH_WITH_CHECKS
#error "test_support/ is for test builds only"
#endif

#include <filesystem>
#include <string>
#include <string_view>

#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"

namespace test_support {

// Holds the shared environment lock, saves QEL_HOME and VESH_ECHO_COMMUNE,
// points QEL_HOME at `home` and clears the idle hook's guard. When it goes
// the variables come back, then the lock is released.
class ScratchHome {
 public:
  explicit ScratchHome(const std::filesystem::path& home) {
    vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(home));
    vesh::platform::env_remove("VESH_ECHO_COMMUNE");
  }

 private:
  tally::EnvLock::Held held_ = tally::shared_env_lock().lock();
  tally::EnvGuard guard_{"QEL_HOME", "VESH_ECHO_COMMUNE"};
};

// A fresh scratch directory with the home tree at "home" inside it (not yet
// created: the library creates it on first need). Undone in reverse: the
// variables come back and the lock is released, then the directory goes.
struct HomeFixture {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  std::filesystem::path home = scratch.path() / "home";
  ScratchHome env{home};

  std::filesystem::path veshery() const { return home / "veshery"; }
  std::filesystem::path agent(std::string_view id) const { return veshery() / std::string(id); }

  // The agent's info.json holding `text`, its directory created first.
  void write_info_text(std::string_view id, std::string_view text) {
    REQUIRE_OK_MSG(vesh::platform::create_directories(vesh::common::veshery::vesh_dir(id)),
                   "creating the agent directory must succeed");
    REQUIRE_OK_MSG(vesh::platform::write_file(vesh::common::veshery::info_path(id), text),
                   "writing info.json must succeed");
  }
  // A well-formed record in `state` with `session_id`.
  void write_info(std::string_view id, vesh::common::types::PerchState state,
                  std::string_view session_id) {
    write_info_text(id, REQUIRE_OK_MSG(record(id, state, session_id).to_json(),
                                       "writing info.json as JSON must succeed"));
  }
  // The agent's ready marker, its directory created first.
  void write_ready(std::string_view id) {
    std::filesystem::path ready = vesh::common::veshery::ready_path(id);
    REQUIRE_OK_MSG(vesh::platform::create_directories(ready.parent_path()),
                   "creating the ready marker's directory must succeed");
    REQUIRE_OK_MSG(vesh::platform::write_file(ready, ""), "writing the ready marker must succeed");
  }

  // The record write_info writes.
  static vesh::common::types::InfoJson record(std::string_view id,
                                              vesh::common::types::PerchState state,
                                              std::string_view session_id) {
    vesh::common::types::InfoJson info;
    info.vesh_id = std::string(id);
    info.started = "1970-01-01T00:00:00+00:00";
    info.mode = "test";
    info.pid = vesh::common::types::PidValue::number(1);
    info.session_id = std::string(session_id);
    info.state = state;
    return info;
  }
};

}  // namespace test_support
