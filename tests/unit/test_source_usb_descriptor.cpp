// The HID report descriptor parser, report bit access and the usage-to-snapshot mapping, on the
// descriptors of the emulated UPSes and on small hand-made ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../../tools/usb-ups-emulator/ups_descriptors.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/layout.hpp"
#include "source/usb/report.hpp"
#include "source/usb/usages.hpp"

using namespace ampvigil;
using namespace ampvigil::source;
using namespace ampvigil::source::usb;
using namespace ampvigil::source::usb::usages;
using ampvigil::testing::kLineInteractiveUps;
using ampvigil::testing::kMouse;
using ampvigil::testing::kNestedConverterUps;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto F = ReportType::feature;
constexpr auto I = ReportType::input;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the test goes on with an empty descriptor, so callers that look up fields must still check for
// null.
ReportDescriptor parsed(const Bytes& bytes) {
    auto d = parse_descriptor(bytes);
    EXPECT_TRUE(d.ok()) << (d ? "" : d.error().report());
    return d ? std::move(*d) : ReportDescriptor{};
}

// A descriptor of one application with the given items inside.
Bytes application(Bytes inner, std::uint8_t page = 0x84) {
    // These bytes open the collection and the 0xC0 below closes it, so inner has to balance only
    // the collections it opens itself.
    Bytes b = {0x05, page, 0x09, 0x04, 0xA1, 0x01};
    b.reserve(b.size() + inner.size() + 1);
    // Byte by byte: g++ 12 takes a range insert of a possibly empty vector for an overread.
    for (const auto byte : inner) b.push_back(byte);
    b.push_back(0xC0);
    return b;
}

// Returns the first match in descriptor order, or null. An under of 0 accepts the field in any
// collection; name a collection where a usage occurs more than once, as kVoltage does for battery,
// input and output. The pointer leads into d.fields, so d must outlive it.
const Field* find(const ReportDescriptor& d, Usage u, Usage under, ReportType type) {
    for (const auto& f : d.fields)
        if (f.usage == u && f.type == type && (under == 0 || f.under(under))) return &f;
    return nullptr;
}

// Empty reports of every id the descriptor uses, with the id byte set.
Reports blank_reports(const ReportDescriptor& d) {
    Reports out;
    for (const auto& r : d.report_sizes) {
        // report_length counts the id byte, so a report listed here has at least one byte and the
        // write to bytes[0] stays in range.
        Bytes bytes(d.report_length(r.type, r.report_id), 0);
        bytes[0] = r.report_id;
        out[{r.type, r.report_id}] = bytes;
    }
    return out;
}

// raw is the number as it travels in the report, before any unit scaling. insert refuses a value
// outside the field's logical range, so a mistyped fixture value shows up as a failure. A failed
// ASSERT leaves only this helper; the calling test carries on.
void put(const ReportDescriptor& d, Reports& reports, Usage u, Usage under, ReportType type, std::int64_t raw) {
    const Field* f = find(d, u, under, type);
    ASSERT_NE(f, nullptr) << std::hex << u;
    ASSERT_TRUE(insert(d, *f, reports[{f->type, f->report_id}], raw)) << std::hex << u;
}

}  // namespace

TEST(UsbDescriptor, LineInteractiveUpsValuesSitWhereTheItemsPutThem) {
    const auto d = parsed(kLineInteractiveUps);
    EXPECT_EQ(d.applications, std::vector<Usage>{kUps});
    EXPECT_TRUE(d.numbered);
    EXPECT_TRUE(is_power_device(d));

    struct Expect {
        Usage usage;
        Usage under;
        ReportType type;
        std::uint8_t id;
        // Counted in bits from the first data bit, leaving out the id byte. In feature report 3
        // the 16-bit voltage fills bits 0 to 15, so the temperature starts at bit 16.
        std::uint32_t offset;
        std::uint8_t size;
        std::int64_t min, max;
        std::uint32_t unit;
        std::int8_t exponent;
    };
    // Report id 4 appears both as a feature and as an input report, so an id identifies a report
    // only together with its type.
    const Expect expected[] = {
        {kRemainingCapacity, kPowerSummary, F, 1, 0, 8, 0, 100, 0, 0},
        {kRunTimeToEmpty, kPowerSummary, F, 2, 0, 16, 0, 65535, kUnitSecond, 0},
        {kVoltage, kPowerSummary, F, 3, 0, 16, 0, 65535, kUnitVolt, 5},
        {kTemperature, kPowerSummary, F, 3, 16, 16, 0, 65535, kUnitKelvin, -1},
        {kAcPresent, kPresentStatus, F, 4, 0, 1, 0, 1, 0, 0},
        {kBatteryPresent, kPresentStatus, F, 4, 5, 1, 0, 1, 0, 0},
        {kOverload, kPresentStatus, F, 4, 7, 1, 0, 1, 0, 0},
        {kAcPresent, kChangedStatus, I, 4, 0, 1, 0, 1, 0, 0},
        {kOverload, kChangedStatus, I, 4, 7, 1, 0, 1, 0, 0},
        // 0xFFFF as a two-byte maximum over a minimum of 0 is 65535, not -1.
        {kVoltage, kInput, F, 5, 0, 16, 0, 65535, kUnitVolt, 7},
        {kFrequency, kInput, F, 5, 16, 16, 0, 65535, kUnitHertz, -1},
        {kVoltage, kOutput, F, 6, 0, 16, 0, 65535, kUnitVolt, 7},
        {kFrequency, kOutput, F, 6, 16, 16, 0, 65535, kUnitHertz, -1},
        {kPercentLoad, kOutput, F, 6, 32, 8, 0, 100, 0, 0},
        {kAudibleAlarmControl, 0, F, 7, 0, 8, 1, 3, 0, 0},
        {kTest, 0, F, 8, 0, 8, 0, 6, 0, 0},
        {usage(0xFF00, 0x30), 0, F, 9, 0, 8, 0, 255, 0, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(::testing::Message() << std::hex << e.usage << " under " << e.under);
        const Field* f = find(d, e.usage, e.under, e.type);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->report_id, e.id);
        EXPECT_EQ(f->bit_offset, e.offset);
        EXPECT_EQ(f->bit_size, e.size);
        EXPECT_EQ(f->logical_min, e.min);
        EXPECT_EQ(f->logical_max, e.max);
        EXPECT_EQ(f->unit, e.unit);
        EXPECT_EQ(f->unit_exponent, e.exponent);
    }
    // The table covers 17 of these fields. The total catches a field the parser drops or invents
    // among the rest.
    EXPECT_EQ(d.fields.size(), 28u);

    // Lengths include the id byte.
    EXPECT_EQ(d.report_length(F, 1), 2u);
    EXPECT_EQ(d.report_length(F, 3), 5u);
    EXPECT_EQ(d.report_length(I, 4), 2u);
    // 16 + 16 + 8 = 40 bits make five data bytes, plus one for the id.
    EXPECT_EQ(d.report_length(F, 6), 6u);
    // Id 5 exists only as a feature report. A pair of type and id that the descriptor lacks has
    // length 0, not 1 for a lone id byte.
    EXPECT_EQ(d.report_length(I, 5), 0u);
}

TEST(UsbDescriptor, NestedConvertersKeepTheWholeCollectionPath) {
    const auto d = parsed(kNestedConverterUps);
    const Field* battery = find(d, kVoltage, kBattery, I);
    ASSERT_NE(battery, nullptr);
    // The path runs from the application down to the innermost collection, and a usage that
    // repeats on the way is kept twice.
    EXPECT_EQ(battery->path, (std::vector<Usage>{kUps, kPowerConverter, kPowerConverter, kBattery}));
    EXPECT_EQ(battery->report_id, 0x13);
    const Field* input = find(d, kVoltage, kInput, I);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->path, (std::vector<Usage>{kUps, kPowerConverter, kInput}));
    // The padding bits after the six status flags are not values.
    const Field* overload = find(d, kOverload, kPresentStatus, I);
    ASSERT_NE(overload, nullptr);
    EXPECT_EQ(overload->bit_offset, 24u + 5u);
    // The padding gives no field but still counts towards the length: 24 bits of values and six
    // flags make 30 bits, which take up four data bytes.
    EXPECT_EQ(d.report_length(I, 0x10), 1u + 4u);
    const Field* test = find(d, kTest, kBattery, F);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->report_id, 0x14);
}

TEST(UsbDescriptor, WhichDevicesAreUpses) {
    EXPECT_FALSE(is_power_device(parsed(kMouse)));
    // An application with no fields at all still qualifies, so the decision rests on its usage and
    // not on its contents. Page 0x85 counts as well as the default 0x84.
    EXPECT_TRUE(is_power_device(parsed(application({}, 0x85))));
    // A Power Device usage in a non-application top-level collection does not count.
    EXPECT_FALSE(is_power_device(parsed({0x05, 0x84, 0x09, 0x04, 0xA1, 0x02, 0xC0})));
    EXPECT_FALSE(is_power_device(parsed(application({}, 0xFF))));
}

TEST(UsbDescriptor, ItemEncodingsDevicesUse) {
    // A four-byte usage carries its own page; a long item is skipped; a whole-byte exponent.
    const auto d = parsed(application({
        0xFE, 0x02, 0x10, 0xAA, 0xBB,              // long item
        0x0B, 0x66, 0x00, 0x85, 0x00,              // Usage 0x85:0x66 (extended)
        0x55, 0xFE,                                // Unit Exponent as a byte: -2
        0x15, 0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02,  // 0..255 (0xFF read unsigned)
        0x15, 0x80, 0x25, 0x7F,                    // -128..127: signed
        0x09, 0x36, 0xB1, 0x02,
        0xA4,                                      // Push
        0x75, 0x10, 0x09, 0x35, 0xB1, 0x02,        // 16 bits inside
        0xB4,                                      // Pop: back to 8 bits
        0x09, 0x30, 0xB1, 0x02,
        0x19, 0x40, 0x29, 0x42, 0x95, 0x03, 0x75, 0x01, 0xB1, 0x02,  // a usage range
    }));
    // Four single values plus the three from the usage range; the long item adds none.
    ASSERT_EQ(d.fields.size(), 7u);
    EXPECT_EQ(d.fields[0].usage, kRemainingCapacity);
    EXPECT_EQ(d.fields[0].logical_max, 255);
    EXPECT_EQ(d.fields[0].unit_exponent, -2);
    EXPECT_TRUE(d.fields[1].is_signed());
    EXPECT_EQ(d.fields[2].bit_size, 16);
    EXPECT_EQ(d.fields[3].bit_size, 8);
    // Pop brings back the 8-bit size but does not rewind the position: the two 8-bit fields and
    // the 16-bit one written between Push and Pop all lie before this field.
    EXPECT_EQ(d.fields[3].bit_offset, 8u + 8 + 16);
    // The range 0x40 to 0x42 with a count of three hands one usage to each field in turn, here
    // fields 4 to 6.
    EXPECT_EQ(d.fields[4].usage, usage(0x84, 0x40));
    EXPECT_EQ(d.fields[6].usage, usage(0x84, 0x42));
    EXPECT_FALSE(d.numbered);
    // Five data bytes behind the id byte of 0 the kernel's ioctls keep for such devices.
    EXPECT_EQ(d.report_length(F, 0), 6u + 1u);
}

TEST(UsbDescriptor, MalformedDescriptorsAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string reason;
    };
    Bytes deep;
    // Forty collections are opened and none is closed, so the depth limit has to stop the parser
    // before it reaches the end and reports an unclosed collection.
    for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0xA1, 0x00});
    Bytes huge(5000, 0x00);
    // Each input must fail for the reason named, not just fail. The last one asks for 65535 values
    // of 255 bits, about 2 MB in a single report, from only a few descriptor bytes.
    const Case cases[] = {
        {"empty", {}, "empty"},
        {"larger than the kernel passes", huge, "more than 4096"},
        {"item cut short", {0x05, 0x84, 0x27, 0xFF}, "runs past the end"},
        {"long item cut short", {0xFE, 0x05, 0x00, 0x01}, "runs past the end"},
        {"end without a collection", {0x05, 0x84, 0xC0}, "never opened"},
        {"collection never closed", {0x05, 0x84, 0x09, 0x04, 0xA1, 0x01}, "never closed"},
        {"report id zero", application({0x85, 0x00}), "report id 0"},
        {"usage maximum alone", application({0x29, 0x05}), "without a minimum"},
        {"usage range reversed", application({0x19, 0x05, 0x29, 0x01}), "below its minimum"},
        {"usage range too wide", application({0x1B, 0x00, 0x00, 0x84, 0x00, 0x2B, 0xFF, 0xFF, 0x84, 0x00}), "too wide"},
        {"pop without push", application({0xB4}), "without a push"},
        {"collections too deep", deep, "deeper than 32"},
        {"report longer than the kernel allows", application({0x75, 0xFF, 0x96, 0xFF, 0xFF, 0x09, 0x30, 0xB1, 0x02}),
         "longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        auto d = parse_descriptor(c.bytes);
        ASSERT_FALSE(d.ok()) << c.what;
        // Only a fragment of the message is compared, so the wording around it can change without
        // breaking the test.
        EXPECT_NE(d.error().report().find(c.reason), std::string::npos) << c.what << ": " << d.error().report();
    }
}

TEST(UsbReport, BitsAreReadAndWrittenInPlace) {
    // Two unnumbered fields: an unsigned 4-bit value at bit 2 and a signed 12-bit value at bit 6.
    ReportDescriptor d;
    Field a;
    a.bit_offset = 2;
    a.bit_size = 4;
    a.logical_max = 15;
    // Starts right where a ends and spans three data bytes: bits 6 and 7 of the first, all of the
    // second, and bits 0 and 1 of the third.
    Field b;
    b.bit_offset = 6;
    b.bit_size = 12;
    b.logical_min = -2048;
    b.logical_max = 2047;
    // The ioctls put an id byte of 0 before the data of a device that numbers no reports.
    Bytes report = {0x00, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(insert(d, a, report, 0x5));
    // In 12 bits -300 is 4096 - 300 = 0xED4. Its low two bits (00) go into the first data byte,
    // the next eight (0xB5) into the second and the top two (11) into the third. Reading it back
    // as -300 needs sign extension from bit 11.
    ASSERT_TRUE(insert(d, b, report, -300));
    EXPECT_EQ(report[0], 0x00) << "the id byte is never written";
    EXPECT_EQ(extract(d, a, report), 5);
    EXPECT_EQ(extract(d, b, report), -300);
    EXPECT_EQ(report[1] & 0x3, 0x3) << "bits outside the fields are kept";
    // b ends at bit 17, so the upper six bits of the third data byte belong to no field.
    EXPECT_EQ(report[3] & 0xFC, 0xFC);
    EXPECT_FALSE(insert(d, a, report, 16)) << "out of the logical range";
    // Three bytes hold the id and 16 data bits, but b reaches up to bit 17. A field that is only
    // partly there gives no value.
    EXPECT_FALSE(extract(d, b, std::span(report).first(3)).has_value()) << "report too short";

    // Numbered reports: the id byte comes first and must match.
    d.numbered = true;
    a.report_id = 7;
    // 0x3C has bits 2 to 5 set, exactly the four bits of a, hence 0xF. The offset is the same as
    // in the unnumbered report because that one has a leading byte too.
    Bytes numbered = {7, 0x3C};
    EXPECT_EQ(extract(d, a, numbered), 0xF);
    numbered[0] = 8;
    EXPECT_FALSE(extract(d, a, numbered).has_value());
}

TEST(UsbStatus, FlagsBecomeStatusBits) {
    struct Case {
        const char* what;
        // A usage missing from the map is unknown, which differs from false: kBatteryPresent set
        // to false is a fault, while leaving it out raises none.
        std::map<Usage, bool> flags;
        std::uint32_t expected;
    };
    // AcPresent decides between utility and battery, and Discharging stands in when it is unknown.
    // Discharging overrides a present AC unless Charging is set as well. AcPresent false alone
    // already gives both on-battery and discharging, as the low battery case shows. Low battery,
    // replacement, overload and fault are added independently of that choice.
    const Case cases[] = {
        {"nothing known", {}, 0},
        {"on utility", {{kAcPresent, true}, {kDischarging, false}, {kCharging, true}}, STATUS_ONLINE},
        {"utility lost", {{kAcPresent, false}, {kDischarging, true}}, STATUS_ON_BATTERY | STATUS_DISCHARGING},
        {"only Discharging known", {{kDischarging, true}}, STATUS_ON_BATTERY | STATUS_DISCHARGING},
        {"only Discharging, off", {{kDischarging, false}}, STATUS_ONLINE},
        {"AC present yet discharging: never both", {{kAcPresent, true}, {kDischarging, true}},
         STATUS_ON_BATTERY | STATUS_DISCHARGING},
        {"charging wins over a stale Discharging", {{kAcPresent, true}, {kDischarging, true}, {kCharging, true}},
         STATUS_ONLINE},
        {"low battery", {{kAcPresent, false}, {kBelowRemainingCapacityLimit, true}},
         STATUS_ON_BATTERY | STATUS_DISCHARGING | STATUS_LOW_BATTERY},
        {"shutdown imminent", {{kShutdownImminent, true}}, STATUS_LOW_BATTERY},
        {"replace battery", {{kAcPresent, true}, {kNeedReplacement, true}}, STATUS_ONLINE | STATUS_REPLACE_BATTERY},
        {"overload", {{kAcPresent, true}, {kOverload, true}}, STATUS_ONLINE | STATUS_OVERLOAD},
        {"battery missing", {{kAcPresent, true}, {kBatteryPresent, false}}, STATUS_ONLINE | STATUS_FAULT},
        {"battery present", {{kBatteryPresent, true}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(status_from_flags(c.flags), c.expected) << c.what;
}

TEST(UsbLayout, EveryMappedFieldOfTheLineInteractiveUps) {
    const auto d = parsed(kLineInteractiveUps);
    const auto layout = map_layout(d);
    // Feature reports only: the input copy of the status is not read.
    for (const auto& [type, id] : layout.reports) EXPECT_EQ(type, F) << int(id);
    // Reports 1 to 6 hold the mapped values. Reports 7 and 8 carry only controls and 9 a vendor
    // value, so they are not polled.
    EXPECT_EQ(layout.reports.size(), 6u);

    Reports reports = blank_reports(d);
    put(d, reports, kRemainingCapacity, 0, F, 87);
    put(d, reports, kRunTimeToEmpty, 0, F, 1800);
    // Exponent 7 means whole volts, as for the input where raw 231 reads as 231 V. This field has
    // exponent 5, two decades lower, so 1360 reads as 13.60 V.
    put(d, reports, kVoltage, kPowerSummary, F, 1360);
    // Tenths of a kelvin: 298.2 K - 273.15 = 25.05 degrees Celsius.
    put(d, reports, kTemperature, 0, F, 2982);
    put(d, reports, kVoltage, kInput, F, 231);
    put(d, reports, kFrequency, kInput, F, 500);
    put(d, reports, kVoltage, kOutput, F, 229);
    put(d, reports, kFrequency, kOutput, F, 499);
    put(d, reports, kPercentLoad, 0, F, 35);
    put(d, reports, kAcPresent, kPresentStatus, F, 1);
    // Needed because the blank report holds 0 for this flag, which would read as a missing battery
    // and add STATUS_FAULT to the status checked below.
    put(d, reports, kBatteryPresent, kPresentStatus, F, 1);
    put(d, reports, usage(0xFF00, 0x30), 0, F, 99);  // a vendor value never shows up
    // The input copy says otherwise; the PresentStatus feature report wins.
    put(d, reports, kDischarging, kChangedStatus, I, 1);

    const Snapshot s = decode_snapshot(d, layout, reports);
    EXPECT_EQ(s.battery_charge, 87.0);
    EXPECT_EQ(s.battery_runtime_s, 1800u);
    EXPECT_NEAR(s.battery_voltage.value_or(0), 13.6, 1e-9);
    EXPECT_NEAR(s.temperature.value_or(0), 25.05, 1e-9);
    EXPECT_EQ(s.input_voltage, 231.0);
    EXPECT_NEAR(s.input_frequency.value_or(0), 50.0, 1e-9);
    EXPECT_EQ(s.output_voltage, 229.0);
    EXPECT_NEAR(s.output_frequency.value_or(0), 49.9, 1e-9);
    EXPECT_EQ(s.load_pct, 35.0);
    EXPECT_EQ(s.status_flags, STATUS_ONLINE);
    EXPECT_FALSE(s.status_raw.has_value());

    // The beeper commands come from the audible alarm control and the battery tests from the test
    // control. The nested converter UPS, which offers only the latter, gets no beeper commands.
    EXPECT_EQ(supported_commands(layout),
              (std::vector<std::string>{"beeper.enable", "beeper.disable", "beeper.mute", "test.battery.start.quick",
                                        "test.battery.start.deep", "test.battery.stop"}));
}

TEST(UsbLayout, EveryMappedFieldOfTheNestedConverterUps) {
    const auto d = parsed(kNestedConverterUps);
    const auto layout = map_layout(d);
    // The test control sits in feature report 0x14, which is missing from this list although its
    // commands are offered below: controls are found through the layout but not polled.
    EXPECT_EQ(layout.reports, (std::vector<ReportKey>{{I, 0x10}, {I, 0x11}, {I, 0x12}, {I, 0x13}}));

    Reports reports = blank_reports(d);
    put(d, reports, kRemainingCapacity, 0, I, 40);
    put(d, reports, kRunTimeToEmpty, 0, I, 600);
    put(d, reports, kVoltage, kInput, I, 0);
    // Whole hertz here, while the other UPS sends 500 for 50 Hz. The scale has to come from each
    // field's own exponent and cannot be fixed per usage.
    put(d, reports, kFrequency, kInput, I, 60);
    put(d, reports, kVoltage, kOutput, I, 120);
    put(d, reports, kPercentLoad, 0, I, 55);
    put(d, reports, kVoltage, kBattery, I, 245);
    // Whole kelvins on this device: 300 - 273.15 = 26.85.
    put(d, reports, kTemperature, 0, I, 300);
    put(d, reports, kAcPresent, 0, I, 0);
    put(d, reports, kDischarging, 0, I, 1);
    put(d, reports, kBelowRemainingCapacityLimit, 0, I, 1);

    const Snapshot s = decode_snapshot(d, layout, reports);
    EXPECT_EQ(s.battery_charge, 40.0);
    EXPECT_EQ(s.battery_runtime_s, 600u);
    EXPECT_EQ(s.input_voltage, 0.0);
    EXPECT_EQ(s.input_frequency, 60.0);
    EXPECT_EQ(s.output_voltage, 120.0);
    // All reports are present at this point, so a declared field would read as 0.0. The value is
    // absent because the descriptor offers no such field.
    EXPECT_FALSE(s.output_frequency.has_value());
    EXPECT_EQ(s.load_pct, 55.0);
    EXPECT_NEAR(s.battery_voltage.value_or(0), 24.5, 1e-9);
    EXPECT_NEAR(s.temperature.value_or(0), 26.85, 1e-9);
    EXPECT_EQ(s.status_flags, STATUS_ON_BATTERY | STATUS_DISCHARGING | STATUS_LOW_BATTERY);
    // Only the controls the device has.
    EXPECT_EQ(supported_commands(layout), (std::vector<std::string>{"test.battery.start.quick",
                                                                    "test.battery.start.deep", "test.battery.stop"}));

    // A report the poll could not get leaves its fields absent, never zero.
    reports.erase({I, 0x13});
    const Snapshot partial = decode_snapshot(d, layout, reports);
    EXPECT_FALSE(partial.battery_voltage.has_value());
    EXPECT_FALSE(partial.temperature.has_value());
    // The layout is unchanged and still lists report 0x13; values from the reports that did arrive
    // are decoded as before.
    EXPECT_EQ(partial.battery_charge, 40.0);
}

TEST(UsbLayout, AMouseOffersNothing) {
    const auto layout = map_layout(parsed(kMouse));
    // A descriptor that parses but holds nothing of interest gives an empty layout, not an error.
    EXPECT_TRUE(layout.empty());
    EXPECT_TRUE(layout.reports.empty());
    EXPECT_TRUE(supported_commands(layout).empty());
}

TEST(UsbDescriptor, ConstantItemsWithAUsageAreValuesAndMaximaWithTheSignBitAreUnsigned) {
    // Read-only values flagged Constant (b1 03, b1 83, 81 23) are kept; Constant bits without a
    // usage are padding; a maximum with its sign bit set over a minimum of 0 is unsigned in
    // every item size.
    const auto d = parsed(application({
        0x85, 0x01, 0x15, 0x00,
        0x75, 0x08, 0x95, 0x01, 0x25, 0xFF, 0x09, 0x35, 0xB1, 0x03,                          // 0..255
        0x75, 0x10, 0x26, 0xFF, 0xFF, 0x09, 0x30, 0xB1, 0x83,                                // 0..65535
        0x75, 0x20, 0x27, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0x68, 0x81, 0x23,                    // 0..2^32-1
        0x75, 0x08, 0x95, 0x02, 0xB1, 0x03,                                                  // padding
        0x15, 0xFF, 0x25, 0x7F, 0x95, 0x01, 0x09, 0x57, 0xB1, 0x02,                          // -1..127
    }));
    // The two padding bytes have no usage and add no field, so only the four items that name one
    // are counted.
    ASSERT_EQ(d.fields.size(), 4u);
    EXPECT_EQ(d.fields[0].logical_max, 255);
    EXPECT_EQ(d.fields[1].logical_max, 65535);
    // 2^32 - 1 does not fit a signed 32-bit integer, so the logical limits have to be held in a
    // wider type.
    EXPECT_EQ(d.fields[2].logical_max, 4294967295);
    EXPECT_EQ(d.fields[2].type, I);
    EXPECT_FALSE(d.fields[2].is_signed());
    EXPECT_EQ(d.fields[3].usage, usage(0x84, 0x57));
    // The 32-bit value before the padding is not part of the sum: it is an input item, and input
    // and feature reports with the same id keep separate bit positions.
    EXPECT_EQ(d.fields[3].bit_offset, 8u + 16u + 16u) << "after the two padding bytes";
    // The minimum of -1 alone makes the field signed, as its maximum of 127 has no sign bit set.
    EXPECT_TRUE(d.fields[3].is_signed());
}
