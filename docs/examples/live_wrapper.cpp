// The live wrapper's helpers: the echo-fire decision from the idle
// sentinel's age, the pulse lengths, the launch time between the two clocks,
// and log relocation.
#include <fstream>

#include "example.h"
#include "vesh/live/start.h"
#include "vesh/live/wrapper/echo_fire.h"
#include "vesh/live/wrapper/lifecycle.h"
#include "vesh/live/wrapper/mod.h"

namespace fs = std::filesystem;
using namespace vesh::live::wrapper;
using example::expect;

int main() {
  example::Scratch scratch;
  const fs::path sentinel = scratch.path() / ".more-done";

  // No sentinel: nothing to fire for. A fresh one: not yet, and how long.
  expect(echo_fire::fire_decision(sentinel, echo_fire::ECHO_COMMUNE_WINDOW) ==
             echo_fire::EchoFireDecision{echo_fire::SkipNoSentinel{}},
         "no sentinel");
  std::ofstream(sentinel).flush();
  echo_fire::EchoFireDecision fresh =
      echo_fire::fire_decision(sentinel, echo_fire::ECHO_COMMUNE_WINDOW);
  // (A sentinel dated in the future counts as older than any window: Fire.)
  if (auto* wait = std::get_if<echo_fire::SkipSentinelFresh>(&fresh)) {
    expect(wait->remaining <= echo_fire::ECHO_COMMUNE_WINDOW, "at most the window");
  } else {
    expect(std::holds_alternative<echo_fire::Fire>(fresh), "fresh or fire, never skip");
  }
  expect(echo_fire::should_fire(sentinel, Duration::ZERO), "the zero window fires");

  // The decision from an age, with no clock: equality fires.
  expect(echo_fire::decision_for_age(Duration::from_secs(900), echo_fire::ECHO_COMMUNE_WINDOW) ==
             echo_fire::EchoFireDecision{echo_fire::Fire{}},
         "900 s of a 900 s window fires");
  expect(echo_fire::decision_for_age(Duration::from_secs(840), echo_fire::ECHO_COMMUNE_WINDOW) ==
             echo_fire::EchoFireDecision{echo_fire::SkipSentinelFresh{Duration::from_secs(60)}},
         "60 s left");

  // Pulses: an override is used once, and never shorter than 60 s.
  LiveWrapper wrapper;
  wrapper.agent_id = "t";
  wrapper.psyche_id = "t-psyche";
  wrapper.pulse_period_secs = 300;
  wrapper.pulse_override = pulse_override_for(900, 880);
  expect(*wrapper.pulse_override == 60, "20 s left is raised to 60");
  expect(wrapper.select_pulse_period() == 60, "the override once");
  expect(wrapper.select_pulse_period() == 300, "then the period");

  // The launch epoch between the wall clock and the monotonic clock.
  const Instant now = Instant::from_clock_ns(5'000'000'000'000);
  const Instant launched = lifecycle::epoch_to_instant_at(1714000000 - 90, now, 1714000000);
  expect(now.saturating_duration_since(launched) == Duration::from_secs(90), "90 s back");
  expect(lifecycle::instant_to_epoch_at(launched, now, 1714000000) == 1714000000 - 90, "and forth");

  // Log relocation: the content moves, the source path stays usable (empty).
  const fs::path log = scratch.path() / "wrapper.log";
  std::ofstream(log) << "line\n";
  vesh::live::start::relocate_log_file(log, scratch.path() / "old" / "logs", "wrapper-1.log");
  expect(fs::exists(log) && fs::file_size(log) == 0, "source emptied, not deleted");
  expect(fs::file_size(scratch.path() / "old" / "logs" / "wrapper-1.log") > 0, "copy in place");
  std::cout << "live wrapper helpers as described\n";
  return 0;
}
