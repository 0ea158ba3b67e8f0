// What the plugin's processes agree on when one hands over to another: the
// names of the variables through which they signal each other, the install
// path in an installed-plugins manifest, and whether two paths name the same
// file. Pure functions; keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/common/json.h"

namespace vesh::common::handoff {

inline constexpr std::string_view TRAMPOLINE_GUARD_ENV = "QEL_TRAMPOLINE_GUARD";
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "QEL_WRAPPER_HANDOFF";
// Set in a process started as the child of a handoff (read by the poll command).
inline constexpr std::string_view HANDOFF_CHILD_ENV = "VESH_HANDOFF_CHILD";
// Set in a process that runs under the live wrapper.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "VESH_UNDER_WRAPPER";

// The "installPath" text of the first record of "plugins" -> "qel@plovet",
// unchanged; nothing when any step of that path is missing or of another type.
std::optional<std::string> extract_install_path(const Json& manifest);

// Whether `a` and `b` name the same file: equal component by component (no
// file-system access), else equal canonical forms. False when either cannot
// be resolved.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vesh::common::handoff
