// Threads: what the harness needs to run checks on threads of their own and
// to report where a failure happened. Part of the platform layer (see
// platform.h); the library itself starts no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesh::platform {

// Processors available to this process; 1 when that cannot be told.
unsigned processor_count();
std::uint64_t current_thread_id();
// Names the calling thread, shortened where the system limits the length.
void set_thread_name(std::string_view name);

// A thread started with a stack of its own size (0 takes the default), joined
// by join() or by the destructor.
class Thread {
 public:
  Thread(std::function<void()> body, std::size_t stack_size);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void join();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The calling thread's stack, one symbolised frame a line, innermost first;
// empty where the platform cannot tell.
std::vector<std::string> capture_backtrace();

}  // namespace vesh::platform
