// Internal to the library: the forms of its calls that take an agent
// identifier as text, over those that take a veshery::AgentId.
#pragma once

#include <string_view>
#include <utility>

#include "vesh/common/veshery.h"
#include "common/result_try.h"

namespace vesh::common::veshery {

// `op` on the AgentId of `text`, checked once here (AgentId::make); the
// refusal (Error::invalid_id) when it is no agent identifier.
template <class Op>
auto with_agent(std::string_view text, Op&& op) -> decltype(op(std::declval<const AgentId&>())) {
  Result<AgentId> id = AgentId::make(text);
  VESH_TRY(id);
  return op(*id);
}

}  // namespace vesh::common::veshery
