// Directory change notification on Windows: ReadDirectoryChangesW on the
// directory opened for overlapped reads, so that a wait can end at a time
// limit; the request is issued when the watch opens, so that changes made
// from then on are queued by the system until the next wait collects them.
// The watch's entry points (DirectoryWatch::open and wait) are in
// watch_calls.cpp.
#include "vesh/platform/watch.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/watch_internal.h"
#include "platform/win32.h"

namespace vesh::platform {
namespace {

// Names, sizes and write times of the directory's entries. A written file's
// size or write time changes with every append SQLite makes.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

}  // namespace

struct DirectoryWatch::Impl {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;  // a request is outstanding
  alignas(DWORD) unsigned char buf[32 * 1024];

  ~Impl() {
    if (dir != INVALID_HANDLE_VALUE) {
      if (pending) {
        ::CancelIoEx(dir, &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(dir, &overlapped, &ignored, TRUE);
      }
      ::CloseHandle(dir);
    }
    if (event != nullptr) ::CloseHandle(event);
  }

  std::error_code issue() {
    ::ResetEvent(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    if (!::ReadDirectoryChangesW(dir, buf, sizeof buf, FALSE, kFilter, nullptr, &overlapped,
                                 nullptr)) {
      return win::last_error();
    }
    pending = true;
    return {};
  }
};

DirectoryWatch::DirectoryWatch(Impl* impl) : impl_(impl) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

IoResult<DirectoryWatch::Impl*> native::open_watch(const fs::path& dir) {
  auto impl = std::make_unique<DirectoryWatch::Impl>();
  // Every sharing mode, so that the watch never stands in the way of a
  // writer, nor of removing the directory.
  impl->dir = ::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, win::kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                            nullptr);
  if (impl->dir == INVALID_HANDLE_VALUE) return unexpected(win::last_error());
  impl->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->event == nullptr) return unexpected(win::last_error());
  if (std::error_code ec = impl->issue()) return unexpected(ec);
  return impl.release();
}

IoResult<DirectoryChanges> native::wait_watch(DirectoryWatch::Impl& impl, std::int64_t timeout_ms) {
  DirectoryChanges out;
  if (!impl.pending) {
    out.gone = true;
    return out;
  }
  const DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout_ms, 0, 0x7FFFFFFF));
  DWORD w = ::WaitForSingleObject(impl.event, ms);
  if (w == WAIT_TIMEOUT) {
    out.timed_out = true;
    return out;
  }
  if (w != WAIT_OBJECT_0) return unexpected(win::last_error());
  DWORD got = 0;
  impl.pending = false;
  if (!::GetOverlappedResult(impl.dir, &impl.overlapped, &got, FALSE)) {
    DWORD code = ::GetLastError();
    // The directory went away under the watch (removed, or its handle made
    // unusable by a pending delete).
    if (code == ERROR_ACCESS_DENIED || code == ERROR_DELETE_PENDING ||
        code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_OPERATION_ABORTED || code == ERROR_NETNAME_DELETED) {
      out.gone = true;
      return out;
    }
    if (code == ERROR_NOTIFY_ENUM_DIR) {
      out.overflowed = true;
    } else {
      return unexpected(win::error_from(code));
    }
  } else if (got == 0) {
    out.overflowed = true;  // more changes than the buffer holds
  }
  for (DWORD at = 0; got != 0 && at + sizeof(FILE_NOTIFY_INFORMATION) <= got;) {
    FILE_NOTIFY_INFORMATION info;
    std::memcpy(&info, impl.buf + at, sizeof info);
    std::wstring wname(info.FileNameLength / sizeof(wchar_t), L'\0');
    std::memcpy(wname.data(), impl.buf + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                info.FileNameLength);
    DirectoryChange c;
    c.name = win::to_utf8_lossy(wname);
    switch (info.Action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME:
        c.kind = DirectoryChange::Kind::kAdded;
        break;
      case FILE_ACTION_REMOVED:
      case FILE_ACTION_RENAMED_OLD_NAME:
        c.kind = DirectoryChange::Kind::kRemoved;
        break;
      default:
        c.kind = DirectoryChange::Kind::kWritten;
        break;
    }
    out.changes.push_back(std::move(c));
    if (info.NextEntryOffset == 0) break;
    at += info.NextEntryOffset;
  }
  // Ask again at once, so that what changes before the next wait is queued.
  if (std::error_code ec = impl.issue()) {
    // A removed directory refuses a new request.
    out.gone = true;
  }
  return out;
}

}  // namespace vesh::platform
