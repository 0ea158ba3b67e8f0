// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"

namespace platform {

std::optional<std::string> env_text(std::string_view name) {
  EnvValue v = env_get(name);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.text);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_tree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)remove_tree(path_);
}

}  // namespace platform
