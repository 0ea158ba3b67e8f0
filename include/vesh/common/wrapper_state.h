// The handoff state one live wrapper leaves for its successor: a small JSON
// file replaced whole by a rename, so that a reader sees the previous file or
// the new one and never a part, and consumed by the reader, so that each
// handoff is taken at most once. Safe with several writers and readers in
// several processes at once. Keeps nothing between calls; takes no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/common/error.h"

namespace vesh::common::wrapper_state {

namespace fs = std::filesystem;

struct WrapperHandoffState {
  std::string session_uuid;  // the agent CLI session carried over; any text
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;  // whole seconds since 1970 UTC

  friend bool operator==(const WrapperHandoffState&, const WrapperHandoffState&) = default;
};

std::string debug_repr(const WrapperHandoffState& state);

// The file's text: an object of the three members in declaration order, one a
// line indented by two spaces, no line break after the closing brace. Fails
// (kInvalidData) only when `session_uuid` is not UTF-8.
Result<std::string> to_json(const WrapperHandoffState& state);

// The record held by `text`: one JSON object with the three members in any
// order (further members ignored). Nothing when a member is missing or given
// twice, of the wrong type, fractional or out of its range.
std::optional<WrapperHandoffState> parse(std::string_view text);

// The stem of the names write_atomic stages the file under: `target` with the
// extension of its name replaced by "json.tmp" ("state.json" ->
// "state.json.tmp"; a name without an extension, or a dot-file like ".state",
// gets ".json.tmp" appended). Each call adds "." and unique_name_part().
fs::path temp_path(const fs::path& target);

// Writes `state` to a temporary file of this call's own beside `target`,
// forces it to stable storage, renames it over `target` and then syncs the
// directory (once more when that fails). So at every instant `target` is
// absent, the old complete document or a new complete one, also with several
// writers at once, and a success survives a power loss. A `session_uuid`
// that is not UTF-8 is kInvalidData (the message names the target and ends
// in the JSON library's), and no file is touched. Gives the I/O error
// (kIo, cause set; the message names the target, the step and the file) of
// the step that failed, after removing the temporary file; when both
// directory syncs fail, the new document is in place but the error stands.
// The first write into a directory in a process also removes the
// temporaries and claims there of processes that no longer exist
// (platform::remove_leftovers).
Result<void> write_atomic(const fs::path& target, const WrapperHandoffState& state);

// The record in the file at `path`, consuming the file. The reader claims
// the file by renaming it to a name of its own beside it ("<name>.claim." and
// unique_name_part()) and syncing the directory, then reads and deletes what
// it claimed: a state written meanwhile stays pending, of two readers only
// one gets a state, and a power loss cannot bring back one handed out.
// Nothing, and the file put back, when the directory sync fails. Nothing,
// and the file left where it is, when it is missing or cannot be
// read as a record (see read_record_file: not a regular file, over
// MAX_RECORD_BYTES, not UTF-8; a claimed file of that kind is put back unless
// a newer state has taken its place; a file put back is synced back); nothing,
// and the file deleted, when it is malformed. A failed deletion is tried once
// more; a claim left behind all the same is a state taken once and lost.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path);

}  // namespace vesh::common::wrapper_state
