#include "registry.h"

#include <vector>

// Each module exports its checks, in name order, from the end of its source.
#define VESH_MODULE_CHECKS(ns) \
  namespace ns::tests {        \
  std::span<const tally::TestEntry> checks(); \
  }

VESH_MODULE_CHECKS(common::handoff)
VESH_MODULE_CHECKS(common::id_validate)
VESH_MODULE_CHECKS(common::spool)
VESH_MODULE_CHECKS(common::tessel)
VESH_MODULE_CHECKS(common::types)
VESH_MODULE_CHECKS(common::veshery)
VESH_MODULE_CHECKS(common::wrapper_state)
VESH_MODULE_CHECKS(live::start)
VESH_MODULE_CHECKS(live::wrapper)
VESH_MODULE_CHECKS(live::wrapper::echo_fire)
VESH_MODULE_CHECKS(live::wrapper::lifecycle)
VESH_MODULE_CHECKS(vesh::hook_idle)
VESH_MODULE_CHECKS(vesh::plugin_session_start)
VESH_MODULE_CHECKS(vesh::poll)
VESH_MODULE_CHECKS(vesh::resume)

namespace vesh {

std::span<const tally::TestEntry* const> registry() {
  // Modules in the byte order of their check prefixes, so that the whole
  // table is in name order.
  static const std::vector<const tally::TestEntry*> table = [] {
    const std::span<const tally::TestEntry> modules[] = {
        common::handoff::tests::checks(),
        common::id_validate::tests::checks(),
        common::spool::tests::checks(),
        common::tessel::tests::checks(),
        common::types::tests::checks(),
        common::veshery::tests::checks(),
        common::wrapper_state::tests::checks(),
        live::start::tests::checks(),
        live::wrapper::echo_fire::tests::checks(),
        live::wrapper::lifecycle::tests::checks(),
        live::wrapper::tests::checks(),
        vesh::hook_idle::tests::checks(),
        vesh::plugin_session_start::tests::checks(),
        vesh::poll::tests::checks(),
        vesh::resume::tests::checks(),
    };
    std::vector<const tally::TestEntry*> out;
    for (std::span<const tally::TestEntry> m : modules) {
      for (const tally::TestEntry& e : m) out.push_back(&e);
    }
    return out;
  }();
  return table;
}

}  // namespace vesh
