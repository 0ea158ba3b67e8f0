// Built against vesh::platform alone, with no language level set by its
// project: the target must bring C++20 (platform.h needs it).
#include "vesh/platform/platform.h"

static_assert(__cplusplus >= 202002L, "vesh::platform must carry C++20");

int main() {
  vesh::platform::IoResult<vesh::platform::TempDir> dir =
      vesh::platform::TempDir::create("no-standard-");
  return dir && vesh::platform::is_directory(dir->path()) ? 0 : 1;
}
