// Directory change notification on Linux: inotify. The watch's entry
// points (DirectoryWatch::open and wait) are in watch_calls.cpp.
#include "vesh/platform/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/watch_internal.h"

namespace vesh::platform {
namespace {

// Reads errno, so call it straight after the failed call, before another can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Entries created, written, closed after writing, removed or renamed, and
// the directory's own end. Opening and reading are left out: a reader of
// the directory's files must not wake its own watch.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// Owns the inotify descriptor, -1 until one is opened. Closing it also drops the watch, so an
// early return from open_watch leaks nothing.
struct DirectoryWatch::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

// These members are defined here because destroying an Impl needs its complete type.
DirectoryWatch::DirectoryWatch(Impl* impl) : impl_(impl) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

IoResult<DirectoryWatch::Impl*> native::open_watch(const fs::path& dir) {
  auto impl = std::make_unique<DirectoryWatch::Impl>();
  // Non-blocking, so that wait_watch can read until the queue is empty and get EAGAIN instead of
  // hanging.
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return unexpected(last_error());
  if (::inotify_add_watch(impl->fd, dir.c_str(), kMask) < 0) return unexpected(last_error());
  return impl.release();
}

IoResult<DirectoryChanges> native::wait_watch(DirectoryWatch::Impl& watch, std::int64_t timeout_ms) {
  DirectoryChanges out;
  const std::int64_t deadline = monotonic_now_ns() + std::max<std::int64_t>(timeout_ms, 0) * 1'000'000;
  for (;;) {
    // Rounded up to whole milliseconds: 1.2 ms left polls for 2. Rounding down would spin on
    // zero-length polls through the last fraction. Recomputed on each pass, so a signal does not
    // lengthen the wait.
    std::int64_t left_ms = (deadline - monotonic_now_ns() + 999'999) / 1'000'000;
    if (left_ms < 0) left_ms = 0;
    pollfd p{watch.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ms, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_error());
    if (n == 0) {
      if (monotonic_now_ns() < deadline) continue;  // woke early: poll rounds down
      out.timed_out = true;
      return out;
    }
    break;
  }
  alignas(inotify_event) char buf[16 * 1024];
  // Drains all that is queued, so one wait can return many changes, in the order the system
  // reported them.
  for (;;) {
    ssize_t got = ::read(watch.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got < 0) return unexpected(last_error());
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      std::string name(buf + at + sizeof ev, ev.len);
      // The system pads the name with NULs: "a.txt" may come with a length of 16 and is cut to 5
      // here.
      name.resize(std::strlen(name.c_str()));
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      // The flags are taken before the empty-name test below, since overflow and the directory's
      // own events carry no name. A result can thus hold a flag and no changes.
      if (ev.mask & IN_Q_OVERFLOW) out.overflowed = true;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) out.gone = true;
      if (name.empty()) continue;
      DirectoryChange c;
      c.name = std::move(name);
      // A rename inside the directory comes as two events: the old name is reported removed, the
      // new one added.
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        c.kind = DirectoryChange::Kind::kAdded;
      } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        c.kind = DirectoryChange::Kind::kRemoved;
      } else if (ev.mask & IN_MODIFY) {
        c.kind = DirectoryChange::Kind::kWritten;
      } else if (ev.mask & IN_CLOSE_WRITE) {
        c.kind = DirectoryChange::Kind::kClosed;
      } else {
        continue;
      }
      out.changes.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace vesh::platform
