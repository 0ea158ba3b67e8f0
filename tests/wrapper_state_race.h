// What the writers of the handoff-state race test write, shared by the test
// and its worker: state SEQ of writer WRITER, padded so that a torn file would
// be long enough to show.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesh/common/wrapper_state.h"

namespace race {

inline constexpr std::size_t kPadding = 4000;

inline std::string uuid_of(int writer, std::uint32_t seq) {
  std::string out = "w";
  out += std::to_string(writer);
  out += '-';
  out += std::to_string(seq);
  out += '-';
  out.append(kPadding, 'x');
  return out;
}

inline vesh::common::wrapper_state::WrapperHandoffState expected_state(int writer,
                                                                       std::uint32_t seq) {
  return {uuid_of(writer, seq), seq, -1'000'000'000'000LL * (writer + 1) - seq};
}

// The writer and sequence number that uuid_of made `uuid` from, if it did.
inline std::optional<std::pair<int, std::uint32_t>> parse_uuid(std::string_view uuid) {
  if (!uuid.starts_with('w')) return std::nullopt;
  int writer = 0;
  std::uint32_t seq = 0;
  const char* end = uuid.data() + uuid.size();
  auto [after_writer, ec1] = std::from_chars(uuid.data() + 1, end, writer);
  if (ec1 != std::errc{} || after_writer == end || *after_writer != '-') return std::nullopt;
  auto [after_seq, ec2] = std::from_chars(after_writer + 1, end, seq);
  if (ec2 != std::errc{} || after_seq == end || *after_seq != '-') return std::nullopt;
  if (uuid != uuid_of(writer, seq)) return std::nullopt;
  return std::make_pair(writer, seq);
}

}  // namespace race
