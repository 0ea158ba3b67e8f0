/*
 * Plays the disk in memory: a map from a path's normal form to two links, the inode the name leads
 * to now and the one it leads to after a power loss. Writes, truncations and syncs go to the inode
 * that open or find hands out, while renames, removals and directory syncs change only the links.
 * The image copies what the durable links reach, and restore writes one state allowed by that copy
 * over the real directory. A snapshot has to come first, since it clears the map.
 */
#include "support/disk_model.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace test_support::disk {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSector = 512;

// A write past the end fills the gap with zeros: "ab" with "xy" written at offset 4 becomes six
// bytes, two of them zero.
void write_at(std::string& s, std::int64_t offset, std::string_view data) {
  auto off = static_cast<std::size_t>(offset);
  if (s.size() < off + data.size()) s.resize(off + data.size(), '\0');
  std::copy(data.begin(), data.end(), s.begin() + static_cast<std::ptrdiff_t>(off));
}

}  // namespace

std::string key(const fs::path& p) { return p.lexically_normal().string(); }

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Inode::write(std::int64_t offset, std::string_view data) {
  write_at(current, offset, data);
  pending.push_back({Change::Kind::kWrite, offset, std::string(data)});
}

void Inode::truncate(std::int64_t size) {
  current.resize(static_cast<std::size_t>(size), '\0');
  pending.push_back({Change::Kind::kTruncate, size, {}});
}

void Inode::sync() {
  durable = current;
  pending.clear();
}

void Model::snapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
  entries_.clear();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Passing over a directory does not stop the descent into it, so `skip` is asked about its
    // children too.
    if (skip && skip(it->path())) continue;
    auto inode = std::make_shared<Inode>();
    inode->dir = it->is_directory();
    if (!inode->dir) inode->current = inode->durable = read_whole(it->path());
    // Both links share one inode, so later writes to a file already there show up as pending
    // changes in the image.
    entries_[key(it->path())] = Entry{inode, inode};
  }
}

// After a remove the entry is still there with an empty current link, so opening the name again
// makes a new inode while the durable link keeps the old one.
std::shared_ptr<Inode> Model::open(const fs::path& p) {
  Entry& e = entries_[key(p)];
  if (!e.current) {
    e.current = std::make_shared<Inode>();
    if (kEntriesAtOnce) e.durable = e.current;
  }
  return e.current;
}

std::shared_ptr<Inode> Model::find(const fs::path& p) const {
  auto it = entries_.find(key(p));
  return it != entries_.end() ? it->second.current : nullptr;
}

void Model::rename(const fs::path& from, const fs::path& to) {
  Entry& source = entries_[key(from)];
  Entry& target = entries_[key(to)];
  target.current = source.current;
  source.current.reset();
  if (kEntriesAtOnce) {
    target.durable = target.current;
    source.durable.reset();
  }
}

void Model::remove(const fs::path& p) {
  Entry& e = entries_[key(p)];
  e.current.reset();
  if (kEntriesAtOnce) e.durable.reset();
}

void Model::sync_directory(const fs::path& dir) {
  std::string d = key(dir);
  for (auto& [path, e] : entries_) {
    // This covers direct children only. A removed name has no current link, so the sync makes its
    // removal durable as well.
    if (fs::path(path).parent_path().string() == d) e.durable = e.current;
  }
}

CrashImage Model::image(const fs::path& root) const {
  CrashImage image;
  image.root = root;
  for (const auto& [path, e] : entries_) {
    if (e.durable) image.files[path] = {e.durable->dir, e.durable->durable, e.durable->pending};
  }
  return image;
}

void CrashImage::restore(std::uint64_t seed) const {
  std::error_code ec;
  std::vector<fs::path> children;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    children.push_back(it->path());
  }
  for (const fs::path& c : children) fs::remove_all(c, ec);
  std::mt19937_64 rng(seed);
  // Seeds 0 and 1 draw no random numbers. For others the draws follow the order of the map and of
  // the pending changes, so a seed repeats its state.
  auto keep = [&] { return seed == 1 || (seed != 0 && (rng() & 1) != 0); };
  std::string r = key(root);
  for (const auto& [path, f] : files) {
    bool reachable = true;
    for (fs::path up = fs::path(path).parent_path(); key(up) != r && up.has_parent_path();
         up = up.parent_path()) {
      auto it = files.find(key(up));
      if (it == files.end() || !it->second.dir) reachable = false;
    }
    if (!reachable) continue;
    if (f.dir) {
      fs::create_directory(path, ec);
      continue;
    }
    std::string content = f.durable;
    for (const Change& c : f.pending) {
      if (c.kind == Change::Kind::kTruncate) {
        if (keep()) content.resize(static_cast<std::size_t>(c.offset), '\0');
        continue;
      }
      std::int64_t end = c.offset + static_cast<std::int64_t>(c.data.size());
      for (std::int64_t s = c.offset; s < end;) {
        // Cuts at sector borders: 1000 bytes written at 700 give the pieces 700 to 1024, 1024 to
        // 1536 and 1536 to 1700, each kept or lost alone.
        std::int64_t e = std::min(end, (s / kSector + 1) * kSector);
        if (keep()) {
          write_at(content, s,
                   std::string_view(c.data).substr(static_cast<std::size_t>(s - c.offset),
                                                   static_cast<std::size_t>(e - s)));
        }
        s = e;
      }
    }
    std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

}  // namespace test_support::disk
