// One model of a disk under power loss, shared by the two fault-injecting
// layers of tests/support: the SQLite VFS (fault_vfs) and the platform
// layer's seam (fault_fs). Each tells the model what its calls did; the
// model keeps, for every name below a root, the file it leads to now and
// the one it leads to after a power loss, and for every file what it holds
// now, what it held at its last sync and the writes and truncations since.
//
// A power loss keeps what was synced; of each pending write each 512-byte
// sector, and each pending truncation, may be kept or lost. A name created,
// renamed or removed becomes durable when its directory is synced, on
// Windows at once (the volume journals it; there is no directory sync).
//
// Not thread-safe: a model belongs to the session of one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

namespace disk {

#ifdef _WIN32
inline constexpr bool kEntriesAtOnce = true;
#else
inline constexpr bool kEntriesAtOnce = false;
#endif

// A write or a truncation since the file's last sync.
struct Change {
  enum class Kind { kWrite, kTruncate };
  Kind kind = Kind::kWrite;
  std::int64_t offset = 0;  // a write's offset, or a truncation's new size
  std::string data;         // a write's bytes
};

// A file (or a directory, which holds no data of its own).
struct Inode {
  bool dir = false;
  std::string current;          // what it holds now
  std::string durable;          // what it held at its last sync
  std::vector<Change> pending;  // since then, in order

  void write(std::int64_t offset, std::string_view data);
  void truncate(std::int64_t size);
  void sync();
};

// What the disk holds after a power loss: for each name whose entry is
// durable, the file's synced contents and the changes that may or may not
// have reached the disk.
struct CrashImage {
  struct File {
    bool dir = false;
    std::string durable;
    std::vector<Change> pending;
  };
  std::filesystem::path root;
  std::map<std::string, File> files;  // full paths (normal form)

  // Replaces everything below the root by one state the disk may hold: each
  // pending change (each sector of a write) kept or lost as the seed decides,
  // seed 0 losing every one and seed 1 keeping every one. A name survives
  // only where every directory above it did.
  void restore(std::uint64_t seed) const;
};

class Model {
 public:
  // Forgets everything, then takes every file and directory below `root` as
  // durable, but those `skip` names (nothing for an empty function).
  void snapshot(const std::filesystem::path& root,
                const std::function<bool(const std::filesystem::path&)>& skip = {});
  // The file `p` leads to, made empty (its name not yet durable) where there
  // is none.
  std::shared_ptr<Inode> open(const std::filesystem::path& p);
  // The file `p` leads to now, or nothing.
  std::shared_ptr<Inode> find(const std::filesystem::path& p) const;
  void make_directory(const std::filesystem::path& p) { open(p)->dir = true; }
  void rename(const std::filesystem::path& from, const std::filesystem::path& to);
  void remove(const std::filesystem::path& p);
  // The names in `dir` become durable as they are now.
  void sync_directory(const std::filesystem::path& dir);
  CrashImage image(const std::filesystem::path& root) const;

 private:
  struct Entry {
    std::shared_ptr<Inode> current;  // the file the name leads to now
    std::shared_ptr<Inode> durable;  // the one it leads to after a power loss
  };
  std::map<std::string, Entry> entries_;
};

// The key of `p` in a model: its normal form.
std::string key(const std::filesystem::path& p);
// What the file `p` holds (empty when it cannot be read).
std::string read_whole(const std::filesystem::path& p);

}  // namespace disk
}  // namespace test_support
