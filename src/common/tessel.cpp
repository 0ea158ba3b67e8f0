#include "vesh/common/tessel.h"

#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"

namespace vesh::common::tessel {

// Only a missing executable comes back as an error value. bin_dir() throws FatalError when the
// home directory cannot be resolved or created, so a caller has both paths to handle.
Result<TesselClient> TesselClient::create() {
  fs::path exe = veshery::bin_dir() / platform::path_from_utf8(EXECUTABLE_NAME);
  if (!platform::exists(exe)) {
    std::string message(EXECUTABLE_NAME);
    message += " not found at ";
    message += platform::path_to_utf8(exe);
    return platform::unexpected(Error::not_found(std::move(message)));
  }
  return TesselClient(std::move(exe));
}

// No newline follows the body. The check below pins the exact text, so a change to the dashes or
// spacing must be made there too.
std::string frame_message(std::string_view sender, std::string_view body) {
  std::string frame = "--- [INCOMING] message from ";
  frame += sender;
  frame += " ---\n";
  frame += body;
  return frame;
}

}  // namespace vesh::common::tessel

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::tessel::tests::"
#define TALLY_SOURCE "src\\common\\tessel"

namespace vesh::common::tessel::tests {

tally::EnvLock& ENV_LOCK = tally::shared_env_lock();

TALLY_CHECK(frame_message_matches_hook_sentinel_format) {
  ASSERT_EQ(frame_message("alice", "hello world"),
            "--- [INCOMING] message from alice ---\nhello world");
}

TALLY_CHECK(new_returns_notfound_when_tessel_missing) {
  // QEL_HOME is shared with other checks: hold the lock and put the caller's
  // value back rather than removing it.
  tally::EnvLock::Held held = ENV_LOCK.lock();
  // Declared after the lock and so destroyed before it: the variable is restored while the lock is
  // still held.
  tally::EnvGuard guard{"QEL_HOME"};
  fs::path dir = platform::temp_dir() /
                 (std::string("qel-tessel-test-") + std::to_string(platform::process_id()));
  // create() makes this directory and an empty bin below it, so the lookup must fail.
  platform::env_set("QEL_HOME", platform::path_to_utf8(dir));
  Result<TesselClient> res = TesselClient::create();
  (void)platform::remove_tree(dir);
  ASSERT_MSG(!res.has_value(), "assertion failed: res.is_err()");
  ASSERT_EQ(res.error().kind, ErrorKind::kNotFound);
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(frame_message_matches_hook_sentinel_format),
      TALLY_ENTRY(new_returns_notfound_when_tessel_missing),
  };
  return kChecks;
}

}  // namespace vesh::common::tessel::tests
#endif  // VESH_WITH_CHECKS
