// The rule for agent identifiers: 1 to 64 bytes, each an ASCII letter, an
// ASCII digit, "-" or "_". Identifiers become directory names and appear in
// command lines, so nothing else is allowed anywhere. Keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "vesh/platform/expected.h"

namespace vesh::common::id_validate {

// The rejected text, copied.
struct InvalidId {
  std::string id;
};

// Success, or InvalidId when `id` breaks the rule. No other effect. Callers
// that refuse the identifier give common::Error::invalid_id.
platform::Expected<void, InvalidId> validate_id(std::string_view id);

std::string debug_repr(const InvalidId& e);

}  // namespace vesh::common::id_validate
