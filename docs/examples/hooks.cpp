// The hook and command helpers: the idle hook's sentinel, the session-start
// drift of the settings document, the poll command's argument list, resume's
// worker-perch test, the handoff contract and the multiplexer client.
#include <fstream>

#include "example.h"
#include "vesh/common/handoff.h"
#include "vesh/common/json.h"
#include "vesh/common/tessel.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "vesh/hook_idle.h"
#include "vesh/plugin_session_start.h"
#include "vesh/poll.h"
#include "vesh/resume.h"

namespace fs = std::filesystem;
namespace veshery = vesh::common::veshery;
using example::expect;
using vesh::common::types::InfoJson;
using vesh::common::types::PerchState;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path()));
  vesh::platform::env_remove(vesh::hook_idle::ECHO_COMMUNE_ENV);

  // The idle hook writes ".more-done" into the psyche companion's directory
  // when the agent's record says live with a session and the psyche is ready.
  fs::create_directories(veshery::vesh_dir("t"));
  fs::create_directories(veshery::vesh_dir("t-psyche"));
  InfoJson info = InfoJson::create("t", "live", 1, "session-1", PerchState::live, std::nullopt);
  std::ofstream(veshery::info_path("t")) << *info.to_json();
  const fs::path sentinel = veshery::vesh_dir("t-psyche") / vesh::hook_idle::SENTINEL_NAME;

  vesh::hook_idle::write_idle_sentinel("t");
  expect(!fs::exists(sentinel), "no ready marker, no sentinel");
  std::ofstream(veshery::ready_path("t-psyche")).flush();
  vesh::hook_idle::write_idle_sentinel("t");
  expect(fs::exists(sentinel) && fs::file_size(sentinel) == 0, "the zero-byte sentinel");
  fs::remove(sentinel);
  vesh::platform::env_set(vesh::hook_idle::ECHO_COMMUNE_ENV, "1");
  vesh::hook_idle::write_idle_sentinel("t");
  expect(!fs::exists(sentinel), "VESH_ECHO_COMMUNE set: the hook does nothing");
  vesh::platform::env_remove(vesh::hook_idle::ECHO_COMMUNE_ENV);
  vesh::hook_idle::write_idle_sentinel("../t");  // refused quietly, no throw

  // Session start: the settings document's "env" kept in step.
  vesh::common::Json settings =
      *vesh::common::parse_json(R"({"model":"x","env":{"VESH":"old","OTHER":"1"}})");
  std::optional<vesh::common::Json> update =
      vesh::plugin_session_start::compute_settings_update(settings, "/bin/vesh", "1");
  expect(update && update->dump() == R"({"model":"x","env":{"VESH":"/bin/vesh","LIVE":"1"}})",
         "a drifted env becomes exactly VESH then LIVE, in place");
  expect(!vesh::plugin_session_start::compute_settings_update(*update, "/bin/vesh", "1"),
         "nothing when in step");
  expect(vesh::plugin_session_start::parse_vesh("export VESH=\"/a\"\nexport VESH=\"/b\"\r\n") == "/b",
         "the last VESH export");

  // The poll command and resume.
  expect(vesh::poll::rewrite_poll_argv("t", true, false) ==
             std::vector<std::string>{"poll", "t", "listen", "--live"},
         "poll argv");
  vesh::platform::env_set(vesh::common::handoff::HANDOFF_CHILD_ENV, "");
  expect(vesh::poll::is_handoff_child(), "set, even empty, counts");
  vesh::platform::env_remove(vesh::common::handoff::HANDOFF_CHILD_ENV);
  expect(vesh::resume::is_worker_perch("alpha-w12") && !vesh::resume::is_worker_perch("-w1"),
         "worker perches");

  // The handoff contract: the install path in a plugins manifest.
  vesh::common::Json manifest = *vesh::common::parse_json(
      R"({"version":2,"plugins":{"qel@plovet":[{"installPath":"/opt/qel","version":"1.8.5"}]}})");
  expect(vesh::common::handoff::extract_install_path(manifest) == "/opt/qel", "install path");
  expect(vesh::common::handoff::is_same_file(scratch.path() / "." / "x", scratch.path() / "x"),
         "same file by components");

  // The multiplexer: found only in the home tree's bin directory.
  vesh::common::Result<vesh::common::tessel::TesselClient> client =
      vesh::common::tessel::TesselClient::create();
  expect(!client && client.error().kind == vesh::common::ErrorKind::kNotFound,
         "tessel.exe missing");
  std::ofstream(veshery::bin_dir() / "tessel.exe").flush();
  expect(vesh::common::tessel::TesselClient::create().has_value(), "present: a client");
  expect(vesh::common::tessel::frame_message("alice", "hi") ==
             "--- [INCOMING] message from alice ---\nhi",
         "the frame");
  std::cout << "hook helpers as described\n";
  return 0;
}
