// Bad input at the library's boundaries: malformed and hostile records,
// handoff state files and settings documents on disk, FIFOs, devices and
// oversized files at record paths, identifiers that try to leave their
// directory, a spool directory that is a file, a spool.db that is not a
// database, an unusable home. Each gets a clear error or the quiet do-nothing
// of its operation, and nothing outside its directory is touched.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/json.h"
#include "vesh/common/spool.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/process.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"
#include "support/lines.h"
#include "vesh/hook_idle.h"
#include "vesh/plugin_session_start.h"

#define TALLY_PREFIX "hostile_input::"
#define TALLY_SOURCE "tests\\hostile_input"

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;

// Every entry below `root`, as relative paths.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).generic_string());
  }
  return out;
}

using test_support::names;

using test_support::HomeFixture;

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Info records that must never let the idle hook write a sentinel.
TALLY_CHECK(hostile_info_records_write_no_sentinel) {
  const std::string live_tail = R"(,"mode":"m","pid":1,"session_id":"s","state":"live"})";
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "null",
      nested(100000, '[', ']'),
      R"({"vesh_id":"alpha","started":"x","vesh_id":"beta")" + live_tail,
      R"({"vesh_id":"alpha","started":"x","mode":"m","pid":1,"session_id":"s","state":"listener","state":"live"})",
      R"({"vesh_id":"alpha","started":"x","mode":"m","pid":1,"session_id":"s","state":"Live"})",
      R"({"vesh_id":"alpha","started":"x","mode":"m","pid":-1,"session_id":"s","state":"live"})",
      R"({"vesh_id":"alpha","started":"x","mode":"m","pid":1.5,"session_id":"s","state":"live"})",
      R"({"vesh_id":"alpha","started":"x","mode":"m","pid":1,"session_id":7,"state":"live"})",
      R"({"vesh_id":"alpha","started":"x","mode":"m","pid":1,"session_id":"s","state":"live","parent_pid":4294967296})",
      "\xEF\xBB\xBF" R"({"vesh_id":"alpha","started":"x")" + live_tail,
      R"({"vesh_id":"al)" "\xff" R"(pha","started":"x")" + live_tail,
      std::string("{\"vesh_id\":\"a\0b\",\"started\":\"x\"", 31) + live_tail,
      R"({"vesh_id":"alpha","started":"x")" + live_tail + "trailing",
  };
  for (const std::string& text : cases) {
    HomeFixture f;
    REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha")));
    REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha-psyche")));
    REQUIRE_OK(vesh::platform::write_file(f.agent("alpha-psyche") / "ready", ""));
    REQUIRE_OK(vesh::platform::write_file(f.agent("alpha") / "info.json", text));
    vesh::hook_idle::write_idle_sentinel("alpha");
    ASSERT_MSG(!vesh::platform::exists(f.agent("alpha-psyche") / ".more-done"), "no sentinel for ",
               tally::quote(text.substr(0, 80)));
  }
}

TALLY_CHECK(info_record_that_is_a_directory_writes_no_sentinel) {
  HomeFixture f;
  REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha") / "info.json"));
  REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha-psyche")));
  REQUIRE_OK(vesh::platform::write_file(f.agent("alpha-psyche") / "ready", ""));
  vesh::hook_idle::write_idle_sentinel("alpha");
  ASSERT(!vesh::platform::exists(f.agent("alpha-psyche") / ".more-done"));
}

// Identifiers that name something outside the veshery: the hook does nothing
// and creates nothing anywhere.
TALLY_CHECK(hostile_identifiers_leave_no_trace) {
  using namespace std::string_literals;
  const std::string ids[] = {"..", "../alpha", "a/b", "a\\b", "/abs", ".", "a.b",
                             "a\0b"s, "caf\xc3\xa9", std::string(65, 'x'), ""};
  for (const std::string& id : ids) {
    HomeFixture f;
    std::set<std::string> before = tree(f.scratch.path());
    vesh::hook_idle::write_idle_sentinel(id);
    ASSERT_EQ_MSG(tree(f.scratch.path()), before, tally::quote(id));
  }
}

TALLY_CHECK(spool_refuses_hostile_identifiers_and_creates_nothing) {
  HomeFixture f;
  fs::path root = f.scratch.path() / "root";
  REQUIRE_OK(vesh::platform::create_directories(root));
  for (std::string_view id : {"..", "../x", "a/b", "a\\b", "", "a.b", "caf\xc3\xa9"}) {
    ASSERT_MSG(!spool::open_spool(id, root).has_value(), tally::quote(id), " must be refused");
    ASSERT_MSG(!spool::spool_message(id, "x", "y", root).has_value(), tally::quote(id));
    ASSERT_MSG(!spool::drain_all(id, root).has_value(), tally::quote(id));
  }
  ASSERT_EQ(tree(f.scratch.path()), (std::set<std::string>{"root"}));
}

TALLY_CHECK(spool_directory_that_is_a_file_is_an_error) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  REQUIRE_OK(vesh::platform::write_file(root.path() / "agent", "a file"));
  auto opened = spool::open_spool("agent", root.path());
  ASSERT(!opened.has_value());
  ASSERT_EQ(opened.error().kind, vesh::common::ErrorKind::kDatabase);
  ASSERT(!spool::peek_all("agent", root.path()).has_value());
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(root.path() / "agent")), std::string("a file"));
}

TALLY_CHECK(spool_db_that_is_not_a_database_is_an_error_and_kept) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  REQUIRE_OK(vesh::platform::create_directories(root.path() / "agent"));
  fs::path db = root.path() / "agent" / "spool.db";
  std::string junk(8192, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131) % 251);
  REQUIRE_OK(vesh::platform::write_file(db, junk));
  auto opened = spool::open_spool("agent", root.path());
  ASSERT(!opened.has_value());
  ASSERT_EQ(opened.error().kind, vesh::common::ErrorKind::kDatabase);
  ASSERT(!spool::pending_count("agent", root.path()).has_value());
  ASSERT(!spool::drain_one("agent", root.path()).has_value());
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(db)), junk);
}

// Handoff state files that must load as nothing and be consumed.
TALLY_CHECK(hostile_state_files_load_as_nothing_and_are_consumed) {
  const std::string cases[] = {
      "",
      "{",
      nested(100000, '[', ']'),
      R"({"session_uuid":"x","gen":1,"gen":2,"last_fresh_launch_epoch":0})",
      R"({"session_uuid":"x","gen":4294967296,"last_fresh_launch_epoch":0})",
      R"({"session_uuid":"x","gen":-1,"last_fresh_launch_epoch":0})",
      R"({"session_uuid":"x","gen":1.0,"last_fresh_launch_epoch":0})",
      R"({"session_uuid":"x","gen":1,"last_fresh_launch_epoch":9223372036854775808})",
      R"({"session_uuid":null,"gen":1,"last_fresh_launch_epoch":0})",
      R"({"session_uuid":"x","gen":"1","last_fresh_launch_epoch":0})",
      R"([{"session_uuid":"x","gen":1,"last_fresh_launch_epoch":0}])",
      R"({"gen":1,"last_fresh_launch_epoch":0})",
  };
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  for (const std::string& text : cases) {
    REQUIRE_OK(vesh::platform::write_file(path, text));
    ASSERT_MSG(!vesh::common::wrapper_state::load_and_delete(path).has_value(),
               tally::quote(text.substr(0, 80)), " must not load");
    ASSERT_MSG(!vesh::platform::exists(path), tally::quote(text.substr(0, 80)),
               " must be consumed");
  }
  ASSERT(tree(dir.path()).empty());
}

TALLY_CHECK(state_path_that_is_a_directory_loads_as_nothing_and_stays) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  REQUIRE_OK(vesh::platform::create_directories(path / "inner"));
  ASSERT(!vesh::common::wrapper_state::load_and_delete(path).has_value());
  ASSERT(vesh::platform::is_directory(path / "inner"));
}

// Settings documents read from disk: the update never fails, never changes
// its input, and what it gives back always holds the two wanted strings.
TALLY_CHECK(hostile_settings_documents) {
  const std::string cases[] = {
      R"({"env": {"VESH": ["X"], "LIVE": {"x": 1}}})",
      R"({"env": {"VESH": "X", "LIVE": "X live", "VESH": "Y"}})",
      std::string(R"({"env": null, "env2": )") + nested(5000, '[', ']') + "}",
      std::string(R"({"a": )") + nested(5000, '[', ']') + R"(, "env": 1})",
      R"({"env": {"VESH": "X\u0000", "LIVE": "X live"}})",
  };
  for (const std::string& text : cases) {
    auto parsed = vesh::common::parse_json(text);
    if (!parsed) continue;  // refused by the reader: nothing reaches the update
    vesh::common::Json before = *parsed;
    std::optional<vesh::common::Json> updated =
        vesh::plugin_session_start::compute_settings_update(*parsed, "X", "X live");
    ASSERT_MSG(*parsed == before, "the input must not change: ", text.substr(0, 60));
    if (!updated) continue;
    ASSERT_EQ_MSG((*updated)["env"]["VESH"].get<std::string>(), std::string("X"), text.substr(0, 60));
    ASSERT_EQ_MSG((*updated)["env"]["LIVE"].get<std::string>(), std::string("X live"), text.substr(0, 60));
    ASSERT_EQ_MSG((*updated)["env"].size(), std::size_t{2}, text.substr(0, 60));
  }
}

// Deep nesting is refused by the reader before any copy or write could
// recurse through it; shallower documents read as usual.
TALLY_CHECK(json_nesting_limit) {
  ASSERT(vesh::common::parse_json(nested(256, '[', ']')).has_value());
  ASSERT(!vesh::common::parse_json(nested(257, '[', ']')).has_value());
  std::string deep_object;
  for (int i = 0; i < 300; ++i) deep_object += R"({"a":)";
  deep_object += '1';
  deep_object.append(300, '}');
  auto refused = vesh::common::parse_json_unique_members(deep_object);
  ASSERT(!refused.has_value());
  ASSERT_EQ(refused.error().kind, vesh::common::ErrorKind::kInvalidData);
  ASSERT(!vesh::common::parse_json(nested(1'000'000, '[', ']')).has_value());
}

// A home that cannot be created stops with the home tree's fixed message;
// a spool enqueue stores its row first, as documented.
TALLY_CHECK(unusable_home_stops_with_the_fixed_message) {
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME", "VESH_ECHO_COMMUNE"};
  vesh::platform::TempDir dir = SCRATCH_DIR();
  REQUIRE_OK(vesh::platform::write_file(dir.path() / "file", ""));
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(dir.path() / "file" / "home"));
  vesh::platform::env_remove("VESH_ECHO_COMMUNE");
  std::string message;
  try {
    (void)vesh::common::veshery::bin_dir();
  } catch (const vesh::common::FatalError& e) {
    message = e.message();
  }
  ASSERT_EQ(message, std::string("Failed to create QEL_HOME directory"));
  message.clear();
  try {
    vesh::hook_idle::write_idle_sentinel("alpha");
  } catch (const vesh::common::FatalError& e) {
    message = e.message();
  }
  ASSERT_EQ(message, std::string("Failed to create QEL_HOME directory"));
  ASSERT_EQ(tree(dir.path()), (std::set<std::string>{"file"}));
}

// A read-only home: meaningful only where permissions bind the test itself
// (not for a superuser, who writes anyway; then the case says so and passes
// on what it can still check).
TALLY_CHECK(read_only_psyche_directory_keeps_the_hook_quiet) {
  HomeFixture f;
  REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha")));
  REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha-psyche")));
  REQUIRE_OK(vesh::platform::write_file(f.agent("alpha-psyche") / "ready", ""));
  REQUIRE_OK(vesh::platform::write_file(
      f.agent("alpha") / "info.json",
      REQUIRE_OK(vesh::common::types::InfoJson::create("alpha", "m", 1, "s",
                                                       vesh::common::types::PerchState::live, {})
                     .to_json())));
  std::error_code ec;
  fs::permissions(f.agent("alpha-psyche"), fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace, ec);
  REQUIRE_OK_MSG(ec, "making the directory read-only must succeed");
  bool binding = !!vesh::platform::write_file(f.agent("alpha-psyche") / "probe", "");
  vesh::hook_idle::write_idle_sentinel("alpha");  // must not throw either way
  if (binding) ASSERT(!vesh::platform::exists(f.agent("alpha-psyche") / ".more-done"));
  fs::permissions(f.agent("alpha-psyche"), fs::perms::owner_all, fs::perm_options::replace, ec);
}

// ---- Record paths that hold no plain file ----------------------------------

// Ends the program, loudly, when the call it guards has not returned after a
// minute: a call blocked on a FIFO never returns, so no check could report
// it. The minute judges no speed; any call that returns at all passes.
class Watchdog {
 public:
  explicit Watchdog(std::string what) : what_(std::move(what)), thread_([this] { watch(); }, 0) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
      (void)vesh::platform::write_stderr("hostile_input: " + what_ + " has not returned in 60 s\n");
      std::_Exit(1);
    }
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  vesh::platform::Thread thread_;  // last, so that it starts once the rest is built
};

// A record file of exactly `size` bytes: `document` padded with blanks.
std::string padded(std::string document, std::uint64_t size) {
  document.insert(document.size() - 1, static_cast<std::size_t>(size) - document.size(), ' ');
  return document;
}

// A regular file of at most the stated bound is a record; one byte more and
// it reads as nothing, and is left where it is.
TALLY_CHECK(records_over_the_size_bound_are_not_read) {
  const std::uint64_t bound = vesh::common::MAX_RECORD_BYTES;
  ASSERT_EQ(bound, std::uint64_t{1} << 20);
  const std::string state = R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":2})";
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path path = dir.path() / "wrapper-state.json";
  REQUIRE_OK(vesh::platform::write_file(path, padded(state, bound)));
  ASSERT_MSG(vesh::common::wrapper_state::load_and_delete(path).has_value(),
             "a state of the bound loads");
  ASSERT_MSG(!vesh::platform::exists(path), "and is consumed");
  REQUIRE_OK(vesh::platform::write_file(path, padded(state, bound + 1)));
  ASSERT_MSG(!vesh::common::wrapper_state::load_and_delete(path).has_value(),
             "one byte more does not");
  ASSERT_EQ_MSG(REQUIRE_OK(vesh::platform::file_size(path)), bound + 1,
                "and the file is left as it is");

  const std::string info =
      REQUIRE_OK(vesh::common::types::InfoJson::create("alpha", "m", 1, "s",
                                                       vesh::common::types::PerchState::live, {})
                     .to_json());
  for (std::uint64_t size : {bound, bound + 1}) {
    HomeFixture f;
    f.write_info_text("alpha", padded(info, size));
    f.write_ready("alpha-psyche");
    vesh::hook_idle::write_idle_sentinel("alpha");
    ASSERT_EQ_MSG(vesh::platform::exists(f.agent("alpha-psyche") / ".more-done"), size == bound,
                  "a sentinel for an info record of ", size, " bytes");
  }
}

#ifndef _WIN32
enum class Special { kFifo, kZeroLink };

std::string describe(Special kind) { return kind == Special::kFifo ? "a FIFO" : "a link to /dev/zero"; }

void make_special(Special kind, const fs::path& at) {
  if (kind == Special::kFifo) {
    vesh::platform::ProcessSpec spec;
    spec.args = {"mkfifo", at.string()};
    vesh::platform::ProcessResult r =
        REQUIRE_OK_MSG(vesh::platform::run_process(spec), "running mkfifo");
    ASSERT_EQ_MSG(r.status, 0, "mkfifo: ", r.err);
  } else {
    std::error_code ec;
    fs::create_symlink("/dev/zero", at, ec);
    REQUIRE_OK_MSG(ec, "creating the link must succeed");
  }
}

// Whether `at` still holds the special file that make_special put there.
bool still_special(Special kind, const fs::path& at) {
  std::error_code ec;
  if (kind == Special::kFifo) return fs::symlink_status(at, ec).type() == fs::file_type::fifo;
  return fs::is_symlink(fs::symlink_status(at, ec)) && fs::read_symlink(at, ec) == "/dev/zero";
}

// A FIFO or a link to an endless device at each path the library reads or
// writes a record at: every call returns, reads nothing and leaves the thing
// where it was. A blocking open would hang on the FIFO for ever, an unbounded
// read of the link would take memory until the process died.
TALLY_CHECK(record_paths_that_are_fifos_or_devices_return_at_once) {
  for (Special kind : {Special::kFifo, Special::kZeroLink}) {
    const std::string what = describe(kind);
    {
      vesh::platform::TempDir dir = SCRATCH_DIR();
      fs::path path = dir.path() / "wrapper-state.json";
      make_special(kind, path);
      std::optional<vesh::common::wrapper_state::WrapperHandoffState> loaded;
      {
        Watchdog dog("load_and_delete of " + what);
        loaded = vesh::common::wrapper_state::load_and_delete(path);
      }
      ASSERT_MSG(!loaded.has_value(), what, " as the state file loads nothing");
      ASSERT_MSG(still_special(kind, path), what, " as the state file stays");
      ASSERT_EQ_MSG(names(dir.path()), (std::set<std::string>{"wrapper-state.json"}), what);
      vesh::platform::IoResult<std::string> raw = vesh::platform::read_regular_file(path, 1 << 20);
      ASSERT_MSG(!raw.has_value() && raw.error() == std::errc::invalid_argument, what,
                 " is not a regular file to the platform layer");
    }
    {
      HomeFixture f;
      REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha")));
      f.write_ready("alpha-psyche");
      make_special(kind, f.agent("alpha") / "info.json");
      {
        Watchdog dog("the idle hook over " + what + " as info.json");
        vesh::hook_idle::write_idle_sentinel("alpha");
      }
      ASSERT_MSG(!vesh::platform::exists(f.agent("alpha-psyche") / ".more-done"), what,
                 " as info.json");
      ASSERT_MSG(still_special(kind, f.agent("alpha") / "info.json"), what, " as info.json stays");
    }
    {
      HomeFixture f;
      f.write_info("alpha", vesh::common::types::PerchState::live, "s");
      f.write_ready("alpha-psyche");
      fs::path sentinel = f.agent("alpha-psyche") / ".more-done";
      make_special(kind, sentinel);
      {
        Watchdog dog("the idle hook over " + what + " as the sentinel");
        vesh::hook_idle::write_idle_sentinel("alpha");
      }
      ASSERT_MSG(still_special(kind, sentinel), what, " as the sentinel stays as it was");
      ASSERT_EQ_MSG(vesh::platform::write_regular_file(sentinel, ""),
                    std::make_error_code(std::errc::invalid_argument), what);
    }
    {
      // Only the marker's existence counts, whatever it is.
      HomeFixture f;
      f.write_info("alpha", vesh::common::types::PerchState::live, "s");
      REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha-psyche")));
      make_special(kind, f.agent("alpha-psyche") / "ready");
      {
        Watchdog dog("the idle hook over " + what + " as the ready marker");
        vesh::hook_idle::write_idle_sentinel("alpha");
      }
      ASSERT_MSG(vesh::platform::exists(f.agent("alpha-psyche") / ".more-done"), what,
                 " as the ready marker counts as the marker");
    }
    {
      // The enqueue's marker is best effort: the message is stored and the
      // thing at the marker's path is left as it is.
      HomeFixture f;
      REQUIRE_OK(vesh::platform::create_directories(f.agent("alpha")));
      fs::path marker = f.agent("alpha") / ".has-messages";
      make_special(kind, marker);
      vesh::platform::TempDir spools = SCRATCH_DIR();
      {
        Watchdog dog("an enqueue over " + what + " as the has-messages marker");
        REQUIRE_OK(vesh::common::spool::spool_message("alpha", "bob", "hi", spools.path()));
      }
      ASSERT_EQ_MSG(REQUIRE_OK(vesh::common::spool::pending_count("alpha", spools.path())), 1u,
                    what, " as the marker: the message is stored");
      ASSERT_MSG(still_special(kind, marker), what, " as the marker stays as it was");
    }
  }
}
#else
// Windows has no FIFOs in the file system. What can stand at a path there
// without being a file on disk is a device ("NUL", "CON", reached by its
// name in any directory) or a link to one: the platform layer refuses both by
// the handle's type, at once.
TALLY_CHECK(record_paths_that_are_devices_return_at_once) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  fs::path device = dir.path() / "NUL";
  std::optional<vesh::common::wrapper_state::WrapperHandoffState> loaded;
  {
    Watchdog dog("load_and_delete of the NUL device");
    loaded = vesh::common::wrapper_state::load_and_delete(device);
  }
  ASSERT_MSG(!loaded.has_value(), "the NUL device loads nothing");
  vesh::platform::IoResult<std::string> raw = vesh::platform::read_regular_file(device, 1 << 20);
  ASSERT_MSG(!raw.has_value() && raw.error() == std::errc::invalid_argument,
             "the NUL device is not a regular file to the platform layer");
  ASSERT_EQ(vesh::platform::write_regular_file(device, ""),
            std::make_error_code(std::errc::invalid_argument));
  ASSERT_MSG(names(dir.path()).empty(), "nothing was created beside it");
}
#endif

// The platform layer's pieces under the record readers and the claim.
TALLY_CHECK(platform_record_file_primitives) {
  vesh::platform::TempDir dir = SCRATCH_DIR();
  vesh::platform::IoResult<std::string> raw =
      vesh::platform::read_regular_file(dir.path(), 1 << 20);
  ASSERT_MSG(!raw.has_value() && raw.error() == std::errc::is_a_directory,
             "reading a directory: ", raw ? std::string("read") : raw.error().message());
  ASSERT_EQ(vesh::platform::write_regular_file(dir.path(), ""),
            std::make_error_code(std::errc::is_a_directory));
  vesh::platform::IoResult<std::uint64_t> size = vesh::platform::regular_file_size(dir.path());
  ASSERT_MSG(!size.has_value() && size.error() == std::errc::is_a_directory, "a directory's size");

  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  REQUIRE_OK(vesh::platform::write_regular_file(a, "first"));
  REQUIRE_OK(vesh::platform::write_file(b, "second"));
  ASSERT_EQ(REQUIRE_OK(vesh::platform::regular_file_size(a)), std::uint64_t{5});
  ASSERT_EQ(vesh::platform::rename_no_replace(a, b), std::make_error_code(std::errc::file_exists));
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(a)), std::string("first"));
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(b)), std::string("second"));
  REQUIRE_OK(vesh::platform::rename_no_replace(a, c));
  ASSERT_EQ(names(dir.path()), (std::set<std::string>{"b", "c"}));
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_regular_file(c, 5)), std::string("first"));
  raw = vesh::platform::read_regular_file(c, 4);
  ASSERT_MSG(!raw.has_value() && raw.error() == std::errc::file_too_large, "one byte over the bound");
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(hostile_identifiers_leave_no_trace),
    TALLY_ENTRY(hostile_info_records_write_no_sentinel),
    TALLY_ENTRY(hostile_settings_documents),
    TALLY_ENTRY(hostile_state_files_load_as_nothing_and_are_consumed),
    TALLY_ENTRY(info_record_that_is_a_directory_writes_no_sentinel),
    TALLY_ENTRY(json_nesting_limit),
    TALLY_ENTRY(platform_record_file_primitives),
    TALLY_ENTRY(read_only_psyche_directory_keeps_the_hook_quiet),
#ifndef _WIN32
    TALLY_ENTRY(record_paths_that_are_fifos_or_devices_return_at_once),
#else
    TALLY_ENTRY(record_paths_that_are_devices_return_at_once),
#endif
    TALLY_ENTRY(records_over_the_size_bound_are_not_read),
    TALLY_ENTRY(spool_db_that_is_not_a_database_is_an_error_and_kept),
    TALLY_ENTRY(spool_directory_that_is_a_file_is_an_error),
    TALLY_ENTRY(spool_refuses_hostile_identifiers_and_creates_nothing),
    TALLY_ENTRY(state_path_that_is_a_directory_loads_as_nothing_and_stays),
    TALLY_ENTRY(unusable_home_stops_with_the_fixed_message),
};

}  // namespace

int main() { return tally::main_with(kTests); }
