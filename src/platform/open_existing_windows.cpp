// Opening only what exists (open_existing.h) on Windows: SQLite's
// "CreateFileW" entry with a disposition that creates nothing.
#include "platform/open_existing.h"

#include <atomic>

#include "platform/win32.h"

namespace vesh::platform::open_existing {
namespace {

using CreateFile = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                   HANDLE);

// Null until wrap() is first given a real call, so the wrapper must not run before that.
std::atomic<CreateFile> g_real{nullptr};
// A depth, not a flag: with two nested Only scopes it goes 1, 2, 1, 0, and creation stays off
// until the outer one ends.
thread_local int t_only = 0;

HANDLE WINAPI create_file_call(LPCWSTR name, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE model) {
  if (t_only > 0) {
    // CREATE_NEW never opens an existing file, so no disposition can stand in for it; it fails
    // here without reaching the system.
    if (disposition == CREATE_NEW) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (disposition == OPEN_ALWAYS) disposition = OPEN_EXISTING;
    // Still empties a file that exists, but fails where there is none.
    if (disposition == CREATE_ALWAYS) disposition = TRUNCATE_EXISTING;
  }
  return g_real.load(std::memory_order_acquire)(name, access, share, security, disposition, flags,
                                                model);
}

}  // namespace

const char* call_name() { return "CreateFileW"; }

SystemCall wrap(SystemCall real) {
  const auto wrapper = reinterpret_cast<SystemCall>(&create_file_call);
  // Keeping the wrapper as its own target would make it call itself without end.
  if (real != wrapper && real != nullptr) {
    CreateFile expected = nullptr;
    // Succeeds only while g_real is null, so a later, different call is ignored.
    g_real.compare_exchange_strong(expected, reinterpret_cast<CreateFile>(real),
                                   std::memory_order_acq_rel);
  }
  return wrapper;
}

Only::Only() { ++t_only; }
// Must run on the thread that constructed the object, since the count is per thread.
Only::~Only() { --t_only; }

}  // namespace vesh::platform::open_existing
