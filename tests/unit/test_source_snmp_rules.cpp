/*
 * Checks the SNMP rules as plain functions, with no agent or socket involved. Small helpers turn
 * numbers and dotted text into the typed values an agent would send. The status tests pass these
 * through profile_status, with alarm rows first reduced to arc numbers by alarms_under, and
 * compare the resulting bits. The remaining tests cover device identity, plausibility and scaling
 * of readings, decoding of values, and OID parsing and order. Cases sit in tables checked with
 * EXPECT macros, so a failing row does not stop the rows after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "source/snmp/profile.hpp"
#include "source/snmp/rules.hpp"
#include "source/snmp/value.hpp"
#include "source/source.hpp"

using namespace ampvigil;
using namespace ampvigil::source::snmp;

namespace {

// The text must be a valid OID, since value() is taken without a check. Malformed text is
// therefore tested by calling parse_oid directly, in SnmpOids.
Oid oid(const char* text) { return parse_oid(text).value(); }
// The index only makes the row's own OID distinct. The alarm is told by the value: alarm_row(1,
// well_known(8)) stands for alarm 8, not alarm 1.
Row alarm_row(std::uint32_t index, Value v) {
    return {oid(("1.3.6.1.2.1.33.1.6.2.1.2." + std::to_string(index)).c_str()), std::move(v)};
}
// The result has 11 arcs, the ten of the well-known alarm subtree and then n. That length matters
// to SnmpAlarmRows, which also tries 10 and 12 arcs.
Value well_known(std::uint32_t n) { return ObjectId{oid(("1.3.6.1.2.1.33.1.6.3." + std::to_string(n)).c_str())}; }

// An absent number stays an absent value, as for an object that gave no answer, and does not
// become zero. The cast narrows to 32 bits, so table entries must fit an int32.
std::optional<Value> integer(std::optional<std::int64_t> v) {
    if (!v) return std::nullopt;
    return Integer{static_cast<std::int32_t>(*v)};
}
std::optional<Value> text(std::optional<std::string> v) {
    if (!v) return std::nullopt;
    return OctetString{*v};
}

// The UPS-MIB profile's status from upsOutputSource, upsBatteryStatus and the active alarms.
std::uint32_t status_flags(std::optional<std::int64_t> output, std::optional<std::int64_t> battery,
                           const std::vector<std::uint32_t>& alarms) {
    // Values are matched to the profile's status objects by position, so the order is part of the
    // contract. A 3 in the first slot means 0x1, while a 3 in the second means 0x4.
    const std::optional<Value> values[] = {integer(output), integer(battery)};
    return profile_status(ups_mib_profile(), values, alarms);
}

std::vector<std::uint32_t> well_known_alarms(const std::vector<Row>& rows) {
    return alarms_under(oid("1.3.6.1.2.1.33.1.6.3"), rows);
}

}  // namespace

TEST(SnmpStatusFlags, OutputSourceBatteryStatusAndAlarms) {
    using O = std::optional<std::int64_t>;
    // An empty optional and a number outside the known range both contribute no bits, which is why
    // the table holds {} as well as 0, 8 and -3.
    struct Case {
        O output;
        O battery;
        std::vector<std::uint32_t> alarms;
        std::uint32_t expected;
    };
    // Contributions are ORed together. For {3, 4, {1, 18}}, the output gives 0x1, the battery
    // 0x204, and the alarms 0x8 and 0x200, making 0x20D. For {3, {}, {2}} the OR is 0x1 | 0x22 =
    // 0x23, and clearing online leaves 0x22.
    const Case cases[] = {
        // output source alone
        {1, {}, {}, 0}, {2, {}, {}, 0x100}, {3, {}, {}, 0x1}, {4, {}, {}, 0x80}, {5, {}, {}, 0x22},
        {6, {}, {}, 0x1}, {7, {}, {}, 0x1}, {0, {}, {}, 0}, {8, {}, {}, 0}, {-3, {}, {}, 0}, {{}, {}, {}, 0},
        // battery status alone
        {{}, 1, {}, 0}, {{}, 2, {}, 0}, {{}, 3, {}, 0x4}, {{}, 4, {}, 0x204}, {{}, 5, {}, 0},
        // each well-known alarm alone
        {{}, {}, {1}, 0x8}, {{}, {}, {2}, 0x22}, {{}, {}, {3}, 0x4}, {{}, {}, {4}, 0x204}, {{}, {}, {5}, 0x200},
        {{}, {}, {6}, 0x200}, {{}, {}, {7}, 0x200}, {{}, {}, {8}, 0x40}, {{}, {}, {9}, 0x80},
        {{}, {}, {10, 11, 12, 13, 14, 15, 16}, 0}, {{}, {}, {17}, 0x200}, {{}, {}, {18}, 0x200},
        {{}, {}, {19, 25, 0}, 0},
        // combinations, and the last rule: on battery clears online
        {5, 3, {}, 0x26}, {3, {}, {2}, 0x22}, {6, 2, {2, 3}, 0x26}, {3, 2, {8, 25}, 0x41},
        {3, 4, {1, 18}, 0x20D}, {4, {}, {9}, 0x80}, {2, 1, {12}, 0x100},
    };
    for (const auto& c : cases) {
        const auto flags = status_flags(c.output, c.battery, c.alarms);
        EXPECT_EQ(flags, c.expected) << "output " << c.output.value_or(-99) << " battery " << c.battery.value_or(-99)
                                     << " alarms " << c.alarms.size();
        // These two checks hold for every row whatever its expected value: online and on battery
        // exclude each other, and no bit above the lowest ten is set.
        EXPECT_FALSE((flags & source::STATUS_ONLINE) && (flags & source::STATUS_ON_BATTERY));
        EXPECT_EQ(flags & ~0x3FFu, 0u);
    }
}

TEST(SnmpStatusFlags, VendorMibsMapTheirOwnStateObjects) {
    using O = std::optional<std::int64_t>;
    using T = std::optional<std::string>;
    // upsBasicOutputStatus, upsBasicBatteryStatus, upsAdvBatteryReplaceIndicator,
    // upsAdvStateAbnormalConditions
    struct Apc {
        O output, battery, replace;
        T abnormal;
        std::uint32_t expected;
    };
    // 32 characters with the 1 in the 31st place, counted from one at the left. A shift by one
    // place would test a different condition.
    const std::string flag31 = std::string(30, '0') + "10";
    // The flag31 row shows what the flag adds: output 2 alone gives 0x1, so 0x240 of the 0x241
    // comes from the string.
    const Apc apc[] = {
        {2, 2, 1, std::string(32, '0'), 0x1},         // onLine, batteryNormal, nothing abnormal
        {3, 3, {}, {}, 0x26},                         // onBattery, batteryLow
        {15, {}, {}, {}, 0x22},                       // onBatteryTest
        {12, {}, 2, {}, 0x9},                         // onSmartTrim, batteryNeedsReplacing
        {2, {}, {}, flag31, 0x241},                   // overload or output short: a fault too
        {2, {}, {}, "UNKNOWN", 0x1},                  // not a flag string: nothing
        {9, {}, {}, {}, 0x80}, {10, {}, {}, {}, 0x280}, {7, {}, {}, {}, 0x100}, {1, 4, {}, {}, 0x200},
        {{}, 5, {}, {}, 0x200},                       // noBatteryPresent
    };
    for (const auto& c : apc) {
        // All four slots are filled even when a case leaves one out, because dropping an absent
        // value would move the later ones onto the wrong object.
        const std::optional<Value> values[] = {integer(c.output), integer(c.battery), integer(c.replace), text(c.abnormal)};
        EXPECT_EQ(profile_status(apc_profile(), values, {}), c.expected)
            << "apc output " << c.output.value_or(-1) << " abnormal " << c.abnormal.value_or("-");
    }
    // xupsOutputSource, xupsBatteryAbmStatus and the well-known alarm arcs under 534.1.7
    struct Xups {
        O output, abm;
        std::vector<std::uint32_t> alarms;
        std::uint32_t expected;
    };
    // The alarm numbers go straight to profile_status here, so this table tests their meaning
    // only. Picking them out of rows is checked separately below.
    const Xups xups[] = {
        {3, 4, {}, 0x1},     {5, 2, {}, 0x22},    {3, 8, {}, 0x9},  {10, {}, {}, 0x1}, {11, {}, {}, 0x80},
        {2, {}, {13}, 0x100}, {3, {}, {7}, 0x41}, {3, {}, {3}, 0x22},  // an on-battery alarm clears online
        {3, {}, {23, 36}, 0x209}, {3, {}, {5, 6, 21}, 0x1},
    };
    for (const auto& c : xups) {
        const std::optional<Value> values[] = {integer(c.output), integer(c.abm)};
        EXPECT_EQ(profile_status(xups_profile(), values, c.alarms), c.expected) << "xups output " << c.output.value_or(-1);
    }
    // The alarm column's values are read under XUPS's own root.
    const std::vector<Row> rows = {{oid("1.3.6.1.4.1.534.1.7.2.1.2.12"), ObjectId{oid("1.3.6.1.4.1.534.1.7.6")}},
                                   {oid("1.3.6.1.4.1.534.1.7.2.1.2.13"), ObjectId{oid("1.3.6.1.2.1.33.1.6.3.2")}}};
    // The second row lies in the XUPS alarm column, but its value points into the UPS-MIB subtree,
    // so it is dropped. Both row OIDs also lie under the root, so matching on them instead of on
    // the values would give a wrong answer.
    EXPECT_EQ(alarms_under(oid("1.3.6.1.4.1.534.1.7"), rows), (std::vector<std::uint32_t>{6}));
}

// A row counts only if its value is an ObjectId exactly one arc below the root; that last arc is
// the alarm number.
TEST(SnmpAlarmRows, OnlyWellKnownAlarmOidsCount) {
    const std::vector<Row> rows = {
        alarm_row(1, well_known(8)),
        alarm_row(2, well_known(25)),
        alarm_row(3, ObjectId{oid("1.3.6.1.4.1.99999.5.1")}),      // vendor alarm
        alarm_row(4, OctetString{"1.3.6.1.2.1.33.1.6.3.5"}),      // right text, wrong type
        alarm_row(5, ObjectId{oid("1.3.6.1.2.1.33.1.6.3.18.1")}),  // 12 arcs
        alarm_row(6, ObjectId{oid("1.3.6.1.2.1.33.1.6.3")}),       // 10 arcs
        alarm_row(7, ObjectId{oid("1.3.6.1.2.1.33.1.6.4.2")}),     // sibling subtree
        alarm_row(8, well_known(1)),
        alarm_row(9, Integer{2}),
    };
    // Row order is kept, not sorted. Alarm 25 passes this filter although it sets no flag:
    // deciding what a number means is left to profile_status, as the next check shows with 0x40
    // from alarm 8 alone.
    EXPECT_EQ(well_known_alarms(rows), (std::vector<std::uint32_t>{8, 25, 1}));
    EXPECT_EQ(status_flags(std::nullopt, std::nullopt, well_known_alarms({rows[0], rows[1]})), 0x40u);
    EXPECT_TRUE(well_known_alarms({}).empty());
}

// A usable sysName wins, then a non-empty sysObjectID, then host and port. The method numbers 5, 3
// and 6 are labels, not ranks. A sysObjectID names a kind of device rather than one unit, so its
// uid carries the host too.
TEST(SnmpIdentity, PrecedenceAndSysNameFilter) {
    using S = std::optional<std::string>;
    struct Case {
        S sysname;
        S sysoid;
        std::uint16_t port;
        const char* uid;
        std::uint8_t method;
    };
    // After trimming, a sysName is refused if it has fewer than two characters, repeats a single
    // character, or is a placeholder word in any letter case. Length counts characters, not bytes,
    // and placeholders must match the whole name, so "unknown-ups" is kept.
    const Case cases[] = {
        {"  ups-rack-1 ", "1.3.6.1.2.1.33", 161, "snmp:sysname:ups-rack-1", 5},
        {"ups-rack-1", {}, 161, "snmp:sysname:ups-rack-1", 5},
        {"ab", {}, 161, "snmp:sysname:ab", 5},
        {"\u00a0ups\u2003", {}, 161, "snmp:sysname:ups", 5},  // Unicode white space is trimmed too
        {"x", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},
        {"--", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},
        {"aaaa", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},
        {"\u00e9", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},  // two bytes, one character
        {"\u00e9\u00e9", "1.3.6", 161, "snmp:sysoid:1.3.6@192.0.2.10", 3},
        {"N/A", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},
        {" none ", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},
        {"NULL", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},
        {"UnKnOwN", "1.3.6.1.2.1.33", 161, "snmp:sysoid:1.3.6.1.2.1.33@192.0.2.10", 3},
        {"n/a", {}, 161, "snmp:host:192.0.2.10:161", 6},
        {"", "", 161, "snmp:host:192.0.2.10:161", 6},
        {{}, {}, 1161, "snmp:host:192.0.2.10:1161", 6},
        {"unknown-ups", {}, 161, "snmp:sysname:unknown-ups", 5},
        {"n/a2", {}, 161, "snmp:sysname:n/a2", 5},
    };
    for (const auto& c : cases) {
        auto id = device_identity("192.0.2.10", c.port, c.sysname, c.sysoid);
        EXPECT_EQ(id.device_uid, c.uid) << c.sysname.value_or("<none>");
        EXPECT_EQ(id.identity_method, c.method) << c.sysname.value_or("<none>");
    }
    // The host text is used as configured: a name stays a name.
    EXPECT_EQ(device_identity("ups7.example", 161, std::nullopt, "1.3.6.1.4.1.1").device_uid,
              "snmp:sysoid:1.3.6.1.4.1.1@ups7.example");
}

TEST(SnmpConversions, TrueValuesConvertAndUntrueOnesAreLeftOut) {
    using source::snmp::Reading;
    using source::snmp::Scale;
    // The last two numbers bound the raw value, before scaling: for the voltage below, 15000
    // tenths means 1500 V.
    const Reading minutes{"1.3.6.1.2.1.33.1.2.3.0", "upsEstimatedMinutesRemaining", Scale::minutes, 0, 2147483647};
    const Reading charge{"1.3.6.1.2.1.33.1.2.4.0", "upsEstimatedChargeRemaining", Scale::as_is, 0, 100};
    const Reading tenths{"1.3.6.1.2.1.33.1.2.5.0", "upsBatteryVoltage", Scale::tenths, 0, 15000};
    const Reading ticks{"1.3.6.1.4.1.318.1.1.1.2.2.3.0", "upsAdvBatteryRunTimeRemaining", Scale::centiseconds, 0,
                        4294967294LL};
    const Reading celsius{"1.3.6.1.2.1.33.1.2.7.0", "upsBatteryTemperature", Scale::as_is, -100, 200};
    struct Case {
        // A reference, so the Reading objects above must outlive the table.
        const Reading& reading;
        std::int64_t raw;
        std::optional<double> value;  // absent: not a true value
    };
    // Saturation starts where the seconds pass 4294967295: 71582788 * 60 = 4294967280 still fits,
    // while 71582789 * 60 = 4294967340 does not. The value 65535 lies within the declared bounds
    // and is still refused, so the marker is a rule apart from the range.
    const Case cases[] = {
        {minutes, 12, 720},
        {minutes, 0, 0},
        {minutes, 1, 60},
        {minutes, 71582788, 4294967280.0},
        {minutes, 71582789, 4294967295.0},  // saturates at the field's 32 bits
        {minutes, -1, std::nullopt},
        {minutes, 65535, std::nullopt},       // 45 days: the 16-bit "not available" marker
        {minutes, 4294967295LL, std::nullopt},  // a Gauge32 of all ones
        {minutes, 2147483648LL, std::nullopt},
        {charge, 100, 100},
        {charge, 101, std::nullopt},
        {charge, -1, std::nullopt},
        {tenths, 545, 54.5},
        {tenths, 15001, std::nullopt},
        {ticks, 456000, 4560},
        {ticks, 4294967295LL, std::nullopt},
        {celsius, -273, std::nullopt},
        {celsius, -5, -5},
        {celsius, 255, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reading.name) + " " + std::to_string(c.raw));
        const auto why = source::snmp::untrue_reason(c.reading, c.raw);
        EXPECT_EQ(!why, c.value.has_value());
        // Conversion applies only to a raw value that passed untrue_reason. Testing c.value as
        // well avoids reading an empty optional when the line above has already failed.
        if (!why && c.value) EXPECT_DOUBLE_EQ(source::snmp::convert(c.reading, c.raw), *c.value);
    }
}

TEST(SnmpValues, IntegerReadingByType) {
    struct Case {
        Value value;
        std::optional<std::int64_t> expected;
    };
    // Unsigned 32-bit types widen without turning negative, but a Counter64 above the int64 range
    // wraps, so all ones reads as -1. Digits in an OctetString are not parsed.
    const Case cases[] = {
        {Integer{-5}, -5},
        {Integer{std::numeric_limits<std::int32_t>::min()}, std::numeric_limits<std::int32_t>::min()},
        {Counter32{4294967295u}, 4294967295LL},
        {Gauge32{87}, 87},
        {TimeTicks{3000000000u}, 3000000000LL},
        {Counter64{0xFFFFFFFFFFFFFFFFull}, -1},
        {Counter64{42}, 42},
        {OctetString{"87"}, std::nullopt},
        {ObjectId{parse_oid("1.3.6").value()}, std::nullopt},
        {IpAddress{{10, 0, 0, 1}}, std::nullopt},
        {Opaque{"\x01\x02"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(value_as_int(c.value), c.expected) << c.value.index();
}

TEST(SnmpValues, TextReading) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Trimming covers the ends only, so "a b" keeps its inner space. The literal "a\xff" "b" is
    // split because b is a hex digit and would otherwise join the escape. The explicit length 3
    // keeps the embedded NUL, which would end a plain C string.
    const Case cases[] = {
        {"  ups-rack-1\t\r\n", "ups-rack-1"},
        {"", ""},
        {" \t ", ""},
        {"caf\xc3\xa9", "caf\u00e9"},
        {"a\xff" "b", "a\ufffd" "b"},
        {"\xe2\x82", "\ufffd"},                   // truncated sequence: one replacement
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // encoded surrogate: each byte replaced
        {"\xc0\xaf", "\ufffd\ufffd"},            // overlong
        {"\xe3\x80\x80x\xe3\x80\x80", "x"},       // ideographic space trimmed
        {"\xc2\xa0 a b \xc2\x85", "a b"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(value_as_string(OctetString{c.bytes}), c.text) << c.bytes;
    EXPECT_FALSE(value_as_string(Integer{1}));
    // Opaque also holds bytes, yet it is not read as text.
    EXPECT_FALSE(value_as_string(Opaque{"text"}));
    EXPECT_FALSE(value_as_string(ObjectId{parse_oid("1.3.6").value()}));
}

TEST(SnmpOids, ParseFormatAndOrder) {
    EXPECT_EQ(parse_oid("1.3.6.1.2.1.1.2.0")->arcs, (std::vector<std::uint32_t>{1, 3, 6, 1, 2, 1, 1, 2, 0}));
    EXPECT_EQ(parse_oid(".1.3.6.1")->to_string(), "1.3.6.1");
    EXPECT_EQ(parse_oid("1.3.4294967295")->arcs.back(), 4294967295u);
    // At least two arcs are needed, each must fit 32 bits, and no blanks are skipped. A single
    // leading dot is the one extra allowed, as tested above.
    for (const char* bad : {"", ".", "1", "1..3", "1.3.", "1.3.x", "1.3.4294967296", "1.3.-1", " 1.3", "1.3 "})
        EXPECT_FALSE(parse_oid(bad)) << "'" << bad << "'";

    const Oid root = oid("1.3.6.1.2.1.33.1.6.2.1.2");
    EXPECT_TRUE(root.is_prefix_of(oid("1.3.6.1.2.1.33.1.6.2.1.2.1")));
    // The prefix test is strict: an OID is not under itself.
    EXPECT_FALSE(root.is_prefix_of(root));
    EXPECT_FALSE(root.is_prefix_of(oid("1.3.6.1.2.1.33.1.6.2.1.3.1")));
    // The first differing arc decides, compared as a number: 9 sorts before 10, though as text it
    // would not. Where one OID runs out first, the shorter comes first.
    EXPECT_LT(oid("1.3.6.1.2"), oid("1.3.6.1.2.0"));
    EXPECT_LT(oid("1.3.6.1.2.9"), oid("1.3.6.1.2.10"));
    EXPECT_LT(oid("1.3.6.1.2.1.9999"), oid("1.3.6.1.2.2"));
}
