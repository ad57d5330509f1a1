/*
 * Turns the name and value texts read from upsd into a snapshot and a device identity. Two
 * constant tables drive it: one maps status tokens to flags, the other ties variables to snapshot
 * fields and the quantity whose plausible range they must meet. Numbers pass through a tolerant
 * parser and then the range check, and a value failing either is left out without affecting the
 * rest. Status is read separately, since it can be unknown as a whole.
 */
#include "source/nut/mapping.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace ampvigil::source::nut {
namespace {

// The tokens drivers set (upsd's documentation of new drivers, and what real dumps hold).
// CHRG, HB, CAL and HE are states no status bit describes: known, and they set none.
constexpr StatusToken kStatusTokens[] = {
    {"OL", STATUS_ONLINE},
    {"OB", STATUS_ON_BATTERY},
    {"DISCHRG", STATUS_DISCHARGING},
    {"LB", STATUS_LOW_BATTERY},
    {"RB", STATUS_REPLACE_BATTERY},
    {"OVER", STATUS_OVERLOAD},
    {"BYPASS", STATUS_ON_BYPASS},
    {"OFF", STATUS_OUTPUT_OFF},
    {"ALARM", STATUS_FAULT},
    {"FSD", STATUS_FAULT},
    {"TRIM", STATUS_ONLINE},
    {"BOOST", STATUS_ONLINE},
    {"CHRG", 0},
    {"HB", 0},
    {"CAL", 0},
    {"HE", 0},
    {"WAIT", 0, true},
};

// The runtime has a null field because it is stored as whole seconds, not as a double;
// snapshot_of() takes the null as the sign to round it into battery_runtime_s.
constexpr Measurement kMeasurements[] = {
    {"battery.charge", &Snapshot::battery_charge, Quantity::percent},
    {"battery.runtime", nullptr, Quantity::seconds},
    {"battery.voltage", &Snapshot::battery_voltage, Quantity::battery_volts},
    {"input.voltage", &Snapshot::input_voltage, Quantity::line_volts},
    {"output.voltage", &Snapshot::output_voltage, Quantity::line_volts},
    {"input.frequency", &Snapshot::input_frequency, Quantity::hertz},
    {"output.frequency", &Snapshot::output_frequency, Quantity::hertz},
    {"ups.load", &Snapshot::load_pct, Quantity::percent},
    {"ups.temperature", &Snapshot::temperature, Quantity::celsius},
};

// The longest status text kept as the snapshot's raw status.
constexpr std::size_t kStatusTextCap = 128;

// A variable that is present but blank counts as missing, so the next name gets its turn.
std::optional<std::string> first_of(const Vars& vars, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        auto it = vars.find(name);
        if (it == vars.end()) continue;
        std::string value(util::trim_unicode_space(it->second));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::span<const StatusToken> status_tokens() { return kStatusTokens; }
std::span<const Measurement> measurements() { return kMeasurements; }

// Tokens are compared whole: "OL CHRG" gives online, and "OB LB" gives on battery plus low
// battery. A token not in the table adds no flag but still makes the status known; absent or blank
// text leaves it unknown.
StatusReading read_status(std::optional<std::string_view> status) {
    StatusReading reading;
    if (!status) return reading;
    bool any = false;
    std::size_t i = 0;
    const std::string_view text = *status;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(text.find_first_of(" \t", i), text.size());
        const std::string_view token = text.substr(i, end - i);
        i = end;
        any = true;
        for (const auto& known : kStatusTokens) {
            if (known.token != token) continue;
            // One such token voids the flags already gathered, so "OL WAIT" reads as unknown, not
            // online.
            if (known.unknown) return StatusReading{};
            reading.flags |= known.flags;
        }
    }
    if (!any) return StatusReading{};
    // On battery wins over online, which TRIM and BOOST also set: "OB BOOST" ends without the
    // online flag.
    if (reading.flags & STATUS_ON_BATTERY) reading.flags &= ~STATUS_ONLINE;
    reading.known = true;
    return reading;
}

// Accepts one number with an optional unit: "230.0 V" gives 230 and "13,7" gives 13.7. "1,234.5"
// is refused, because the comma is taken as the decimal point and the second separator is no unit.
std::optional<double> parse_number(std::string_view text) {
    text = util::trim_unicode_space(text);
    // std::from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string digits;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') digits += text[i++];
    bool any_digit = false, point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            any_digit = true;
        } else if ((c == '.' || c == ',') && !point) {
            digits += '.';
            point = true;
        } else {
            break;
        }
    }
    if (!any_digit) return std::nullopt;
    // What follows the number may only be a unit: blanks, then letters, '%' or a degree sign.
    for (; i < text.size(); ++i) {
        // Read as unsigned so that the bytes of a UTF-8 degree sign compare as 0x80 or above.
        const auto c = static_cast<unsigned char>(text[i]);
        const bool unit = c == ' ' || c == '%' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
        if (!unit) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

Snapshot snapshot_of(const Vars& vars) {
    Snapshot s;
    for (const auto& m : kMeasurements) {
        auto it = vars.find(m.variable);
        if (it == vars.end()) continue;
        auto value = parse_number(it->second);
        // The field keeps its initial value here, so a garbled or implausible reading looks the
        // same as an unreported one.
        if (!value || !plausible_range(m.quantity).contains(*value)) continue;
        if (m.field)
            s.*(m.field) = *value;
        else
            s.battery_runtime_s = static_cast<std::uint32_t>(std::lround(*value));
    }
    std::optional<std::string_view> status;
    if (auto it = vars.find("ups.status"); it != vars.end()) status = it->second;
    const auto reading = read_status(status);
    s.status_known = reading.known;
    s.status_flags = reading.flags;
    // The raw text is kept even when the status is unknown, so "WAIT" still shows. It is copied,
    // as the view points into `vars`.
    if (status && !util::trim_unicode_space(*status).empty())
        s.status_raw = std::string(util::trim_unicode_space(*status).substr(0, kStatusTextCap));
    return s;
}

// The device.* names take precedence, with ups.* as the fallback; firmware has a single name.
Identity identity_of(const Vars& vars) {
    return Identity{first_of(vars, {"device.mfr", "ups.mfr"}), first_of(vars, {"device.model", "ups.model"}),
                    first_of(vars, {"device.serial", "ups.serial"}), first_of(vars, {"ups.firmware"})};
}

}  // namespace ampvigil::source::nut
