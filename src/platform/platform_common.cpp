// The parts of the platform layer that are the same on every system.
#include <atomic>
#include <random>

#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/platform_internal.h"

namespace platform {

std::optional<std::string> env_text(std::string_view name) {
  EnvValue v = env_get(name);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.text);
}

IoResult<TempDir> TempDir::create(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(monotonic_now_ns())};
  fs::path base = temp_dir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    name += std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
            std::to_string(rng() % 1'000'000'000);
    fs::path candidate = base / path_from_utf8(name);
    std::error_code ec = create_new_directory(candidate);
    if (!ec) return TempDir(candidate);
    if (ec != std::errc::file_exists) return unexpected(ec);
  }
  return unexpected(std::make_error_code(std::errc::file_exists));
}

std::string unique_name_part() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(monotonic_now_ns())};
  // Process and thread ids keep apart every caller on this machine while
  // they live; the random bits keep apart machines sharing the directory.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string random(16, '0');
  std::uint64_t bits = rng();
  for (char& c : random) {
    c = kHex[bits & 0xF];
    bits >>= 4;
  }
  return std::to_string(process_id()) + "-" + std::to_string(current_thread_id()) + "-" + random;
}

// Both systems' file-system libraries do these two alike.
std::error_code native::create_directories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // Another thread may have created it between the test and the creation.
  if (ec && native::is_directory(p)) ec.clear();
  return ec;
}

std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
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
