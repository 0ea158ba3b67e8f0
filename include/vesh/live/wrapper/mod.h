// The live wrapper, which keeps a live agent of the agent CLI running and acts
// on it at regular pulses. This module holds the wrapper's state record, the
// choice of the next pulse length (the regular period, or a one-shot override
// used once and then forgotten), the length of that override, and the values
// the wrapper shares with the poll command. Keeps nothing beyond the record
// the caller owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vesh/common/handoff.h"
#include "vesh/live/wrapper/duration.h"

namespace vesh::live::wrapper {

// Marks a process as running under the live wrapper; the one definition the
// poll command uses too.
using common::handoff::UNDER_WRAPPER_ENV;

// The exit status with which the poll command tells the wrapper to defer.
inline constexpr std::int32_t POLL_EXIT_DEFER = 2;

// The wrapper's state. The pulse fields are the ones the pulse choice reads
// and writes; the others belong to the run loop.
struct LiveWrapper {
  std::string agent_id;        // the live agent, e.g. "t"
  std::string psyche_id;       // its psyche companion, e.g. "t-psyche"
  std::string session_id;      // the agent CLI's session, empty until known
  std::string psyche_session;  // the psyche's multiplexer session name
  std::filesystem::path log_path;
  std::filesystem::path exe_path;
  std::string cli_command;     // the agent CLI's command name, "claude"
  // The regular length of a pulse interval, whole seconds.
  std::uint64_t pulse_period_secs = 0;
  // A length for the next interval only; absent when none is pending.
  std::optional<std::uint64_t> pulse_override;
  Instant started_at = Instant::now();  // when the record was built
  std::uint32_t restart_count = 0;
  std::uint32_t echo_count = 0;
  bool handoff_pending = false;

  // The length of the next pulse interval: the pending override, which this
  // takes out (leaving it absent), else the regular period. The period itself
  // never changes here.
  std::uint64_t select_pulse_period();
};

// The one-shot override for a window of `window_secs` of which `elapsed_secs`
// have passed: the time left, never less than 60 seconds (the floor of
// echo_fire::clamp_short_pulse). An elapsed time past the window gives 60.
std::uint64_t pulse_override_for(std::uint64_t window_secs, std::uint64_t elapsed_secs);

}  // namespace vesh::live::wrapper
