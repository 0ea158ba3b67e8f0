// Resume's test for worker perches: an identifier that ends in "-w" and one
// or more ASCII digits, with something before the "-w". Pure; no state.
#pragma once

#include <string_view>

namespace vesh::resume {

// True when the last "-w" in `id` (case-sensitive) is not at its start and is
// followed by one or more ASCII digits and nothing else.
bool is_worker_perch(std::string_view id);

}  // namespace vesh::resume
