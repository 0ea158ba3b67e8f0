#include "vesh/common/veshery.h"

#include <optional>
#include <string>

#include "vesh/common/error.h"
#include "vesh/common/id_validate.h"
#include "vesh/common/quote.h"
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

// Hands the path back so that callers can resolve and create in one expression. failure is the
// leading text of the error and names the directory concerned.
fs::path ensure_dir(fs::path p, const char* failure) {
  if (!platform::exists(p)) {
    if (std::error_code ec = platform::create_directories(p)) {
      throw FatalError(failure, describe(ec));
    }
  }
  return p;
}

fs::path join(const fs::path& dir, std::string_view name) {
  return dir / platform::path_from_utf8(name);
}

}  // namespace

// ---- The values -----------------------------------------------------------

Result<AgentId> AgentId::make(std::string_view text) {
  if (!id_validate::validate_id(text)) return platform::unexpected(Error::invalid_id(text));
  // "nul" or "com1" passes the rule, but on Windows the path of its agent
  // directory would name a device: every call would fail there with a
  // message about a path not found, or reach the device.
  if (platform::names_a_device(text)) {
    return platform::unexpected(Error::invalid_argument(
        quote(text) + " names a device on this system and cannot be an agent directory"));
  }
  return AgentId(std::string(text));
}

Result<AgentId> AgentId::make_or_psyche(std::string_view text) {
  if (text.ends_with(PSYCHE_SUFFIX) &&
      id_validate::validate_id(text.substr(0, text.size() - PSYCHE_SUFFIX.size())))
    return AgentId(std::string(text));
  return make(text);
}

bool AgentId::is_psyche() const { return std::string_view(text_).ends_with(PSYCHE_SUFFIX); }

AgentId AgentId::psyche() const { return AgentId(text_ + std::string(PSYCHE_SUFFIX)); }

fs::path Veshery::agent_dir(const AgentId& id) const { return join(dir_, id.text()); }
fs::path Veshery::info(const AgentId& id) const { return agent_dir(id) / "info.json"; }
fs::path Veshery::ready(const AgentId& id) const { return agent_dir(id) / "ready"; }
fs::path Veshery::has_messages(const AgentId& id) const { return agent_dir(id) / ".has-messages"; }
fs::path Veshery::wrapper_state(const AgentId& id) const {
  return agent_dir(id) / "wrapper-state.json";
}
fs::path Veshery::psyche_ready(const AgentId& id) const { return ready(id.psyche()); }
fs::path Veshery::idle_sentinel(const AgentId& id) const {
  return join(agent_dir(id.psyche()), IDLE_SENTINEL_NAME);
}

Home Home::resolve() {
  if (std::optional<std::string> home = usable("QEL_HOME")) {
    return Home(platform::path_from_utf8(*home), true);
  }
  return Home(platform_default(), false);
}

fs::path Home::bin_dir() const { return dir_ / "bin"; }

Veshery Home::veshery() const { return Veshery(dir_ / "veshery"); }

void Home::create_home() const {
  (void)ensure_dir(dir_, from_qel_home_ ? "Failed to create QEL_HOME directory"
                                        : "Failed to create qel home directory");
}

void Home::create_veshery() const {
  create_home();
  (void)ensure_dir(veshery().dir(), "Failed to create veshery directory");
}

fs::path SpoolRoot::dir(const AgentId& id) const { return join(root_, id.text()); }

fs::path SpoolRoot::database(const AgentId& id) const { return join(dir(id), SPOOL_DATABASE_NAME); }

// ---- The functions of the home tree ---------------------------------------

fs::path platform_default() {
  if (std::optional<std::string> local = usable("LOCALAPPDATA")) {
    return platform::path_from_utf8(*local) / "qel";
  }
  platform::EnvValue profile = platform::env_get("USERPROFILE");
  if (profile.is_text()) {
    return platform::path_from_utf8(profile.text) / "AppData" / "Local" / "qel";
  }
  if (!platform::uses_xdg_data_home()) {
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                     profile.present() ? "USERPROFILE is not valid text" : "USERPROFILE is not set");
  }
  if (std::optional<std::string> data = usable("XDG_DATA_HOME")) {
    return platform::path_from_utf8(*data) / "qel";
  }
  platform::EnvValue home = platform::env_get("HOME");
  if (home.is_text() && !home.text.empty()) {
    return platform::path_from_utf8(home.text) / ".local" / "share" / "qel";
  }
  throw FatalError("LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set",
                   !home.present()  ? "HOME is not set"
                   : home.is_text() ? "HOME is empty"
                                    : "HOME is not valid text");
}

fs::path qel_home() {
  Home home = Home::resolve();
  home.create_home();
  return home.dir();
}

fs::path bin_dir() {
  Home home = Home::resolve();
  home.create_home();
  return ensure_dir(home.bin_dir(), "Failed to create bin dir");
}

fs::path veshery_dir() {
  Home home = Home::resolve();
  home.create_veshery();
  return home.veshery().dir();
}

namespace {

// The veshery of the home resolved now, created.
Veshery created_veshery() {
  Home home = Home::resolve();
  home.create_veshery();
  return home.veshery();
}

// `path` of the AgentId of `text` (an agent identifier or the psyche one of
// an agent), checked before anything is resolved or created. These forms
// give a path, so a refusal has no value to travel in: it throws, carrying
// the error value.
fs::path placed(std::string_view text, fs::path (*path)(const AgentId&)) {
  Result<AgentId> id = AgentId::make_or_psyche(text);
  if (!id) throw FatalError("Invalid agent identifier", std::move(id).error());
  return path(*id);
}

}  // namespace

fs::path vesh_dir(const AgentId& id) { return created_veshery().agent_dir(id); }
fs::path info_path(const AgentId& id) { return created_veshery().info(id); }
fs::path ready_path(const AgentId& id) { return created_veshery().ready(id); }

fs::path vesh_dir(std::string_view id) { return placed(id, vesh_dir); }
fs::path info_path(std::string_view id) { return placed(id, info_path); }
fs::path ready_path(std::string_view id) { return placed(id, ready_path); }

}  // namespace vesh::common::veshery

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::veshery::tests::"
#define TALLY_SOURCE "src\\common\\veshery"

namespace vesh::common::veshery::tests {

// The same shared lock as in the other files' checks: the environment belongs to the whole
// process, so separate locks would not keep them apart.
tally::EnvLock& ENV_LOCK = tally::shared_env_lock();

// Holds the environment lock and the saved variables for a check's whole run.
struct EnvFixture {
  // The member order matters: the lock is taken before the variables are saved, and released after
  // they are restored.
  tally::EnvLock::Held held = ENV_LOCK.lock();
  tally::EnvGuard guard{"QEL_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE"};
};

std::string text(const fs::path& p) { return platform::path_to_utf8(p); }

TALLY_CHECK(bin_dir_is_qel_home_bin_and_exists) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  fs::path custom = s.path() / "custom-qel-bin";
  platform::env_set("QEL_HOME", text(custom));
  // Neither the root nor bin exists yet, so this one call has to create both.
  fs::path b = bin_dir();
  ASSERT_EQ(b, custom / "bin");
  ASSERT_MSG(platform::exists(b), "assertion failed: b.exists()");
}

TALLY_CHECK(platform_default_uses_localappdata_on_windows) {
  EnvFixture env;
  platform::TempDir s = SCRATCH_DIR();
  // QEL_HOME has precedence and would hide the LOCALAPPDATA path under test.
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
  // Directs the fallback into the scratch directory, so the check does not create anything in the
  // user's real one.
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
