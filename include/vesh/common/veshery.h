// The shared home tree: where every file the agents share lies, and the one
// place that composes those paths.
//
// Two kinds of interface. The values below (AgentId, Home, Veshery,
// SpoolRoot) compose paths and create nothing: an identifier is checked once,
// when its AgentId is made, and a home is resolved once, when its Home is
// made. The functions after them (qel_home, ..., ready_path) read the
// environment afresh on every call and keep nothing between calls;
// directories that must exist are created on first need.
//
// Their errors follow the library's one rule (see the reference): a call
// that gives a Result gives every refusal as a value, and a call that gives a
// plain value, as these do, throws common::FatalError with the fixed message
// and the cause for what it cannot give: no home can be determined, a
// directory that must exist cannot be created, and, for the forms that take
// an identifier as text, a text that is no identifier ("Invalid agent
// identifier", its error() Error::invalid_id, thrown before anything is
// resolved or created). Text from outside is best made an AgentId first
// (AgentId::make gives the refusal as a value); the forms that take one never
// throw for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vesh/common/error.h"

namespace vesh::common::veshery {

namespace fs = std::filesystem;

// An agent identifier (common/id_validate.h), or the psyche identifier of one
// (the agent's followed by "-psyche", up to 71 bytes), checked when it is
// made: it names one path component and can name no path outside the
// directory it is joined to.
class AgentId {
 public:
  // `text` when it is an agent identifier; else Error::invalid_id. On
  // Windows also kInvalidArgument for an identifier that names a device there
  // ("nul", "con", "com1": platform::names_a_device).
  static Result<AgentId> make(std::string_view text);
  // As make, and also the psyche identifier of an agent.
  static Result<AgentId> make_or_psyche(std::string_view text);

  const std::string& text() const { return text_; }
  // Whether the text ends with "-psyche" (as the psyche identifier of an
  // agent does; "alpha-psyche" is also an agent identifier of its own).
  bool is_psyche() const;
  // The psyche identifier of this agent: its text followed by "-psyche".
  AgentId psyche() const;

  friend bool operator==(const AgentId&, const AgentId&) = default;

 private:
  explicit AgentId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";
// The idle sentinel's file name in the psyche's agent directory.
inline constexpr std::string_view IDLE_SENTINEL_NAME = ".more-done";
// The spool database's file name in an agent's spool directory.
inline constexpr std::string_view SPOOL_DATABASE_NAME = "spool.db";

// A directory that holds agent directories, as the home's veshery directory
// does, and the paths of an agent's files in it.
class Veshery {
 public:
  explicit Veshery(fs::path dir) : dir_(std::move(dir)) {}
  const fs::path& dir() const { return dir_; }

  fs::path agent_dir(const AgentId& id) const;
  fs::path info(const AgentId& id) const;           // "info.json"
  fs::path ready(const AgentId& id) const;          // "ready"
  fs::path has_messages(const AgentId& id) const;   // ".has-messages"
  fs::path wrapper_state(const AgentId& id) const;  // "wrapper-state.json"
  // The ready marker of the agent's psyche, and the idle sentinel in the
  // psyche's directory.
  fs::path psyche_ready(const AgentId& id) const;
  fs::path idle_sentinel(const AgentId& id) const;

 private:
  fs::path dir_;
};

// The home tree as the environment names it when resolved: QEL_HOME when it
// is set, valid text and not empty (verbatim), else the platform default.
class Home {
 public:
  // Creates nothing; throws FatalError as platform_default when QEL_HOME is
  // not usable and no default can be determined.
  static Home resolve();

  const fs::path& dir() const { return dir_; }
  fs::path bin_dir() const;
  Veshery veshery() const;

  // Creates the home directory (with its parents) and then its veshery
  // directory where nothing exists at each path, as veshery_dir() does,
  // throwing its FatalErrors.
  void create_veshery() const;
  // Creates the home directory, as qel_home() does.
  void create_home() const;

 private:
  Home(fs::path dir, bool from_qel_home) : dir_(std::move(dir)), from_qel_home_(from_qel_home) {}
  fs::path dir_;
  bool from_qel_home_ = false;
};

// Where the spools lie: one spool directory per agent under `root`, holding
// SPOOL_DATABASE_NAME and, beside it, SQLite's log and index of it
// (`database` followed by "-wal" and "-shm"). The spool's `root` argument;
// the tool's default root is the home's veshery directory.
class SpoolRoot {
 public:
  explicit SpoolRoot(fs::path root) : root_(std::move(root)) {}
  const fs::path& path() const { return root_; }
  fs::path dir(const AgentId& id) const;
  fs::path database(const AgentId& id) const;
  fs::path log(const AgentId& id) const { return log_of(database(id)); }
  fs::path index(const AgentId& id) const { return index_of(database(id)); }
  // The log and the index beside a database file.
  static fs::path log_of(const fs::path& database) { return fs::path(database) += "-wal"; }
  static fs::path index_of(const fs::path& database) { return fs::path(database) += "-shm"; }

 private:
  fs::path root_;
};

// QEL_HOME when it is set, valid text and not empty (verbatim), else the
// platform default; created with its parents when nothing exists there.
fs::path qel_home();

// LOCALAPPDATA joined with "qel", else USERPROFILE joined with "AppData",
// "Local", "qel". Off Windows, then XDG_DATA_HOME joined with "qel", then HOME
// joined with ".local", "share", "qel". Creates nothing. When none is usable,
// FatalError naming the variables this system reads: "LOCALAPPDATA or
// USERPROFILE must be set on Windows", elsewhere "LOCALAPPDATA, USERPROFILE,
// XDG_DATA_HOME or HOME must be set"; the cause names the last one read
// ("USERPROFILE is not set", "HOME is not valid text", ...).
fs::path platform_default();

// The home joined with "bin" / "veshery", created when missing.
fs::path bin_dir();
fs::path veshery_dir();

// The agent directory of `id` (never created) and its info file and ready
// marker. The home and veshery directories are created when missing.
fs::path vesh_dir(const AgentId& id);
fs::path info_path(const AgentId& id);
fs::path ready_path(const AgentId& id);
// The same for `id` given as text, which must be an agent identifier or the
// psyche identifier of one (the agent's followed by "-psyche"), so that no
// identifier can name a path outside the veshery directory: anything else
// throws FatalError("Invalid agent identifier") carrying Error::invalid_id,
// before anything is resolved or created.
fs::path vesh_dir(std::string_view id);
fs::path info_path(std::string_view id);
fs::path ready_path(std::string_view id);

}  // namespace vesh::common::veshery
