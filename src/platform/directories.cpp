// Directories made durable. A source of its own: the file functions it calls
// are reached from outside their own sources, as from the library, so that a
// test build that diverts them diverts these calls too.
#include <vector>

#include "vesh/platform/platform.h"

namespace platform {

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
    std::error_code ec = platform::sync_directory(parent.empty() ? fs::path(".") : parent);
    if (ec && !out.synced) out.synced = ec;
  }
  return out;
}

}  // namespace platform
