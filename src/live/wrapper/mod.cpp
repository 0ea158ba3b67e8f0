#include "vesh/live/wrapper/mod.h"

#include "vesh/live/wrapper/echo_fire.h"

namespace vesh::live::wrapper {

// Reading the period consumes the override, so call this once for each pulse and keep the result;
// a second call just to look would return the regular period. Presence decides and not the value,
// so an override of 0 would be returned as 0.
std::uint64_t LiveWrapper::select_pulse_period() {
  std::optional<std::uint64_t> taken = pulse_override;
  pulse_override.reset();
  return taken ? *taken : pulse_period_secs;
}

std::uint64_t pulse_override_for(std::uint64_t window_secs, std::uint64_t elapsed_secs) {
  // The comparison keeps the unsigned subtraction from wrapping: 901 s elapsed of 900 leaves 0 and
  // not a number near 2^64. The clamp then raises 0 to 60.
  std::uint64_t left = elapsed_secs < window_secs ? window_secs - elapsed_secs : 0;
  return echo_fire::clamp_short_pulse(left);
}

}  // namespace vesh::live::wrapper

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "live::wrapper::tests::"
#define TALLY_SOURCE "src\\live\\wrapper\\mod"

namespace vesh::live::wrapper::tests {

// A record with the placeholder values of the run loop's fields.
LiveWrapper wrapper(std::uint64_t period, std::optional<std::uint64_t> override_secs) {
  // Designated initializers must follow the order in which the fields are declared, so reordering
  // the struct means reordering this list.
  return LiveWrapper{
      .agent_id = "t",
      .psyche_id = "t-psyche",
      .session_id = "",
      .psyche_session = "t-psyche-0-00-00",
      .log_path = "/nonexistent-test.log",
      .exe_path = "/nonexistent-exe",
      .cli_command = "claude",
      .pulse_period_secs = period,
      .pulse_override = override_secs,
      .started_at = Instant::now(),
      .restart_count = 0,
      .echo_count = 0,
      .handoff_pending = false,
  };
}

using OptSecs = std::optional<std::uint64_t>;

TALLY_CHECK(override_floor_math_14min_ctx_yields_60s) {
  const std::uint64_t window = 15 * 60;
  // 14 minutes leave exactly the floor of 60 s, 10 minutes leave 300 s untouched, and 899 s leave
  // 1 s, which is raised to 60.
  ASSERT_EQ(pulse_override_for(window, 14 * 60), std::uint64_t{60});
  ASSERT_EQ(pulse_override_for(window, 10 * 60), std::uint64_t{300});
  ASSERT_EQ(pulse_override_for(window, 899), std::uint64_t{60});
}

TALLY_CHECK(poll_exit_code_contract_is_2_for_defer) {
  // Compared with a literal so that a change to the constant shows up here.
  ASSERT_EQ(POLL_EXIT_DEFER, 2);
}

TALLY_CHECK(select_pulse_period_second_call_reverts_to_period) {
  LiveWrapper w = wrapper(1200, 120);
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{120});
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{1200});
  // The third call shows that the regular period stays in force and does not alternate with the
  // override.
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{1200});
}

TALLY_CHECK(select_pulse_period_uses_override_when_set) {
  LiveWrapper w = wrapper(1200, 120);
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{120});
  // Looks at the field itself, to show that the selection emptied it.
  ASSERT_EQ(w.pulse_override, OptSecs());
}

TALLY_CHECK(select_pulse_period_uses_period_when_no_override) {
  LiveWrapper w = wrapper(1200, std::nullopt);
  ASSERT_EQ(w.select_pulse_period(), std::uint64_t{1200});
  ASSERT_EQ(w.pulse_override, OptSecs());
}

TALLY_CHECK(under_wrapper_env_name_matches_poll_contract) {
  ASSERT_EQ(UNDER_WRAPPER_ENV, "VESH_UNDER_WRAPPER");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(override_floor_math_14min_ctx_yields_60s),
      TALLY_ENTRY(poll_exit_code_contract_is_2_for_defer),
      TALLY_ENTRY(select_pulse_period_second_call_reverts_to_period),
      TALLY_ENTRY(select_pulse_period_uses_override_when_set),
      TALLY_ENTRY(select_pulse_period_uses_period_when_no_override),
      TALLY_ENTRY(under_wrapper_env_name_matches_poll_contract),
  };
  return kChecks;
}

}  // namespace vesh::live::wrapper::tests
#endif  // VESH_WITH_CHECKS
