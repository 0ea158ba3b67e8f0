#include "vesh/live/wrapper/duration.h"

#include "vesh/platform/platform.h"

namespace vesh::live::wrapper {
namespace {

// `value` (below 10^digits) as `digits` decimal digits, trailing zeros dropped;
// empty when it is zero.
std::string fraction(std::uint64_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills from the right so that leading zeros survive: 50 with 3 digits becomes "050", then "05"
  // once the trailing zero goes.
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out;
}

std::string with_unit(std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
  std::string out = std::to_string(whole);
  std::string f = fraction(frac, digits);
  if (!f.empty()) {
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string debug_repr(const Duration& d) {
  if (d.secs > 0) return with_unit(d.secs, d.nanos, 9, "s");
  // The digit count must match the divisor's zeros: 1,050,000 ns splits into 1 and 50,000, which
  // prints as "1.05ms".
  if (d.nanos >= 1'000'000) return with_unit(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_unit(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return std::to_string(d.nanos) + "ns";
}

Instant Instant::now() { return Instant::from_clock_ns(platform::monotonic_now_ns()); }

std::optional<Instant> Instant::checked_sub(Duration d) const {
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / Duration::kNanosPerSec;
  // Tested before the multiplication below, which could wrap for larger values and pass as a short
  // step back.
  if (d.secs > kMaxSecs) return std::nullopt;
  // At most about 9.3e18 nanoseconds: fits the unsigned 64 bits.
  std::uint64_t back = d.secs * Duration::kNanosPerSec + d.nanos;
  // Clock zero itself can be reached: from 5 ns, a step of 5 gives zero and a step of 6 gives
  // nothing.
  if (back > static_cast<std::uint64_t>(ns_)) return std::nullopt;
  return Instant(ns_ - static_cast<std::int64_t>(back));
}

Duration Instant::saturating_duration_since(Instant earlier) const {
  if (ns_ <= earlier.ns_) return Duration::ZERO;
  return Duration::from_nanos(static_cast<std::uint64_t>(ns_ - earlier.ns_));
}

std::string debug_repr(const Instant& i) {
  return std::string("Instant { clock_ns: ") + std::to_string(i.clock_ns()) + " }";
}

}  // namespace vesh::live::wrapper
