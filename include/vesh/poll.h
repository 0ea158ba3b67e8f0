// Helpers of the poll command: its argument list, and whether this process is
// the child of a handoff. Keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesh::poll {

// "poll", `id` verbatim, "listen", then "--psyche" when `psyche`, else
// "--live" when `live`. Never anything else.
std::vector<std::string> rewrite_poll_argv(std::string_view id, bool live, bool psyche);

// Whether VESH_HANDOFF_CHILD is set to valid text (the empty text counts).
bool is_handoff_child();

}  // namespace vesh::poll
