// Opening only what exists (open_existing.h) on POSIX: SQLite's "open"
// entry, open(2) with a mode passed as an int, without O_CREAT.
#include "platform/open_existing.h"

#include <fcntl.h>

#include <atomic>

namespace vesh::platform::open_existing {
namespace {

using Open = int (*)(const char*, int, int);

std::atomic<Open> g_real{nullptr};
thread_local int t_only = 0;

int open_call(const char* path, int flags, int mode) {
  if (t_only > 0) flags &= ~(O_CREAT | O_EXCL);
  return g_real.load(std::memory_order_acquire)(path, flags, mode);
}

}  // namespace

const char* call_name() { return "open"; }

SystemCall wrap(SystemCall real) {
  const auto wrapper = reinterpret_cast<SystemCall>(&open_call);
  if (real != wrapper && real != nullptr) {
    Open expected = nullptr;
    g_real.compare_exchange_strong(expected, reinterpret_cast<Open>(real), std::memory_order_acq_rel);
  }
  return wrapper;
}

Only::Only() { ++t_only; }
Only::~Only() { --t_only; }

}  // namespace vesh::platform::open_existing
