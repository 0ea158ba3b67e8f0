#include "vesh/hook_idle.h"

#include <optional>
#include <string>

#include "vesh/common/json.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"

namespace vesh::hook_idle {

namespace veshery = common::veshery;
using common::types::InfoJson;
using common::types::PerchState;

namespace {

bool guard_set() {
  platform::EnvValue v = platform::env_get(ECHO_COMMUNE_ENV);
  return v.is_text() && !v.text.empty();
}

}  // namespace

void write_idle_sentinel(std::string_view id) {
  // First, and before any path is formed: with the guard set the hook must
  // not even create the home directory.
  if (guard_set()) return;

  // The path functions would refuse an invalid identifier with a fatal
  // error; the hook does nothing instead.
  common::Result<veshery::AgentId> agent = veshery::AgentId::make(id);
  if (!agent) return;
  veshery::Home home = veshery::Home::resolve();
  home.create_veshery();
  const veshery::Veshery agents = home.veshery();

  // Read without blocking and within a bound: a FIFO or a link to a device
  // at the record's path must not hang the agent that runs the hook.
  std::optional<std::string> text = common::read_record_file(agents.info(*agent));
  if (!text) return;
  common::Result<InfoJson> info = InfoJson::from_json(*text);
  if (!info) return;
  if (info->state != PerchState::live) return;
  if (info->session_id.empty()) return;

  if (!platform::exists(agents.psyche_ready(*agent))) return;

  // Nor may a FIFO at the sentinel's path block the write.
  (void)platform::write_regular_file(agents.idle_sentinel(*agent), "");
}

}  // namespace vesh::hook_idle

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"
#include "test_support/home_fixture.h"

#define TALLY_PREFIX "vesh::hook_idle::tests::"
#define TALLY_SOURCE "src\\vesh\\hook_idle"

namespace vesh::hook_idle::tests {

namespace fs = std::filesystem;

// A scratch home for a check's whole run, with the path of an agent's idle
// sentinel.
struct Fixture : test_support::HomeFixture {
  fs::path sentinel(std::string_view id) {
    return veshery::vesh_dir(std::string(id) + "-psyche") / ".more-done";
  }
};

TALLY_CHECK(no_sentinel_when_info_missing) {
  Fixture f;
  write_idle_sentinel("alpha");
  ASSERT_MSG(!platform::exists(f.sentinel("alpha")),
             "missing info.json must not panic nor create sentinel");
}

TALLY_CHECK(no_sentinel_when_perch_not_live) {
  Fixture f;
  f.write_info("alpha", PerchState::listener, "sess-uuid-1");
  f.write_ready("alpha-psyche");
  write_idle_sentinel("alpha");
  ASSERT_MSG(!platform::exists(f.sentinel("alpha")), "non-Live perch must not produce sentinel");
}

TALLY_CHECK(no_sentinel_when_psyche_ready_absent) {
  Fixture f;
  f.write_info("alpha", PerchState::live, "sess-uuid-1");
  write_idle_sentinel("alpha");
  ASSERT_MSG(!platform::exists(f.sentinel("alpha")), "missing Psyche ready must skip sentinel");
}

TALLY_CHECK(no_sentinel_when_session_id_empty) {
  Fixture f;
  f.write_info("alpha", PerchState::live, "");
  f.write_ready("alpha-psyche");
  write_idle_sentinel("alpha");
  ASSERT_MSG(!platform::exists(f.sentinel("alpha")),
             "empty session_id must skip sentinel (legacy safety)");
}

TALLY_CHECK(no_sentinel_when_vesh_echo_commune_guard_set) {
  Fixture f;
  platform::env_set("VESH_ECHO_COMMUNE", "1");
  f.write_info("alpha", PerchState::live, "sess-uuid-1");
  f.write_ready("alpha-psyche");
  write_idle_sentinel("alpha");
  ASSERT_MSG(!platform::exists(f.sentinel("alpha")), "guard must skip sentinel write (D-04)");
}

TALLY_CHECK(sentinel_created_for_live_with_psyche_ready) {
  Fixture f;
  f.write_info("alpha", PerchState::live, "sess-uuid-1");
  f.write_ready("alpha-psyche");
  write_idle_sentinel("alpha");
  fs::path sentinel = veshery::vesh_dir("alpha-psyche") / ".more-done";
  ASSERT_MSG(platform::exists(sentinel), "sentinel must be created");
  std::uint64_t len = REQUIRE_OK_MSG(platform::file_size(sentinel),
                                     "reading the sentinel's size must succeed");
  ASSERT_EQ_MSG(len, std::uint64_t{0}, "sentinel must be zero bytes per D-02");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(no_sentinel_when_info_missing),
      TALLY_ENTRY(no_sentinel_when_perch_not_live),
      TALLY_ENTRY(no_sentinel_when_psyche_ready_absent),
      TALLY_ENTRY(no_sentinel_when_session_id_empty),
      TALLY_ENTRY(no_sentinel_when_vesh_echo_commune_guard_set),
      TALLY_ENTRY(sentinel_created_for_live_with_psyche_ready),
  };
  return kChecks;
}

}  // namespace vesh::hook_idle::tests
#endif  // VESH_WITH_CHECKS
