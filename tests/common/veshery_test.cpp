// The home tree (common::veshery) at its edges: what the agent paths create,
// the identifiers they refuse (as error values, creating nothing), the
// psyche identifiers they take, and the default home from the environment,
// with the variables each system names when none is usable.
#include <optional>
#include <string>
#include <utility>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"

// Each check builds an EnvFixture, makes a scratch directory, sets or removes environment
// variables, and then compares what the path functions return or throw with paths built by hand
// under that scratch. The variables belong to the whole process, so they are the state the checks
// share, and the fixture has to be in place before the first change to them. Refusals arrive as a
// thrown common::FatalError, whose cause or message is examined after the catch. The table at the
// end lists the checks, and main hands it to the harness.
#define TALLY_PREFIX "common_veshery_test::"
#define TALLY_SOURCE "tests\\common\\veshery_test"

namespace {

namespace fs = std::filesystem;
namespace veshery = vesh::common::veshery;

// Lock and saved variables for a check that changes the environment.
struct EnvFixture {
  // Members are built in the order they are declared and destroyed in reverse, so the lock is
  // taken before the variables are saved and is still held while the guard is destroyed. Swapping
  // the two would let another holder of the lock see half-restored variables.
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
  ASSERT_EQ(veshery::vesh_dir("alpha"), home / "veshery" / "alpha");
  ASSERT(vesh::platform::is_directory(home / "veshery"));
  ASSERT(!vesh::platform::exists(home / "veshery" / "alpha"));
  ASSERT_EQ(veshery::info_path("alpha"), home / "veshery" / "alpha" / "info.json");
  ASSERT_EQ(veshery::ready_path("alpha-psyche"),
            home / "veshery" / "alpha-psyche" / "ready");
  // The forms over an AgentId give the same paths.
  const veshery::AgentId alpha = REQUIRE_OK(veshery::AgentId::make("alpha"));
  ASSERT_EQ(veshery::vesh_dir(alpha), home / "veshery" / "alpha");
  ASSERT_EQ(veshery::info_path(alpha), home / "veshery" / "alpha" / "info.json");
  ASSERT_EQ(veshery::ready_path(alpha.psyche()), home / "veshery" / "alpha-psyche" / "ready");
}

// A text that is no identifier is refused before the home is resolved, so
// that nothing is created (and no home is needed): these forms give a path,
// so they throw the fixed error carrying the refusal's value.
TALLY_CHECK(agent_paths_refuse_identifiers_that_leave_the_veshery) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  const fs::path home = s.path() / "home";
  vesh::platform::env_set("QEL_HOME", text(home));
  using PathOf = fs::path (*)(std::string_view);
  // The refusal `call` throws for `id`, or nothing when it gave a path.
  auto refusal = [](PathOf call, const char* id) -> std::optional<vesh::common::Error> {
    try {
      (void)call(id);
    } catch (const vesh::common::FatalError& e) {
      if (e.message() == "Invalid agent identifier") return e.error();
    }
    return std::nullopt;
  };
  const std::pair<const char*, PathOf> calls[] = {
      {"vesh_dir", veshery::vesh_dir}, {"info_path", veshery::info_path}, {"ready_path", veshery::ready_path}};
  for (const char* id : {"..", "../escape", "a/b", "", "a.b"}) {
    for (const auto& [name, call] : calls) {
      std::optional<vesh::common::Error> refused = refusal(call, id);
      ASSERT_MSG(refused.has_value(), name, " must refuse ", tally::quote(id));
      ASSERT_EQ_MSG(debug_repr(*refused), debug_repr(vesh::common::Error::invalid_id(id)),
                    name, " of ", tally::quote(id));
    }
  }
  ASSERT_MSG(!vesh::platform::exists(home), "a refused identifier must create nothing");
  for (const char* name : {"QEL_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"})
    vesh::platform::env_remove(name);
  ASSERT_MSG(refusal(veshery::vesh_dir, "../x").has_value(),
             "refused before any home is looked for");
}

// The psyche identifier of every agent, up to 71 bytes, is a path the home
// tree composes; nothing longer, and no other text past 64 bytes.
TALLY_CHECK(agent_paths_take_the_psyche_identifier_of_every_agent) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  vesh::platform::env_set("QEL_HOME", text(s.path()));
  const fs::path veshery_dir = s.path() / "veshery";
  for (std::size_t length : {1u, 57u, 58u, 64u}) {
    std::string psyche = std::string(length, 'a') + "-psyche";
    ASSERT_EQ_MSG(veshery::vesh_dir(psyche), veshery_dir / psyche, length, "-byte agent");
    ASSERT_EQ_MSG(veshery::ready_path(psyche), veshery_dir / psyche / "ready", length,
                  "-byte agent");
    ASSERT_EQ_MSG(veshery::info_path(psyche), veshery_dir / psyche / "info.json", length,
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
    std::optional<vesh::common::ErrorKind> kind;
    try {
      (void)veshery::vesh_dir(id);
    } catch (const vesh::common::FatalError& e) {
      if (e.error()) kind = e.error()->kind;
    }
    ASSERT_EQ_MSG(kind, std::optional(vesh::common::ErrorKind::kInvalidArgument),
                  "vesh_dir must refuse ", tally::quote(id));
  }
}

TALLY_CHECK(empty_localappdata_falls_back_to_userprofile) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  vesh::platform::env_remove("QEL_HOME");
  vesh::platform::env_set("LOCALAPPDATA", "");
  vesh::platform::env_set("USERPROFILE", text(s.path()));
  ASSERT_EQ(veshery::platform_default(), s.path() / "AppData" / "Local" / "qel");
}

TALLY_CHECK(file_at_home_path_is_returned_unchanged) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  fs::path file = s.path() / "home-is-a-file";
  REQUIRE_OK(vesh::platform::write_file(file, "x"));
  vesh::platform::env_set("QEL_HOME", text(file));
  ASSERT_EQ(veshery::qel_home(), file);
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
  ASSERT_EQ(veshery::platform_default(), s.path() / "data" / "qel");
  vesh::platform::env_set("XDG_DATA_HOME", "");
  ASSERT_EQ(veshery::platform_default(), s.path() / "h" / ".local" / "share" / "qel");
}
#endif

// No usable variable: the fixed message names the variables this system
// reads (Windows only its two), and the cause the last of them.
TALLY_CHECK(no_home_names_the_variables_this_system_reads) {
  EnvFixture env;
  struct Case {
    const char* set;  // the last variable read, as text, or nullptr: unset
    const char* cause;
  };
#ifdef _WIN32
  const std::string message = "LOCALAPPDATA or USERPROFILE must be set on Windows";
  const char* last = "USERPROFILE";
  const Case cases[] = {{nullptr, "USERPROFILE is not set"}};
#else
  const std::string message = "LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set";
  const char* last = "HOME";
  const Case cases[] = {{nullptr, "HOME is not set"}, {"", "HOME is empty"},
                        {"\xff\xfe", "HOME is not valid text"}};
#endif
  for (const Case& c : cases) {
    for (const char* name : {"QEL_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"})
      vesh::platform::env_remove(name);
    if (c.set != nullptr) vesh::platform::env_set(last, c.set);
    std::optional<vesh::common::FatalError> stopped;
    try {
      (void)veshery::platform_default();
    } catch (const vesh::common::FatalError& e) {
      stopped = e;
    }
    ASSERT_MSG(stopped.has_value(), c.cause, ": no usable variable must stop");
    ASSERT_EQ(stopped->message(), message);
    ASSERT_EQ(stopped->cause(), std::string(c.cause));
  }
}

// A name that passes the identifier rule but names a device on Windows
// ("nul", "com1") is refused there, wherever an identifier is taken, and
// nothing is made; elsewhere it is an agent like any other. Names that only
// look alike are agents everywhere.
TALLY_CHECK(identifiers_that_name_a_device_are_refused_where_they_do) {
  EnvFixture env;
  vesh::platform::TempDir s = SCRATCH_DIR();
  vesh::platform::env_set("QEL_HOME", text(s.path() / "home"));
#ifdef _WIN32
  const bool devices = true;
#else
  const bool devices = false;
#endif
  for (const char* id : {"nul", "NUL", "Con", "aux", "prn", "com1", "COM9", "com0", "lpt0", "Lpt9"}) {
    ASSERT_EQ_MSG(vesh::platform::names_a_device(id), devices, id);
    vesh::common::Result<veshery::AgentId> made = veshery::AgentId::make(id);
    ASSERT_EQ_MSG(!made, devices, id);
    if (devices) {
      ASSERT_EQ(made.error().kind, vesh::common::ErrorKind::kInvalidArgument);
      ASSERT_MSG(made.error().message.find("names a device") != std::string::npos,
                 made.error().message);
      const fs::path root = s.path() / "spools";
      ASSERT_MSG(!vesh::common::spool::spool_message(id, "a", "b", root), id);
      ASSERT_MSG(!vesh::platform::exists(root), "a refused device name must create nothing");
    }
  }
  for (const char* id : {"nul-psyche", "console", "com10", "lpt", "nul_", "con-1", "aux2x"}) {
    ASSERT_MSG(!vesh::platform::names_a_device(id), id);
    ASSERT_MSG(veshery::AgentId::make_or_psyche(id).has_value(), id, " is an agent everywhere");
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(agent_paths_create_home_and_veshery_but_not_the_agent_dir),
    TALLY_ENTRY(agent_paths_refuse_identifiers_that_leave_the_veshery),
    TALLY_ENTRY(agent_paths_take_the_psyche_identifier_of_every_agent),
    TALLY_ENTRY(empty_localappdata_falls_back_to_userprofile),
    TALLY_ENTRY(file_at_home_path_is_returned_unchanged),
    TALLY_ENTRY(identifiers_that_name_a_device_are_refused_where_they_do),
    TALLY_ENTRY(no_home_names_the_variables_this_system_reads),
#ifndef _WIN32
    TALLY_ENTRY(posix_default_uses_xdg_data_home_then_home),
#endif
};

}  // namespace

int main() { return tally::main_with(kTests); }
