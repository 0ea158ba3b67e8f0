// Converts the live wrapper's launch time between wall-clock epoch seconds
// (the form the handoff state file keeps) and instants of the monotonic
// clock, to whole seconds, anchoring each result at the present moment of
// both clocks. Keeps no state; no call reports an error.
#pragma once

#include <cstdint>

#include "vesh/live/wrapper/duration.h"
#include "vesh/platform/platform.h"

namespace vesh::live::wrapper::lifecycle {

// Whole seconds since 1970-01-01 00:00:00 UTC of `wall`, the fraction dropped;
// a time before 1970 counts as 0.
std::int64_t epoch_secs_clamped(platform::WallTime wall);

// epoch_to_instant with the present given: `now` on the monotonic clock and
// `now_epoch` on the wall clock. An epoch at or after `now_epoch` gives `now`;
// so does one too far back for the monotonic clock (before its origin, or a
// difference beyond the signed 64-bit range).
Instant epoch_to_instant_at(std::int64_t epoch, Instant now, std::int64_t now_epoch);

// instant_to_epoch with the present given: `now_epoch` less the whole seconds
// from `instant` to `now` (0 when `instant` lies after `now`).
std::int64_t instant_to_epoch_at(Instant instant, Instant now, std::int64_t now_epoch);

// The monotonic instant of epoch second `epoch`, measured back from the
// present; never later than now.
Instant epoch_to_instant(std::int64_t epoch);

// The epoch second of `instant`, measured back from the present.
std::int64_t instant_to_epoch(Instant instant);

}  // namespace vesh::live::wrapper::lifecycle
