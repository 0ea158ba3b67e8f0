// The shared home tree: where every file the agents share lies, and the one
// place that composes those paths.
//
// Reads the environment afresh on every call and keeps nothing between calls.
// Directories that must exist are created on first need. When one cannot be
// created, or no home can be determined, the call throws common::FatalError
// with the fixed message and the cause.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesh::common::veshery {

namespace fs = std::filesystem;

// QEL_HOME when it is set, valid text and not empty (verbatim), else the
// platform default; created with its parents when nothing exists there.
fs::path qel_home();

// LOCALAPPDATA joined with "qel", else USERPROFILE joined with "AppData",
// "Local", "qel". Off Windows, then XDG_DATA_HOME joined with "qel", then HOME
// joined with ".local", "share", "qel". Creates nothing.
fs::path platform_default();

// The home joined with "bin" / "veshery", created when missing.
fs::path bin_dir();
fs::path veshery_dir();

// The agent directory of `id` (never created) and its info file and ready
// marker. The home and veshery directories are created when missing. `id`
// must be an agent identifier or the psyche identifier of one (the agent's
// followed by "-psyche"); anything else is refused with FatalError("Invalid
// agent identifier") carrying Error::invalid_id, so that no identifier can
// name a path outside the veshery directory.
fs::path vesh_dir(std::string_view id);
fs::path info_path(std::string_view id);
fs::path ready_path(std::string_view id);

}  // namespace vesh::common::veshery
