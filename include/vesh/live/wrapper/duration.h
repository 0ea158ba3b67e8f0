// Durations and monotonic instants shared by the live wrapper's modules.
//
// A Duration is non-negative: unsigned 64-bit whole seconds plus a nanosecond
// part from 0 to 999'999'999, compared exactly. An Instant is a point on the
// process's monotonic clock; only differences between instants mean anything.
// Plain values; nothing is kept between calls.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vesh::live::wrapper {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static const Duration ZERO;
  // The largest whole-second duration: 2^64 - 1 seconds, no nanoseconds.
  static const Duration MAX_WHOLE_SECS;

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }

  // `this` minus `other`, or ZERO when `other` is the larger.
  constexpr Duration saturating_sub(Duration other) const {
    if (*this <= other) return Duration{};
    Duration out{secs - other.secs, nanos};
    if (out.nanos < other.nanos) {
      out.secs -= 1;
      out.nanos += kNanosPerSec;
    }
    out.nanos -= other.nanos;
    return out;
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

inline constexpr Duration Duration::ZERO{};
inline constexpr Duration Duration::MAX_WHOLE_SECS{std::numeric_limits<std::uint64_t>::max(), 0};

// The duration as failure reports show it: "900s", "899.999812s", "1.5ms",
// "250ns"; trailing zeros of the fraction dropped.
std::string debug_repr(const Duration& d);

// A point on the process's monotonic clock, kept as nanoseconds since the
// clock's origin. Points before the origin cannot be represented.
class Instant {
 public:
  // Reads the monotonic clock.
  static Instant now();
  // The point `ns` nanoseconds after the clock's origin (negative clamps to the
  // origin); what now() reads is of this form.
  static constexpr Instant from_clock_ns(std::int64_t ns) { return Instant(ns < 0 ? 0 : ns); }
  constexpr std::int64_t clock_ns() const { return ns_; }

  // This point moved back by `d`; nothing when that lies before the clock's
  // origin.
  std::optional<Instant> checked_sub(Duration d) const;
  // The time from `earlier` to this point; ZERO when `earlier` is the later one.
  Duration saturating_duration_since(Instant earlier) const;

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

 private:
  constexpr explicit Instant(std::int64_t ns) : ns_(ns) {}
  std::int64_t ns_;
};

std::string debug_repr(const Instant& i);

}  // namespace vesh::live::wrapper
