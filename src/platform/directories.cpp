// Directories made durable. A source of its own: the file functions it calls
// are reached from outside their own sources, as from the library, so that a
// test build that diverts them diverts these calls too.
#include <vector>

#include "vesh/platform/platform.h"

namespace vesh::platform {

DirectoriesMade create_directories_durable(const fs::path& dir) {
  // The directories about to be made, the outermost last.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !platform::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  DirectoriesMade out;
  if ((out.created = platform::create_directories(dir))) return out;
  for (const fs::path& p : missing) {
    fs::path parent = p.parent_path();
    const fs::path holder = parent.empty() ? fs::path(".") : parent;
    // A sync that fails once is tried once more; one that fails twice is
    // the disk's, and reported.
    std::error_code ec = platform::sync_directory(holder);
    if (ec) ec = platform::sync_directory(holder);
    if (ec && !out.synced) out.synced = ec;
  }
  return out;
}

}  // namespace vesh::platform
