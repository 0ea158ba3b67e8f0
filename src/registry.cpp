/*
 * Joins the modules' check lists, in the order of VESH_REGISTERED_MODULES, into one table of
 * pointers, built on the first call of registry() and shared by later ones.
 */
#include "registry.h"

#include <vector>

// Each module exports its checks, in name order, from the end of its source.
#define VESH_MODULE_CHECKS(ns, prefix, count) \
  namespace vesh::ns::tests {                 \
  std::span<const tally::TestEntry> checks(); \
  }
VESH_REGISTERED_MODULES(VESH_MODULE_CHECKS)
#undef VESH_MODULE_CHECKS

namespace vesh {

std::span<const tally::TestEntry* const> registry() {
  static const std::vector<const tally::TestEntry*> table = [] {
#define VESH_MODULE_TABLE(ns, prefix, count) ns::tests::checks(),
    const std::span<const tally::TestEntry> modules[] = {
        VESH_REGISTERED_MODULES(VESH_MODULE_TABLE)};
#undef VESH_MODULE_TABLE
    std::vector<const tally::TestEntry*> out;
    for (std::span<const tally::TestEntry> m : modules) {
      // The table keeps these addresses, so each checks() must return a span over static storage.
      for (const tally::TestEntry& e : m) out.push_back(&e);
    }
    return out;
  }();
  return table;
}

}  // namespace vesh
