/*
 * Checks ULID text and RFC 3339 times against fixed values and against the running clock. A ULID
 * joins a 48-bit millisecond time and 80 random bits, and the tests fix both to get known text
 * before looking at freshly made ones. Times go from the system clock to text, from text to a
 * UtcInstant of seconds and nanoseconds, and from the clock straight to a UtcInstant, so the
 * results of these paths can be compared with one another.
 */
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "util/time.hpp"
#include "util/ulid.hpp"

using namespace ampvigil;
using util::UtcInstant;
namespace chr = std::chrono;

TEST(Ulid, KnownBitsGiveKnownText) {
    const std::uint8_t zeros[10] = {};
    const std::uint8_t ones[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint8_t mixed[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x10};
    EXPECT_EQ(util::format_ulid(0, zeros), "00000000000000000000000000");
    // 26 characters of five bits hold 130 bits, two more than the value has. The first character
    // therefore carries only three bits and goes no higher than 7.
    EXPECT_EQ(util::format_ulid(0xFFFFFFFFFFFFull, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
    // The largest time still fits: only the low 48 bits are used.
    EXPECT_EQ(util::format_ulid(0x1FFFFFFFFFFFFull, zeros), util::format_ulid(0xFFFFFFFFFFFFull, zeros));
    // Reference texts computed in Python from the 128-bit integer (time << 80 | random).
    EXPECT_EQ(util::format_ulid(1, zeros), "00000000010000000000000000");
    // The first ten characters, 01ARYZ6S41, are the time and the other sixteen the random bytes.
    // These start with the bits 00000 00100 10001 10100, which give 0, 4, H and M.
    EXPECT_EQ(util::format_ulid(1469918176385ull, mixed), "01ARYZ6S4104HMASW9NF6YY00G");
}

TEST(Ulid, NewIdsAreWellFormedDistinctAndTimeOrdered) {
    const std::string alphabet = util::kCrockfordAlphabet;
    std::set<std::string> seen;
    // Read before and after the loop, the clock gives the bounds that the time part of the IDs
    // must lie between.
    auto before = chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < 1000; ++i) {
        std::string id = util::new_ulid();
        ASSERT_EQ(id.size(), 26u);
        for (char c : id) ASSERT_NE(alphabet.find(c), std::string::npos) << id;
        seen.insert(id);
    }
    auto after = chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
    // Many of the IDs can share a millisecond, so being distinct depends on the characters after
    // the tenth.
    EXPECT_EQ(seen.size(), 1000u);
    // The first ten characters are the millisecond clock.
    const std::uint8_t zeros[10] = {};
    // The set is sorted, so its first and last entries are the lowest and highest IDs. Comparing
    // text compares times because the alphabet is in ascending character order.
    EXPECT_GE(seen.begin()->substr(0, 10), util::format_ulid(static_cast<std::uint64_t>(before), zeros).substr(0, 10));
    EXPECT_LE(seen.rbegin()->substr(0, 10), util::format_ulid(static_cast<std::uint64_t>(after), zeros).substr(0, 10));
}

TEST(Rfc3339Format, WholeSecondsUtc) {
    using chr::sys_days;
    // The 999 milliseconds must be dropped, not rounded up to second 43.
    auto tp = sys_days{chr::year{2026} / 3 / 1} + chr::hours{10} + chr::minutes{15} + chr::seconds{42} + chr::milliseconds{999};
    EXPECT_EQ(util::format_rfc3339(chr::time_point_cast<chr::system_clock::duration>(tp)), "2026-03-01T10:15:42Z");
    EXPECT_EQ(util::format_rfc3339(chr::system_clock::time_point{}), "1970-01-01T00:00:00Z");
    auto leap_day = sys_days{chr::year{2024} / 2 / 29} + chr::hours{23} + chr::minutes{59} + chr::seconds{59};
    EXPECT_EQ(util::format_rfc3339(leap_day), "2024-02-29T23:59:59Z");

    std::string now = util::now_rfc3339();
    ASSERT_EQ(now.size(), 20u);
    auto parsed = util::parse_rfc3339(now);
    ASSERT_TRUE(parsed.has_value()) << now;
    EXPECT_EQ(parsed->nanoseconds, 0u);
    // The two clock readings can fall in different seconds, so a small difference is allowed.
    EXPECT_LE(std::llabs(parsed->seconds - util::utc_now().seconds), 2);
}

TEST(Rfc3339Parse, AcceptedForms) {
    // 2026-03-01T10:15:42Z is 1772360142 seconds after the epoch.
    const std::int64_t t = 1772360142;
    struct Case { const char* text; std::int64_t seconds; std::uint32_t nanos; };
    // The offset is subtracted to reach UTC: 12:15:42+02:00 and 05:45:42-04:30 both mean
    // 10:15:42Z, and +23:59 moves the time back to the day before. Fraction digits count from the
    // left, so .5 is 500,000,000 nanoseconds. The year may run from 0000 to 9999, which makes the
    // seconds negative before 1970.
    const Case cases[] = {
        {"2026-03-01T10:15:42Z", t, 0},
        {"2026-03-01t10:15:42Z", t, 0},
        {"2026-03-01 10:15:42Z", t, 0},
        {"2026-03-01T10:15:42z", t, 0},
        {"2026-03-01T10:15:42.5Z", t, 500'000'000},
        {"2026-03-01T10:15:42.000000001Z", t, 1},
        {"2026-03-01T10:15:42.1234567899Z", t, 123'456'789},  // the tenth digit is dropped
        {"2026-03-01T12:15:42+02:00", t, 0},
        {"2026-03-01T05:45:42-04:30", t, 0},
        {"2026-03-01T10:15:42-00:00", t, 0},
        {"2026-03-02T10:14:42+23:59", t, 0},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
        {"0000-01-01T00:00:00Z", -62167219200, 0},
        {"9999-12-31T23:59:59Z", 253402300799, 0},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        {"2016-12-31T23:59:60Z", 1483228800, 0},  // leap second: the next second's start
    };
    for (const auto& c : cases) {
        auto r = util::parse_rfc3339(c.text);
        // Stops the test on a failed parse, because the following lines read the result.
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(r->seconds, c.seconds) << c.text;
        EXPECT_EQ(r->nanoseconds, c.nanos) << c.text;
    }
}

TEST(Rfc3339Parse, RejectedForms) {
    // These sit close to the accepted limits: second 60 is allowed but 61 is not, and an offset
    // may reach 23:59 but not 24:00. Hour 24 is refused even for midnight, and single-digit months
    // or offset hours are not padded. The last entry uses full-width digits, which do not count as
    // digits here.
    const char* cases[] = {
        "",
        "2026-03-01T10:15:42",          // no offset
        "2026-03-01T10:15:42.Z",        // fraction without digits
        "2026-03-01T10:15:42+0200",     // offset without colon
        "2026-03-01T10:15:42+02",       // offset without minutes
        "2026-03-01T10:15:42+2:00",
        "2026-03-01T10:15:42+24:00",
        "2026-03-01T10:15:42+02:60",
        "2026-03-01T10:15:42 Z",
        "2026-03-01T10:15:42ZZ",
        "2026-03-01T10:15:42Z ",        // no trimming here: callers trim
        " 2026-03-01T10:15:42Z",
        "2026-03-01_10:15:42Z",
        "2026-03-01T10:15Z",
        "2026-3-01T10:15:42Z",
        "26-03-01T10:15:42Z",
        "+2026-03-01T10:15:42Z",
        "2026-02-29T10:15:42Z",         // not a leap year
        "2026-13-01T10:15:42Z",
        "2026-00-01T10:15:42Z",
        "2026-04-31T10:15:42Z",
        "2026-03-00T10:15:42Z",
        "2026-03-01T24:00:00Z",
        "2026-03-01T10:60:42Z",
        "2026-03-01T10:15:61Z",
        "2026-03-01T1a:15:42Z",
        "2026-03-01T10:15:42.12a4Z",
        "2026-03-01T10:15:42,5Z",
        "2026-03-01T10:15:42+02:00:00",
        "2026-03-01T10:15:42-",
        "2026-03-01T10:15:42UTC",
        "2026-03-01",
        "２０２６-03-01T10:15:42Z",
    };
    for (const char* c : cases) EXPECT_FALSE(util::parse_rfc3339(c).has_value()) << c;
}

TEST(Rfc3339Parse, InstantsCompareToTheNanosecond) {
    // With its offset applied, this is 10:00:00.000000001Z. Both instants then have the same
    // seconds, and only the nanoseconds decide the order.
    auto a = util::parse_rfc3339("2026-03-01T12:00:00.000000001+02:00").value();
    auto b = util::parse_rfc3339("2026-03-01T10:00:00.000000002Z").value();
    EXPECT_LT(a, b);
    EXPECT_EQ(util::parse_rfc3339("2026-03-01T12:00:00+02:00").value(), util::parse_rfc3339("2026-03-01T10:00:00Z").value());

    auto tp = chr::sys_days{chr::year{2026} / 3 / 1} + chr::hours{10} + chr::nanoseconds{7};
    // Keeping the 7 nanoseconds relies on a system clock that ticks in nanoseconds, since a
    // coarser one would lose them in the cast.
    EXPECT_EQ(UtcInstant::from(chr::time_point_cast<chr::system_clock::duration>(tp)),
              util::parse_rfc3339("2026-03-01T10:00:00.000000007Z").value());
    // Before the epoch the seconds round down and the nanoseconds stay positive.
    EXPECT_EQ(UtcInstant::from(chr::system_clock::time_point{} - chr::nanoseconds{1}), (UtcInstant{-1, 999'999'999}));
}
