// The idle hook (vesh::hook_idle) at its edges: the guard, the sentinel's place
// and contents, records it cannot use, other perches, bad and long
// identifiers, and a psyche directory without its ready marker.
#include <string>
#include <string_view>

#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"
#include "vesh/hook_idle.h"
#include "common/info_text.h"

// Each check builds its own HomeFixture, puts in place what its case needs, calls
// write_idle_sentinel and judges the hook by what then stands on disk. The sentinel is the file
// .more-done in the directory named after the agent plus "-psyche". It takes a usable record with
// the state live and an entry named ready in that directory; the checks on records, perches and
// the marker spoil one of these and keep the other.
#define TALLY_PREFIX "vesh_hook_idle_test::"
#define TALLY_SOURCE "tests\\vesh\\hook_idle_test"

namespace {

namespace fs = std::filesystem;
using test_helpers::info_text;
using test_support::HomeFixture;
using vesh::common::types::PerchState;

// No record or marker is laid down first: either would create the home, whose absence could then
// no longer show that the hook left the disk alone.
TALLY_CHECK(idle_guard_set_touches_no_path) {
  HomeFixture f;
  vesh::platform::env_set("VESH_ECHO_COMMUNE", "1");
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(!vesh::platform::exists(f.home), "with the guard set not even the home is created");
}

// Record and marker are both in place, so a missing sentinel would mean that the empty value was
// taken for a guard.
TALLY_CHECK(idle_empty_guard_counts_as_not_set) {
  HomeFixture f;
  vesh::platform::env_set("VESH_ECHO_COMMUNE", "");
  f.write_info("alpha", PerchState::live, "s");
  f.write_ready("alpha-psyche");
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(vesh::platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "an empty guard must not skip the sentinel");
}

TALLY_CHECK(idle_sentinel_goes_under_psyche_and_truncates) {
  HomeFixture f;
  f.write_info("alpha", PerchState::live, "s");
  f.write_ready("alpha-psyche");
  fs::path sentinel = f.veshery() / "alpha-psyche" / ".more-done";
  // These 14 bytes let the size tell the outcomes apart: 0 means truncated, 14 means left as it
  // was.
  REQUIRE_OK(vesh::platform::write_file(sentinel, "leftover bytes"));
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_EQ_MSG(REQUIRE_OK(vesh::platform::file_size(sentinel)), std::uint64_t{0},
                "an existing sentinel is truncated");
  ASSERT_MSG(!vesh::platform::exists(f.veshery() / "alpha" / ".more-done"),
             "the sentinel never goes under the agent itself");
}

TALLY_CHECK(idle_ready_directory_counts_as_marker) {
  HomeFixture f;
  f.write_info("alpha", PerchState::live, "s");
  // This makes alpha-psyche along with ready, so write_ready is not needed.
  REQUIRE_OK(vesh::platform::create_directories(f.veshery() / "alpha-psyche" / "ready"));
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(vesh::platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "a directory named ready counts as the marker");
}

TALLY_CHECK(idle_unusable_records_write_nothing) {
  // After text that is not JSON and no text at all, each record breaks one rule: "Live" differs
  // from "live" by case, session_id is missing, pid is negative, state occurs twice (the same
  // value does not excuse it), and started holds the byte 0xFF, which UTF-8 never contains. The
  // last is no raw string, because \xff must work as an escape there.
  const std::string_view records[] = {
      "not json",
      "",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":1,"session_id":"s","state":"Live"})",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":1,"state":"live"})",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":-1,"session_id":"s","state":"live"})",
      R"({"vesh_id":"alpha","started":"s","mode":"m","pid":1,"session_id":"s","state":"live","state":"live"})",
      "{\"vesh_id\":\"alpha\",\"started\":\"\xff\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"s\",\"state\":\"live\"}",
  };
  for (std::string_view text : records) {
    // A new home for each record, so that no case can pass or fail by another's files.
    HomeFixture f;
    f.write_info_text("alpha", text);
    f.write_ready("alpha-psyche");
    vesh::hook_idle::write_idle_sentinel("alpha");
    ASSERT_MSG(!vesh::platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
               "no sentinel for the record ", text);
  }
}

TALLY_CHECK(idle_every_other_perch_writes_nothing) {
  // The list is written out by hand: a perch added to PerchState is not covered until it is named
  // here.
  for (PerchState state : {PerchState::listener, PerchState::capsule, PerchState::psyche,
                           PerchState::spine, PerchState::touch, PerchState::working}) {
    HomeFixture f;
    f.write_info("alpha", state, "s");
    f.write_ready("alpha-psyche");
    vesh::hook_idle::write_idle_sentinel("alpha");
    ASSERT_MSG(!vesh::platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
               "no sentinel for perch ", tally::debug(state));
  }
}

TALLY_CHECK(idle_invalid_identifiers_do_nothing) {
  // The last two are both 65 bytes long (58 + 7 for "-psyche"), one more than the longest agent
  // that idle_long_agents_get_their_sentinel expects to work.
  const std::string ids[] = {"", "../alpha", "alpha/beta", "al pha", std::string(65, 'a'),
                             std::string(58, 'a') + "-psyche"};
  for (const std::string& id : ids) {
    HomeFixture f;
    vesh::hook_idle::write_idle_sentinel(id);  // must neither throw nor write
    ASSERT_MSG(!vesh::platform::exists(f.home), "nothing is created for the identifier ",
               tally::quote(id));
  }
}

// An agent identifier long enough that its psyche identifier passes 64 bytes
// still gets its sentinel.
TALLY_CHECK(idle_long_agents_get_their_sentinel) {
  // With the 7 bytes of "-psyche" these give 64, 65 and 71: the last length within the limit, the
  // first past it, and that of the longest agent.
  for (std::size_t length : {57u, 58u, 64u}) {
    HomeFixture f;
    std::string id(length, 'a');
    f.write_info(id, PerchState::live, "s");
    f.write_ready(id + "-psyche");
    vesh::hook_idle::write_idle_sentinel(id);
    ASSERT_MSG(vesh::platform::exists(f.veshery() / (id + "-psyche") / ".more-done"), "a ", length,
               "-byte agent gets its sentinel");
  }
}

// The psyche directory alone is not the marker: without "ready" in it, the
// sentinel could be written, and must not be.
TALLY_CHECK(idle_psyche_directory_without_ready_writes_nothing) {
  HomeFixture f;
  f.write_info("alpha", PerchState::live, "s");
  REQUIRE_OK(vesh::platform::create_directories(f.veshery() / "alpha-psyche"));
  REQUIRE_OK(vesh::platform::write_file(f.veshery() / "alpha-psyche" / "info.json", "{}"));
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(!vesh::platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "no ready marker, no sentinel, even where the sentinel could be written");
  // The counterpart to the assertion above: only the marker is added, so its absence alone held
  // the sentinel back.
  f.write_ready("alpha-psyche");
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT_MSG(vesh::platform::exists(f.veshery() / "alpha-psyche" / ".more-done"),
             "the same directory with its marker gets the sentinel");
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(idle_empty_guard_counts_as_not_set),
    TALLY_ENTRY(idle_every_other_perch_writes_nothing),
    TALLY_ENTRY(idle_guard_set_touches_no_path),
    TALLY_ENTRY(idle_invalid_identifiers_do_nothing),
    TALLY_ENTRY(idle_long_agents_get_their_sentinel),
    TALLY_ENTRY(idle_psyche_directory_without_ready_writes_nothing),
    TALLY_ENTRY(idle_ready_directory_counts_as_marker),
    TALLY_ENTRY(idle_sentinel_goes_under_psyche_and_truncates),
    TALLY_ENTRY(idle_unusable_records_write_nothing),
};

}  // namespace

int main() { return tally::main_with(kTests); }
