/*
 * Answers with the version text, VESH_VERSION_STRING, as a non-owning view.
 */
#include "vesh/version.h"

namespace vesh {

std::string_view version() { return VESH_VERSION_STRING; }

}  // namespace vesh
