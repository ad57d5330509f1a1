// RFC 3339 timestamps: now, formatting and a strict parser.
#include "util/time.hpp"

#include <fmt/format.h>

namespace ampvigil::util {

namespace chr = std::chrono;

// Rounding down rather than towards zero keeps the fraction non-negative before 1970: half a
// second before the epoch becomes -1 s and 500,000,000 ns.
UtcInstant UtcInstant::from(chr::system_clock::time_point tp) {
    auto ns = chr::duration_cast<chr::nanoseconds>(tp.time_since_epoch());
    auto secs = chr::floor<chr::seconds>(ns);
    return UtcInstant{secs.count(), static_cast<std::uint32_t>((ns - secs).count())};
}

UtcInstant utc_now() { return UtcInstant::from(chr::system_clock::now()); }

std::string format_rfc3339(chr::system_clock::time_point tp) {
    auto secs = chr::floor<chr::seconds>(tp);
    // Rounding down to the day keeps the remainder within 0 to 86,399 seconds, also for dates
    // before 1970.
    auto days = chr::floor<chr::days>(secs);
    chr::year_month_day ymd{days};
    chr::hh_mm_ss<chr::seconds> hms{secs - days};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string now_rfc3339() { return format_rfc3339(chr::system_clock::now()); }

namespace {

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
    // This bounds check lets the parser ask for digits at positions the text may not reach.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDThh:mm:ss is 19 characters with fixed punctuation.
    if (s.size() < 20) return std::nullopt;
    // The length check above makes indexes up to 19 valid, so the fixed positions can be read
    // directly.
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                            chr::day{static_cast<unsigned>(*day)}};
    // ok() knows month lengths and leap years, so 2026-02-30 is refused. Second 60 is accepted in
    // any minute, not just at the end of a day.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t i = 19;
    std::uint32_t nanos = 0;
    if (s[i] == '.') {
        ++i;
        std::size_t first = i;
        std::uint32_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Each digit is weighted by its place: ".25" gives 200,000,000 + 50,000,000 ns.
            nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
            scale /= 10;  // reaches 0 after the ninth digit: later digits are dropped
            ++i;
        }
        // A point with no digit after it is refused.
        if (i == first) return std::nullopt;
    }

    if (i >= s.size()) return std::nullopt;  // the offset is required
    std::int64_t offset_s = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
        // Both digit pairs are tested first: once the minutes were read, the text is known to
        // reach past the colon's position.
        if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // The sign applies to hours and minutes together, so "-03:30" is -12,600 seconds.
        offset_s = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole text invalid.
    if (i != s.size()) return std::nullopt;

    std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
    // Second 60 needs no special case: 23:59:60 adds up to 86,400, the next day's midnight.
    std::int64_t local = days * 86'400 + *hour * 3600 + *minute * 60 + *second;
    // Local time is ahead of UTC for a positive offset, hence the subtraction: 12:00+02:00 is
    // 10:00 UTC.
    return UtcInstant{local - offset_s, nanos};
}

}  // namespace ampvigil::util
