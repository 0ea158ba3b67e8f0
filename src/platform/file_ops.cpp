// The entry points of the file functions in the production library: each
// goes straight to the system's own. A file of its own, holding nothing else,
// so that a test program can link the seam of file_seam.h in its place
// without taking anything more from this one.
#include "vesh/platform/platform.h"
#include "platform/platform_internal.h"

namespace vesh::platform {

#define VESH_FILE_OP(result, name, params, args) \
  result name params { return native::name args; }
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP

}  // namespace vesh::platform
