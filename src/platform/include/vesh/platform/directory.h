// Listing a directory and reading the standard input: what a console tool
// on the library needs beyond platform.h. Keeps nothing between calls.
#pragma once

#include <string>
#include <vector>

#include "vesh/platform/platform.h"

namespace platform {

// The names of the entries of directory `dir` (not "." or ".."), UTF-8, in
// no particular order. The error when `dir` cannot be listed (missing, not a
// directory, not readable).
IoResult<std::vector<std::string>> list_directory(const fs::path& dir);

// Everything on the process's standard input up to its end, as bytes.
IoResult<std::string> read_stdin();

}  // namespace platform
