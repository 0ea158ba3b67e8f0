// A scratch directory in memory (/dev/shm) where the system has one, else a
// fresh one in the temporary directory; removed with its contents at the end.
// For tests whose figures do not hang on the disk's speed: counted syncs,
// log sizes, processes killed (not power lost) mid-operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vesh/platform/platform.h"
#include "tally/tally.h"

namespace test_support {

class MemoryScratch {
 public:
  MemoryScratch() {
#ifndef _WIN32
    std::filesystem::path p = std::filesystem::path("/dev/shm") /
                              (std::string("vesh-") += vesh::platform::unique_name_part());
    if (vesh::platform::is_directory("/dev/shm") && !vesh::platform::create_directories(p)) {
      path_ = p;
      return;
    }
#endif
    disk_.emplace(SCRATCH_DIR());
    path_ = disk_->path();
  }
  ~MemoryScratch() {
    if (!disk_) (void)vesh::platform::remove_tree(path_);
  }
  MemoryScratch(const MemoryScratch&) = delete;
  MemoryScratch& operator=(const MemoryScratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<vesh::platform::TempDir> disk_;
  std::filesystem::path path_;
};

}  // namespace test_support
