// Real UPSes, as recorded (tests/fixtures/usb-units): each descriptor parsed and mapped, its
// recorded feature reports decoded into a snapshot, compared with what the unit was holding.
// Also the scaling rules and the quirks table on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "../../tools/usb-ups-emulator/recorded_unit.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/layout.hpp"
#include "source/usb/units.hpp"
#include "source/usb/usages.hpp"

using namespace ampvigil;
using namespace ampvigil::source;
using namespace ampvigil::source::usb;
using namespace ampvigil::source::usb::usages;

namespace {

using Value = std::optional<double>;
constexpr auto kNone = std::nullopt;

struct Expected {
    const char* name;  // fixture file stem
    const char* vid_pid;
    Value charge, runtime, battery_v, input_v, output_v, input_hz, output_hz, load, temperature;
    std::uint32_t status;
};

// Values worked out from the recorded bytes and the units' descriptors (and, for the Powercom,
// its own status line in vendor reports 0xa0-0xa5: 228.0 V in and out, 50.0 Hz, 39.0 °C).
const Expected kUnits[] = {
    {"apc-back-ups-500-cs-051d_0002", "051d:0002", 100, 2580, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
     STATUS_ONLINE},
    {"apc-back-ups-bx1600mi-051d_0002", "051d:0002", 100, 3320, 27.3, 237, kNone, kNone, kNone, 10, kNone,
     STATUS_ONLINE},
    // Kelvin in tenths: 2884 is 288.4 K.
    {"apc-smart-ups-1500-rm-051d_0002", "051d:0002", 100, 5640, kNone, kNone, kNone, kNone, 50.0, 10.4, 15.25,
     STATUS_ONLINE},
    // Volts with exponent 6 on the battery: 270 is 27.0 V.
    {"cyberpower-cp1500avrlcda-0764_0501", "0764:0501", 100, 2343, 27.0, 118, kNone, kNone, kNone, kNone, kNone,
     STATUS_ONLINE},
    // Every value flagged Constant.
    {"eaton-3s-700-0463_ffff", "0463:ffff", 92, 2737, kNone, kNone, 230, kNone, kNone, 7, kNone, STATUS_ONLINE},
    // Volts declared with exponent +1 hold tenths: 2392 is 239.2 V.
    {"legrand-ups-1cb0_0032", "1cb0:0032", 100, 2666, 13.6, 239.2, 240.8, kNone, kNone, 11, kNone, STATUS_ONLINE},
    {"liebert-gxt4-10af_0000", "10af:0000", 100, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
     STATUS_ONLINE},
    {"liebert-psi5-10af_0002", "10af:0002", 100, 4920, kNone, kNone, kNone, kNone, kNone, 11, kNone, STATUS_ONLINE},
    // No units at all; the PowerSummary voltage is the line's (a quirk), so no battery voltage.
    {"powercom-bnt-800ap-0d9f_0004", "0d9f:0004", 100, 2100, kNone, 228, 228, 50, 50, 6, 39, STATUS_ONLINE},
    // Kelvin with exponent 0: 297 K.
    {"tripplite-ups-proto4003-09ae_4003", "09ae:4003", 100, 2311, kNone, kNone, 120, 60, 60, 20, 23.85,
     STATUS_ONLINE},
};

std::string fixture_dir() { return std::string(AMPVIGIL_SOURCE_DIR) + "/tests/fixtures/usb-units"; }

ReportDescriptor parse_unit(const ampvigil::testing::RecordedUnit& unit) {
    auto d = parse_descriptor(unit.descriptor);
    EXPECT_TRUE(d.ok()) << (d ? "" : d.error().report());
    return d ? std::move(*d) : ReportDescriptor{};
}

// The reports a poll would get, from one read of each recorded id.
Reports feature_reports(const std::map<std::uint8_t, std::vector<std::uint8_t>>& reads) {
    Reports out;
    for (const auto& [id, bytes] : reads) out[{ReportType::feature, id}] = bytes;
    return out;
}

void expect_value(const char* what, const std::optional<double>& got, const Value& expected) {
    ASSERT_EQ(got.has_value(), expected.has_value()) << what << (got ? " = " + std::to_string(*got) : "");
    if (got) {
        EXPECT_NEAR(*got, *expected, 1e-6) << what;
    }
}

}  // namespace

TEST(UsbRealUnits, EveryRecordedValueIsReadInItsUnit) {
    for (const auto& e : kUnits) {
        SCOPED_TRACE(e.name);
        const auto unit = ampvigil::testing::load_recorded_unit(fixture_dir(), e.name);
        const auto d = parse_unit(unit);
        EXPECT_TRUE(is_power_device(d));
        const auto layout = map_layout(d, e.vid_pid);
        const Snapshot s = decode_snapshot(d, layout, feature_reports(unit.first_reads()));
        expect_value("charge", s.battery_charge, e.charge);
        std::optional<double> runtime;
        if (s.battery_runtime_s) runtime = *s.battery_runtime_s;
        expect_value("runtime", runtime, e.runtime);
        expect_value("battery voltage", s.battery_voltage, e.battery_v);
        expect_value("input voltage", s.input_voltage, e.input_v);
        expect_value("output voltage", s.output_voltage, e.output_v);
        expect_value("input frequency", s.input_frequency, e.input_hz);
        expect_value("output frequency", s.output_frequency, e.output_hz);
        expect_value("load", s.load_pct, e.load);
        expect_value("temperature", s.temperature, e.temperature);
        EXPECT_TRUE(s.status_known);
        EXPECT_EQ(s.status_flags, e.status);
    }
}

TEST(UsbRealUnits, UnitsWithoutRecordedReportsAreStillUpsesWithValuesToRead) {
    // One capture holds no reports, another only six that carry none of the mapped values: both
    // are UPSes whose descriptors describe charge, runtime and status, and a poll that got none
    // of those reports knows no status.
    for (const char* name : {"unknown-ups-5131_2007", "salicru-slc-twin-pro2-3kva-2e66_0201"}) {
        SCOPED_TRACE(name);
        const auto unit = ampvigil::testing::load_recorded_unit(fixture_dir(), name);
        const auto d = parse_unit(unit);
        EXPECT_TRUE(is_power_device(d));
        const auto layout = map_layout(d);
        EXPECT_FALSE(layout.empty());
        const Snapshot s = decode_snapshot(d, layout, feature_reports(unit.first_reads()));
        EXPECT_FALSE(s.status_known);
        EXPECT_EQ(s.status_flags, 0u);
    }
}

TEST(UsbRealUnits, APowerFailureRecordedByOneUnit) {
    // The Legrand capture reads its status report twice: on utility power, then after the cut.
    const auto unit = ampvigil::testing::load_recorded_unit(fixture_dir(), "legrand-ups-1cb0_0032");
    const auto d = parse_unit(unit);
    const auto layout = map_layout(d, "1cb0:0032");
    auto reads = unit.first_reads();
    ASSERT_EQ(unit.features.at(0x32).size(), 2u);
    reads[0x32] = unit.features.at(0x32).back();
    const Snapshot s = decode_snapshot(d, layout, feature_reports(reads));
    EXPECT_TRUE(s.status_known);
    EXPECT_EQ(s.status_flags, STATUS_ON_BATTERY | STATUS_DISCHARGING);
}

TEST(UsbUnits, ScalingRulesInTheirOrder) {
    struct Case {
        const char* what;
        std::uint32_t unit;
        std::int8_t exponent;
        std::int64_t raw;
        Quantity quantity;
        Value expected;
    };
    const Case cases[] = {
        {"declared: volts, exponent 7", kUnitVolt, 7, 230, Quantity::line_volts, 230.0},
        {"declared: volts, exponent 6", kUnitVolt, 6, 1200, Quantity::line_volts, 120.0},
        {"exponent +1 on tenths of a volt", kUnitVolt, 1, 1214, Quantity::line_volts, 121.4},
        {"exponent +1 on tenths, a battery", kUnitVolt, 1, 136, Quantity::battery_volts, 13.6},
        {"exponent +1 on tenths of a hertz", kUnitHertz, 1, 500, Quantity::hertz, 50.0},
        {"volts, exponent 5: hundredths", kUnitVolt, 5, 1360, Quantity::battery_volts, 13.6},
        {"exponent ignored", kUnitVolt, 0, 230, Quantity::line_volts, 230.0},
        {"exponent off by a million, ignored", kUnitVolt, 13, 230, Quantity::line_volts, 230.0},
        {"no unit: volts as they are", 0, 0, 120, Quantity::line_volts, 120.0},
        {"hertz in tenths, declared", kUnitHertz, -1, 499, Quantity::hertz, 49.9},
        {"seconds", kUnitSecond, 0, 1800, Quantity::seconds, 1800.0},
        {"no unit, tenths", 0, 0, 2300, Quantity::line_volts, 230.0},
        {"no unit, hundredths", 0, 0, 5000, Quantity::hertz, 50.0},
        {"a dead line reads 0", kUnitVolt, 1, 0, Quantity::line_volts, 0.0},
        {"implausible at every scale", 0, 0, 90000, Quantity::line_volts, kNone},
        {"kelvin as declared", kUnitKelvin, -1, 2884, Quantity::celsius, 15.25},
        {"kelvin declared, Celsius held", kUnitKelvin, 0, 31, Quantity::celsius, 31.0},
        {"no unit, kelvin held", 0, 0, 300, Quantity::celsius, 26.85},
        {"no unit, Celsius held", 0, 0, 31, Quantity::celsius, 31.0},
        {"capacity in A·s that is a percent", 0x00101001, 0, 87, Quantity::percent, 87.0},
        {"a charge of 2000 % is no charge", 0, 0, 20000, Quantity::percent, kNone},
    };
    for (const auto& c : cases) {
        Field f;
        f.bit_size = 16;
        f.logical_max = 65535;
        f.unit = c.unit;
        f.unit_exponent = c.exponent;
        auto v = convert(f, c.raw, c.quantity);
        ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.what << (v ? ": " + std::to_string(*v) : "");
        if (v) {
            EXPECT_NEAR(*v, *c.expected, 1e-9) << c.what;
        }
    }
    // Outside the item's declared logical range (a limit carried over from the item before) and
    // still read: judged by the quantity's range.
    Field stale;
    stale.bit_size = 16;
    stale.logical_min = 136;
    stale.logical_max = 142;
    stale.unit = kUnitVolt;
    stale.unit_exponent = 7;
    EXPECT_EQ(convert(stale, 120, Quantity::line_volts), 120.0);
    // A physical range scales the logical one.
    Field scaled;
    scaled.logical_max = 255;
    scaled.physical_max = 510;
    EXPECT_EQ(convert(scaled, 50, Quantity::percent), 100.0);
}

TEST(UsbUnits, QuirksAreFoundByProductThenByVendor) {
    const Quirk table[] = {
        {"abcd", kFrequency, Quantity::hertz, 0.1, "vendor-wide"},
        {"abcd:0002", kFrequency, Quantity::hertz, 0.01, "one product"},
        {"abcd:0003", kVoltage, Quantity::battery_volts, std::nullopt, "not the battery"},
    };
    EXPECT_EQ(find_quirk("abcd:0001", kFrequency, Quantity::hertz, table), &table[0]);
    EXPECT_EQ(find_quirk("abcd:0002", kFrequency, Quantity::hertz, table), &table[1]);
    EXPECT_EQ(find_quirk("abce:0002", kFrequency, Quantity::hertz, table), nullptr);
    EXPECT_EQ(find_quirk("abcd:0003", kVoltage, Quantity::line_volts, table), nullptr) << "another quantity";

    Field f;
    f.bit_size = 16;
    f.logical_max = 65535;
    // 500 in hundredths of a hertz is implausible: a quirk decides, it does not fall back.
    EXPECT_EQ(convert(f, 6000, Quantity::hertz, &table[1]), 60.0);
    EXPECT_FALSE(convert(f, 500, Quantity::hertz, &table[1]).has_value());
    EXPECT_FALSE(convert(f, 24, Quantity::battery_volts, &table[2]).has_value());

    // Every shipped entry names a device and says why.
    for (const auto& q : quirks()) {
        EXPECT_TRUE(q.device.size() == 4 || q.device.size() == 9) << q.device;
        EXPECT_FALSE(q.why.empty()) << q.device;
    }
}

// The one test of what a UPS is, which the udev rule asks too (`ampvigil is-ups`): every
// recorded unit passes it, whichever page its descriptor opens with (the Keor DK opens on 0x86,
// a page no rule on the first bytes would have taken); other HID devices do not, even one whose
// descriptor opens with the Power Device page before a keyboard's collection.
TEST(UsbRealUnits, EveryRecordedDescriptorDescribesAUpsAndOtherDevicesDoNot) {
    std::size_t units = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
        if (entry.path().extension() != ".hex") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const auto unit = ampvigil::testing::load_recorded_unit(fixture_dir(), entry.path().stem().string());
        EXPECT_TRUE(describes_ups(unit.descriptor));
        ++units;
    }
    EXPECT_GE(units, 13u);  // the directory was found and read

    using Bytes = std::vector<std::uint8_t>;
    const struct {
        const char* what;
        Bytes bytes;
    } others[] = {
        {"keyboard", {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25,
                      0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xc0}},
        {"mouse", {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
                   0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0xc0, 0xc0}},
        // The Power Device page named first, then a keyboard's application collection.
        {"power page, keyboard collection", {0x05, 0x84, 0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0,
                                             0x29, 0xe7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
                                             0xc0}},
        // A Power Device collection inside a vendor one is not a top-level application.
        {"power device nested", {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x05, 0x84, 0x09, 0x04, 0xa1, 0x00, 0x09,
                                 0x30, 0x75, 0x08, 0x95, 0x01, 0xb1, 0x02, 0xc0, 0xc0}},
        {"truncated UPS", {0x05, 0x84, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x30, 0x75}},
        {"empty", {}},
    };
    for (const auto& other : others) EXPECT_FALSE(describes_ups(other.bytes)) << other.what;
}
