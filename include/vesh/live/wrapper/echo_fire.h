// Whether the live wrapper fires its echo-commune action now, told from the
// idle sentinel (".more-done" in the psyche companion's agent directory): no
// sentinel, nothing to fire for; younger than the window, not yet; at least
// as old as the window, fire.
//
// Only the sentinel's existence and time stamps are read, never its content;
// the file is never created, touched or deleted here. Its age runs from its
// creation (birth time where the file system records it, else its last
// modification), so writing into an existing sentinel does not make it young
// again. Keeps no state: every call asks the file system afresh. No call
// reports an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "vesh/live/wrapper/duration.h"
#include "vesh/platform/platform.h"

namespace vesh::live::wrapper::echo_fire {

namespace fs = std::filesystem;

// The echo-commune window: 15 minutes.
inline constexpr Duration ECHO_COMMUNE_WINDOW = Duration::from_secs(15 * 60);

// The sentinel exists and is at least as old as the window, or its age cannot
// be told: fire now.
struct Fire {
  friend bool operator==(const Fire&, const Fire&) = default;
};
// The sentinel does not exist: do not fire, whatever the window.
struct SkipNoSentinel {
  friend bool operator==(const SkipNoSentinel&, const SkipNoSentinel&) = default;
};
// The sentinel is younger than the window; `remaining` is window minus age,
// greater than zero and at most the window.
struct SkipSentinelFresh {
  Duration remaining;
  friend bool operator==(const SkipSentinelFresh&, const SkipSentinelFresh&) = default;
};

using EchoFireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

// "Fire", "SkipNoSentinel" or "SkipSentinelFresh { remaining: 899.9998s }".
std::string debug_repr(const EchoFireDecision& d);

// How long ago `created` was at `now`, both on the wall clock. A `created`
// after `now` gives Duration::MAX_WHOLE_SECS, so that a time stamp in the
// future counts as older than any window of whole seconds.
Duration age_at(platform::WallTime created, platform::WallTime now);

// The time since the sentinel at `sentinel` was created, on the wall clock;
// nothing when its metadata or time stamps cannot be read.
std::optional<Duration> sentinel_age(const fs::path& sentinel);

// The decision for a sentinel known to exist, from its age (nothing when it
// could not be read, which fires) and the window. Equality fires.
EchoFireDecision decision_for_age(std::optional<Duration> age, Duration window);

// SkipNoSentinel when nothing can be found at `sentinel` (for every window,
// the zero window too), else decision_for_age of its age.
EchoFireDecision fire_decision(const fs::path& sentinel, Duration window);

// Whether fire_decision gives Fire.
bool should_fire(const fs::path& sentinel, Duration window);

// `secs`, raised to 60 when shorter: the floor of a pulse length.
constexpr std::uint64_t clamp_short_pulse(std::uint64_t secs) { return secs < 60 ? 60 : secs; }

}  // namespace vesh::live::wrapper::echo_fire
