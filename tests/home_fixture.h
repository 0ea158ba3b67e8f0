// A scratch home tree for one check of a test program: holds the shared
// environment lock, saves the variables the library reads, points QEL_HOME
// at a fresh directory and clears the idle hook's guard. Members are undone
// in reverse: the scratch directory goes, the variables come back, the lock
// is released.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/types.h"
#include "common/veshery.h"
#include "platform/platform.h"
#include "tally/tally.h"

namespace test_support {

struct HomeFixture {
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME", "VESH_ECHO_COMMUNE"};
  platform::TempDir scratch = SCRATCH_DIR();
  std::filesystem::path home = scratch.path() / "home";

  HomeFixture() {
    platform::env_set("QEL_HOME", platform::path_to_utf8(home));
    platform::env_remove("VESH_ECHO_COMMUNE");
  }

  std::filesystem::path veshery() const { return home / "veshery"; }
  std::filesystem::path agent(std::string_view id) const { return veshery() / std::string(id); }

  // The agent's info.json holding `text`, its directory created first.
  void write_info_text(std::string_view id, std::string_view text) {
    REQUIRE_OK(platform::create_directories(common::veshery::vesh_dir(id)));
    REQUIRE_OK(platform::write_file(common::veshery::info_path(id), text));
  }
  // A well-formed record in `state` with `session_id`.
  void write_info(std::string_view id, common::types::PerchState state,
                  std::string_view session_id) {
    common::types::InfoJson info;
    info.vesh_id = std::string(id);
    info.started = "1970-01-01T00:00:00+00:00";
    info.mode = "test";
    info.pid = common::types::PidValue::number(1);
    info.session_id = std::string(session_id);
    info.state = state;
    write_info_text(id, REQUIRE_OK(info.to_json()));
  }
  // The agent's ready marker, its directory created first.
  void write_ready(std::string_view id) {
    std::filesystem::path ready = common::veshery::ready_path(id);
    REQUIRE_OK(platform::create_directories(ready.parent_path()));
    REQUIRE_OK(platform::write_file(ready, ""));
  }
};

}  // namespace test_support
