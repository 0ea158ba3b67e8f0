// Start-up helpers of the live wrapper. relocate_log_file moves a log's
// contents elsewhere while its path stays usable: it copies instead of
// renaming, then empties the source instead of deleting it. Best effort: it
// reports nothing, and a failure leaves the source with its content. Keeps no
// state.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesh::live::start {

// Copies `source` to `dest_dir` joined with `dest_name` (creating `dest_dir`
// with its parents, replacing a file already there), forces the copy and the
// directories that lead to it to stable storage, then truncates `source` to
// zero length, so that after a power loss the log is whole in one place or
// the other. A source that cannot be found or is empty creates nothing, not
// even `dest_dir`; a destination that is the source file itself (by
// identity: its own name however spelt, a hard link, a symbolic link either
// way) copies nothing and empties nothing; a failed copy or sync leaves the
// source untouched.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view dest_name);

}  // namespace vesh::live::start
