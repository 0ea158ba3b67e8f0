// Function names for the frames of a backtrace on Windows, from the system's
// DbgHelp: the program's PDB in an MSVC build; in a mingw-w64 build only what
// DbgHelp can read of its DWARF (Wine's reads it, Windows' does not).
#include "platform/win32.h"

#include <dbghelp.h>

#include <mutex>

namespace vesh::platform::win {

std::string symbol_at(const void* address) {
  // DbgHelp is not thread-safe: one caller at a time, one initialisation.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const bool ready = [] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
    return ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  if (!ready) return {};
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 512];
  auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
  info->SizeOfStruct = sizeof(SYMBOL_INFO);
  info->MaxNameLen = 511;
  DWORD64 displacement = 0;
  if (!::SymFromAddr(::GetCurrentProcess(), reinterpret_cast<DWORD64>(address), &displacement,
                     info)) {
    return {};
  }
  return std::string(info->Name, info->NameLen);
}

}  // namespace vesh::platform::win
