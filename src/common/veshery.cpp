#include "vesh/common/veshery.h"

#include <optional>
#include <string>

#include "vesh/common/error.h"
#include "vesh/common/id_validate.h"
#include "vesh/platform/platform.h"

namespace vesh::common::veshery {
namespace {

// The variable's text when it is set, valid text and not empty.
std::optional<std::string> usable(std::string_view name) {
  std::optional<std::string> v = platform::env_text(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string describe(const std::error_code& ec) { return ec.message(); }

// An agent identifier, or the psyche identifier of one: the agent's followed
// by "-psyche", up to 71 bytes. Nothing else can name a path outside the
// veshery directory.
bool acceptable_id(std::string_view id) {
  constexpr std::string_view kPsyche = "-psyche";
  if (id_validate::validate_id(id)) return true;
  return id.ends_with(kPsyche) &&
         id_validate::validate_id(id.substr(0, id.size() - kPsyche.size())).has_value();
}

fs::path ensure_dir(fs::path p, const char* failure) {
  if (!platform::exists(p)) {
    if (std::error_code ec = platform::create_directories(p)) {
      throw FatalError(failure, describe(ec));
    }
  }
  return p;
}

}  // namespace

fs::path platform_default() {
  if (std::optional<std::string> local = usable("LOCALAPPDATA")) {
    return platform::path_from_utf8(*local) / "qel";
  }
  platform::EnvValue profile = platform::env_get("USERPROFILE");
  if (profile.is_text()) {
    return platform::path_from_utf8(profile.text) / "AppData" / "Local" / "qel";
  }
  if (platform::uses_xdg_data_home()) {
    if (std::optional<std::string> data = usable("XDG_DATA_HOME")) {
      return platform::path_from_utf8(*data) / "qel";
    }
    if (std::optional<std::string> home = usable("HOME")) {
      return platform::path_from_utf8(*home) / ".local" / "share" / "qel";
    }
  }
  throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                   profile.present() ? "USERPROFILE is not valid text"
                                     : "USERPROFILE is not set");
}

fs::path qel_home() {
  if (std::optional<std::string> home = usable("QEL_HOME")) {
    return ensure_dir(platform::path_from_utf8(*home), "Failed to create QEL_HOME directory");
  }
  return ensure_dir(platform_default(), "Failed to create qel home directory");
}

fs::path bin_dir() { return ensure_dir(qel_home() / "bin", "Failed to create bin dir"); }

fs::path veshery_dir() {
  return ensure_dir(qel_home() / "veshery", "Failed to create veshery directory");
}

fs::path vesh_dir(std::string_view id) {
  if (!acceptable_id(id)) {
    throw FatalError("Invalid agent identifier", Error::invalid_id(id));
  }
  return veshery_dir() / platform::path_from_utf8(id);
}

fs::path info_path(std::string_view id) { return vesh_dir(id) / "info.json"; }

fs::path ready_path(std::string_view id) { return vesh_dir(id) / "ready"; }

}  // namespace vesh::common::veshery

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::veshery::tests::"
#define TALLY_SOURCE "src\\common\\veshery"

namespace vesh::common::veshery::tests {

tally::EnvLock& ENV_LOCK = tally::shared_env_lock();

// Holds the environment lock and the saved variables for a check's whole run.
struct EnvFixture {
  tally::EnvLock::Held held = ENV_LOCK.lock();
  tally::EnvGuard guard{"QEL_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE"};
};

std::string text(const fs::path& p) { return platform::path_to_utf8(p); }

TALLY_CHECK(bin_dir_is_qel_home_bin_and_exists) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  fs::path custom = s.path() / "custom-qel-bin";
  platform::env_set("QEL_HOME", text(custom));
  fs::path b = bin_dir();
  ASSERT_EQ(b, custom / "bin");
  ASSERT_MSG(platform::exists(b), "assertion failed: b.exists()");
}

TALLY_CHECK(platform_default_uses_localappdata_on_windows) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  platform::env_remove("QEL_HOME");
  platform::env_set("LOCALAPPDATA", text(s.path()));
  fs::path resolved = qel_home();
  ASSERT_EQ(resolved, s.path() / "qel");
  ASSERT_MSG(platform::exists(resolved), "assertion failed: resolved.exists()");
}

TALLY_CHECK(qel_home_honors_env_override) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  fs::path custom = s.path() / "custom-qel";
  platform::env_set("QEL_HOME", text(custom));
  fs::path home = qel_home();
  ASSERT_EQ_MSG(home, custom, "qel_home must return QEL_HOME value verbatim");
  ASSERT_MSG(platform::exists(home), "qel_home must create the QEL_HOME dir eagerly");
}

TALLY_CHECK(qel_home_ignores_empty_env_override) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  platform::env_set("QEL_HOME", "");
  platform::env_set("LOCALAPPDATA", text(s.path()));
  fs::path home = qel_home();
  ASSERT_MSG(!home.empty(), "empty QEL_HOME must fall through");
  ASSERT_EQ_MSG(home, s.path() / "qel", "empty QEL_HOME must yield the platform default");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(bin_dir_is_qel_home_bin_and_exists),
      TALLY_ENTRY(platform_default_uses_localappdata_on_windows),
      TALLY_ENTRY(qel_home_honors_env_override),
      TALLY_ENTRY(qel_home_ignores_empty_env_override),
  };
  return kChecks;
}

}  // namespace vesh::common::veshery::tests
#endif  // VESH_WITH_CHECKS
