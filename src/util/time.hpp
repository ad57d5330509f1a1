// UTC wall-clock time as RFC 3339 text, and a strict RFC 3339 parser.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ampvigil::util {

// An absolute instant with nanoseconds. Seconds are 64-bit so that every RFC 3339 year
// (0000-9999) fits, which nanoseconds since 1970 in 64 bits would not.
struct UtcInstant {
    std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z, may be negative
    std::uint32_t nanoseconds = 0;  // 0 .. 999'999'999

    static UtcInstant from(std::chrono::system_clock::time_point tp);
    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// The current time of the system clock.
UtcInstant utc_now();

// "2026-03-01T10:15:42Z": UTC, whole seconds (the fraction is dropped), literal "Z".
std::string format_rfc3339(std::chrono::system_clock::time_point tp);
std::string now_rfc3339();

// Accepts exactly "YYYY-MM-DD", a "T", "t" or space, "hh:mm:ss", an optional "." and one or
// more digits, then "Z" (or "z") or "+hh:mm" / "-hh:mm". Dates and times must exist (second 60
// is allowed for a leap second and counts as the next second's start). Digits beyond the
// ninth fractional digit are dropped, which keeps every comparison with a nanosecond clock
// exact. Anything else, leading or trailing white space included, gives nothing.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

}  // namespace ampvigil::util
