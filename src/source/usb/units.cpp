// The scaling rules, in the order they are tried:
//   1. the unit and exponent as declared (volts in the SI system are 10^-7 V: exponent 7 is volts);
//   2. an exponent of +1 on a value in tenths (1214 with exponent +1 is 121.4 V);
//   3. the raw value in the quantity's unit, the exponent ignored;
//   4. the raw value in tenths, 5. in hundredths.
// For temperatures each reading is taken in the declared scale first, then in the other one
// (kelvin declared for a Celsius value, and a Celsius or unitless item holding kelvin). A
// percentage ignores its declared unit: capacities are often declared in A·s while the value is
// the percentage of the full charge.
#include "source/usb/units.hpp"

#include <array>
#include <cmath>

#include "source/usb/report.hpp"
#include "source/usb/usages.hpp"

namespace ampvigil::source::usb {
namespace {

using namespace usages;

constexpr double kKelvinOffset = 273.15;
constexpr double kVoltInSiUnits = 1e7;  // g·cm²·s⁻³·A⁻¹ per volt

// Devices whose values plausibility cannot tell apart from another scale. Each entry names the
// unit it was seen on.
constexpr Quirk kQuirks[] = {
    // BNT-800AP: the Voltage of PowerSummary (report 0x12) follows the line (228 V on utility
    // power, 216 V on battery) while the unit's own status line gives the battery 26.6 V.
    {"0d9f:0004", kVoltage, Quantity::battery_volts, std::nullopt, "the PowerSummary voltage is not the battery's"},
};

double declared_value(const Field& f, std::int64_t raw, Quantity q) {
    double v = physical_value(f, raw);
    if ((q == Quantity::line_volts || q == Quantity::battery_volts) && f.unit == kUnitVolt) v /= kVoltInSiUnits;
    return v;
}

// The value in the quantity's unit of a temperature read in kelvin or Celsius.
double celsius(double v, bool kelvin) { return kelvin ? v - kKelvinOffset : v; }

}  // namespace

std::span<const Quirk> quirks() { return kQuirks; }

const Quirk* find_quirk(std::string_view vid_pid, Usage usage, Quantity quantity, std::span<const Quirk> table) {
    const Quirk* vendor_wide = nullptr;
    for (const auto& q : table) {
        if (q.usage != usage || q.quantity != quantity) continue;
        if (q.device == vid_pid) return &q;
        if (q.device.size() == 4 && vid_pid.substr(0, 4) == q.device) vendor_wide = &q;
    }
    return vendor_wide;
}

std::optional<double> convert(const Field& field, std::int64_t raw, Quantity quantity, const Quirk* quirk) {
    const PlausibleRange range = plausible_range(quantity);
    Field bare = field;
    bare.unit_exponent = 0;
    const double plain = physical_value(bare, raw);
    const bool kelvin = field.unit == kUnitKelvin;
    if (quirk) {
        if (!quirk->scale) return std::nullopt;
        const double scaled = plain * *quirk->scale;
        const double v = quantity == Quantity::celsius ? celsius(scaled, kelvin) : scaled;
        return range.contains(v) ? std::optional(v) : std::nullopt;
    }
    std::array<std::optional<double>, 5> readings = {
        declared_value(field, raw, quantity),
        field.unit_exponent == 1 ? std::optional(plain / 10) : std::nullopt,
        plain,
        plain / 10,
        plain / 100,
    };
    for (const auto& r : readings) {
        if (!r) continue;
        if (quantity != Quantity::celsius) {
            if (range.contains(*r)) return *r;
            continue;
        }
        for (const bool in_kelvin : {kelvin, !kelvin})
            if (const double c = celsius(*r, in_kelvin); range.contains(c)) return c;
    }
    return std::nullopt;
}

}  // namespace ampvigil::source::usb
