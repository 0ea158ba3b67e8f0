// The parts of the platform layer that are the same on every system.
#include <atomic>
#include <optional>
#include <random>
#include <utility>

#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/platform_internal.h"

namespace vesh::platform {

// Builds scratch directories, unique file names and the cleanup of abandoned files on top of the
// system-specific calls for ids, clock, environment and files. A TempDir owns the directory that
// create() made and removes the whole tree when it is destroyed or assigned over; an empty path
// marks one that owns nothing. unique_name_part() and remove_leftovers() are tied by the name
// format pid-tid-16 characters, which owner_of() parses, so the format can only be changed in both
// places together.
std::optional<std::string> env_text(std::string_view name) {
  EnvValue v = env_get(name);
  if (!v.is_text()) return std::nullopt;
  return std::move(v.text);
}

namespace {

// This thread's generator. Its draws are the random part of names that
// other machines make in the same directories, so its seed takes 128 bits
// of the system's random source (one draw gives 32) and the clock.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    const auto now = static_cast<std::uint64_t>(monotonic_now_ns());
    std::seed_seq seed{device(), device(), device(), device(), static_cast<unsigned>(now),
                       static_cast<unsigned>(now >> 32)};
    return std::mt19937_64(seed);
  }();
  return rng;
}

}  // namespace

IoResult<TempDir> TempDir::create(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  std::mt19937_64& rng = thread_rng();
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
  // Process and thread ids keep apart every caller on this machine while
  // they live; the random bits keep apart machines sharing the directory.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string random(16, '0');
  std::uint64_t bits = thread_rng()();
  for (char& c : random) {
    c = kHex[bits & 0xF];
    bits >>= 4;
  }
  return std::to_string(process_id()) + "-" + std::to_string(current_thread_id()) + "-" + random;
}

namespace {

// The process and thread ids at the start of `part`, a unique_name_part().
std::optional<std::pair<std::uint64_t, std::uint64_t>> owner_of(std::string_view part) {
  // Takes one number and the '-' after it off the front of part, so that successive calls read
  // successive fields: "12-7-0123456789abcdef" gives 12, then 7, and leaves the 16 characters.
  auto number = [&part]() -> std::optional<std::uint64_t> {
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < part.size() && n < 20 && part[n] >= '0' && part[n] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(part[n] - '0');
      ++n;
    }
    if (n == 0 || n == part.size() || part[n] != '-') return std::nullopt;
    part.remove_prefix(n + 1);
    return v;
  };
  std::optional<std::uint64_t> pid = number();
  if (!pid) return std::nullopt;
  std::optional<std::uint64_t> tid = number();
  if (!tid || part.size() != 16) return std::nullopt;
  return std::make_pair(*pid, *tid);
}

}  // namespace

std::size_t remove_leftovers(const fs::path& dir, const std::vector<std::string>& prefixes) {
  IoResult<std::vector<std::string>> names = list_directory(dir.empty() ? fs::path(".") : dir);
  if (!names) return 0;
  const std::uint64_t self = process_id(), thread = current_thread_id();
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> owner;
    for (const std::string& prefix : prefixes) {
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
        owner = owner_of(std::string_view(name).substr(prefix.size()));
      if (owner) break;
    }
    if (!owner) continue;
    // Within this process only the calling thread's own names count as left over, since another
    // thread may still be using its file; the caller must therefore have none of its own in use. A
    // first number beyond 32 bits is kept, because the cast would turn it into some other
    // process's id.
    bool gone = owner->first == self ? owner->second == thread
                                     : owner->first <= 0xFFFFFFFFu &&
                                           !process_exists(static_cast<std::uint32_t>(owner->first));
    if (gone && !remove_file(dir / path_from_utf8(name))) ++removed;
  }
  return removed;
}

std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value, so it is cleared here; otherwise the source's
  // destructor could remove the directory that now belongs to this object.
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

}  // namespace vesh::platform
