// A program with namespaces of its own named as libraries often name theirs
// (`common`, `platform`, `live`, each with an `Error`, and an `Error` at the
// top level), declared before every header the packages install and used
// unqualified after them: it compiles only when nothing installed claims
// those names outside `vesh::` (or `tally::`), and runs to show that both
// its own names and the library's mean what they say.
#include <string>

namespace common {
struct Error {
  int code = 1;
};
}  // namespace common
namespace platform {
struct Error {
  int code = 2;
};
inline int env_set(int value) { return value; }
}  // namespace platform
namespace live {
struct Error {
  int code = 3;
};
namespace wrapper {
inline int select_pulse_period() { return 4; }
}  // namespace wrapper
}  // namespace live
struct Error {
  int code = 5;
};

#include "all_installed_headers.h"  // made by the consumer's CMakeLists.txt

int main() {
  if (common::Error{}.code + platform::Error{}.code + live::Error{}.code + Error{}.code != 11)
    return 2;
  if (platform::env_set(6) != 6 || live::wrapper::select_pulse_period() != 4) return 3;
  // The library's names, beside the program's.
  vesh::common::Error library_error = vesh::common::Error::not_found("nothing here");
  if (library_error.kind != vesh::common::ErrorKind::kNotFound) return 4;
  if (!vesh::common::id_validate::validate_id("alpha")) return 5;
  if (vesh::platform::quote("a\"b") != "\"a\\\"b\"") return 6;
  if (std::string(vesh::version()) != VESH_VERSION_STRING) return 7;
  (void)vesh::platform::write_stdout("own names and the library's apart\n");
  return 0;
}
