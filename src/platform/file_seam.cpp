// The test build's entry points of the file functions: each goes to the
// installed table, else to the system's own. Linked whole into a test
// program, they take the place of file_ops.cpp's.
#include "platform/file_seam.h"

#include <atomic>

#include "platform/platform_internal.h"

namespace vesh::platform {

namespace file_seam {
namespace {

std::atomic<const Functions*> g_table{nullptr};

}  // namespace

std::string_view call_name(Call call) {
  static constexpr std::string_view kNames[kCallKinds] = {
#define VESH_FILE_OP(result, name, params, args) #name,
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
  };
  return kNames[static_cast<std::size_t>(call)];
}

const Functions& system_functions() {
  static const Functions kSystem = {
#define VESH_FILE_OP(result, name, params, args) .name = &native::name,
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
  };
  return kSystem;
}

void divert(const Functions* table) { g_table.store(table, std::memory_order_release); }

}  // namespace file_seam

#define VESH_FILE_OP(result, name, params, args)                                   \
  result name params {                                                             \
    const file_seam::Functions* table = file_seam::g_table.load(std::memory_order_acquire); \
    return table != nullptr ? table->name args : native::name args;                \
  }
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP

}  // namespace vesh::platform
