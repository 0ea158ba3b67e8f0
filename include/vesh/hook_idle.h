// The idle hook: when a live agent goes idle, it leaves the zero-byte sentinel
// ".more-done" in the directory of the agent's psyche companion ("<id>-psyche"),
// which the live wrapper's echo-fire decision then finds and ages.
//
// Best effort: every missing or unusable input makes it quietly do nothing,
// and it reports nothing. Reads the agent's record afresh on every call and
// keeps nothing between calls.
#pragma once

#include <string_view>

#include "vesh/common/veshery.h"

namespace vesh::hook_idle {

// The variable that, set to any non-empty text, turns the hook off.
inline constexpr std::string_view ECHO_COMMUNE_ENV = "VESH_ECHO_COMMUNE";
// The sentinel's file name in the psyche companion's directory.
inline constexpr std::string_view SENTINEL_NAME = common::veshery::IDLE_SENTINEL_NAME;

// Creates or truncates the sentinel of agent `id` when the guard is not set,
// the agent's record reads, its perch is live, its session_id is not empty
// and the psyche companion's "ready" marker exists. With the guard set it
// touches no path at all; an `id` that is not a valid agent identifier makes
// it do nothing. The record is read as common::read_record_file reads it, and
// the sentinel is written only as a regular file, so nothing at either path
// (a FIFO, a link to a device) can block the hook. Throws only the home
// tree's FatalError (no home, a directory that cannot be created).
void write_idle_sentinel(std::string_view id);

}  // namespace vesh::hook_idle
