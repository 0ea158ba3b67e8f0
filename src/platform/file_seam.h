// The seam under the platform layer's file functions, for test programs: a
// table of the functions that a test fills with its own (a fault-injecting
// layer, say) and installs, after which every call of platform::NAME, from
// the library or the layer itself, goes to the table.
//
// Test builds only: it lives in vesh_platform_testing, whose entry points
// take the place of the production library's (file_ops.cpp) in a program
// that links it whole (CMake: $<LINK_LIBRARY:WHOLE_ARCHIVE,...>). The
// production library has no seam; nothing here is installed.
//
// Everything below is made from the one list in file_ops.inc: a function
// added there is in the table, the call kinds and their names at once.
// Keeps one pointer, the installed table, read and written atomically.
#pragma once

#include <cstddef>
#include <string_view>

#include "vesh/platform/platform.h"

namespace vesh::platform::file_seam {

// One kind per file function, named after it.
enum class Call {
#define VESH_FILE_OP(result, name, params, args) name,
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
};

inline constexpr std::size_t kCallKinds = 0
#define VESH_FILE_OP(result, name, params, args) +1
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
    ;

// The function's name: "write_file_durable".
std::string_view call_name(Call call);

// One pointer per file function, with its signature.
struct Functions {
#define VESH_FILE_OP(result, name, params, args) result(*name) params = nullptr;
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
};

// The system's own functions: what runs while nothing is installed, and what
// a table's functions call to reach the disk.
const Functions& system_functions();

// Sends every call of a file function to `table` from now on; nullptr sends
// them to the system again. The table (every pointer set) must outlive its
// use: a call already under way finishes in the table it began in.
void divert(const Functions* table);

}  // namespace vesh::platform::file_seam
