// Matching descriptor values to snapshot fields, and turning report bytes into a snapshot.
#include "source/usb/layout.hpp"

#include <algorithm>
#include <cmath>

#include "source/usb/report.hpp"
#include "source/usb/usages.hpp"

namespace ampvigil::source::usb {
namespace {

using namespace usages;

// Where a value sits, told by the nearest enclosing collection of these kinds.
enum class Role { none, input, output, battery };

// Walks the path from its innermost end outwards and stops at the first collection of a known
// kind, so a voltage in an Input collection nested in PowerSummary counts as input, not battery.
// Collections of other kinds are stepped over; a field under none of the four gets Role::none,
// which no row of kWanted asks for.
Role role_of(const Field& f) {
    for (auto it = f.path.rbegin(); it != f.path.rend(); ++it) {
        switch (*it) {
            case kInput: return Role::input;
            case kOutput: return Role::output;
            case kBattery:
            case kPowerSummary: return Role::battery;
            default: break;
        }
    }
    return Role::none;
}

// One row of the mapping table: the usage to look for, where it must sit, the quantity it is
// converted to and the Snapshot member that receives it.
struct Wanted {
    Usage usage;
    std::optional<Role> role;  // absent: anywhere
    Quantity quantity;
    std::optional<double> Snapshot::*target;
};

// Rows that share a usage are told apart by role alone, so voltage needs three rows. Runtime has
// no target because the snapshot holds it as whole seconds rather than as an optional double;
// decode_snapshot takes a null target to mean battery_runtime_s, so no second row may use null.
const Wanted kWanted[] = {
    {kRemainingCapacity, std::nullopt, Quantity::percent, &Snapshot::battery_charge},
    {kRunTimeToEmpty, std::nullopt, Quantity::seconds, nullptr},
    {kVoltage, Role::battery, Quantity::battery_volts, &Snapshot::battery_voltage},
    {kVoltage, Role::input, Quantity::line_volts, &Snapshot::input_voltage},
    {kVoltage, Role::output, Quantity::line_volts, &Snapshot::output_voltage},
    {kFrequency, Role::input, Quantity::hertz, &Snapshot::input_frequency},
    {kFrequency, Role::output, Quantity::hertz, &Snapshot::output_frequency},
    {kPercentLoad, std::nullopt, Quantity::percent, &Snapshot::load_pct},
    {kTemperature, std::nullopt, Quantity::celsius, &Snapshot::temperature},
};

// A flag must be listed here to reach status_from_flags, which looks each one up by its usage.
constexpr Usage kFlags[] = {kAcPresent,       kCharging,       kDischarging, kBelowRemainingCapacityLimit,
                            kShutdownImminent, kNeedReplacement, kOverload,    kBatteryPresent};

// Lower is better: feature reports can be read whenever the agent asks.
int type_rank(const Field& f) { return f.type == ReportType::feature ? 0 : f.type == ReportType::input ? 1 : 9; }

// Place outweighs report type because type_rank stays below 10. An input field under PresentStatus
// ranks 1 and beats a feature field outside both status collections, which ranks 10; a feature
// field under ChangedStatus ranks 20 and is the last resort.
int flag_rank(const Field& f) {
    const int place = f.under(kPresentStatus) ? 0 : f.under(kChangedStatus) ? 2 : 1;
    return place * 10 + type_rank(f);
}

// The best-ranked field with the usage that passes the filter; ties go to the first one.
template <class Rank, class Accept>
std::optional<std::size_t> best(const ReportDescriptor& d, Usage u, Rank rank, Accept accept) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const auto& f = d.fields[i];
        // Output fields are passed over whatever the caller's filter says, since a poll has
        // nothing to read from them.
        if (f.usage != u || f.type == ReportType::output || !accept(f)) continue;
        // The strict comparison keeps the earlier field on equal rank, so the choice depends only
        // on descriptor order.
        if (!chosen || rank(f) < rank(d.fields[*chosen])) chosen = i;
    }
    return chosen;
}

}  // namespace

// The layout stores indexes into d.fields, so it must be used with the same descriptor it was
// built from. Usages the device lacks simply add no entry.
Layout map_layout(const ReportDescriptor& d, std::string_view vid_pid) {
    Layout layout;
    for (const auto& w : kWanted) {
        auto accept = [&](const Field& f) { return !w.role || role_of(f) == *w.role; };
        if (auto i = best(d, w.usage, type_rank, accept))
            layout.values.push_back({*i, w.quantity, w.target, find_quirk(vid_pid, w.usage, w.quantity)});
    }
    for (Usage flag : kFlags)
        if (auto i = best(d, flag, flag_rank, [](const Field&) { return true; })) layout.flags.push_back({*i, flag});
    // Controls are written by commands, so an input field with the same usage will not do.
    auto feature_only = [](const Field& f) { return f.type == ReportType::feature; };
    layout.audible_alarm = best(d, kAudibleAlarmControl, type_rank, feature_only);
    layout.test = best(d, kTest, type_rank, feature_only);

    // Several fields often share one report; the search keeps each type and id pair once, so a
    // poll reads that report a single time.
    auto add_report = [&](std::size_t i) {
        ReportKey key{d.fields[i].type, d.fields[i].report_id};
        if (std::find(layout.reports.begin(), layout.reports.end(), key) == layout.reports.end())
            layout.reports.push_back(key);
    };
    // Only values and flags add reports. The alarm and test controls do not, as decoding a
    // snapshot never looks at them.
    for (const auto& v : layout.values) add_report(v.field);
    for (const auto& f : layout.flags) add_report(f.field);
    std::sort(layout.reports.begin(), layout.reports.end());
    return layout;
}

// Keeps three cases apart for each flag: set, clear and absent. Absent AC and discharging flags
// leave both the online and the on-battery bit off.
std::uint32_t status_from_flags(const std::map<Usage, bool>& flags) {
    auto flag = [&](Usage u) -> std::optional<bool> {
        auto it = flags.find(u);
        if (it == flags.end()) return std::nullopt;
        return it->second;
    };
    const auto ac = flag(kAcPresent);
    const auto discharging = flag(kDischarging);
    const bool charging = flag(kCharging).value_or(false);
    // Discharging counts only when charging is not set too, while a clear AC flag means on battery
    // whatever the others say. With AC set, discharging set and charging clear, the result is on
    // battery; with charging set as well, it is online.
    const bool on_battery = (discharging.value_or(false) && !charging) || ac == false;
    // Without an AC flag, a discharging flag that reads clear is enough to call the unit online.
    const bool online = !on_battery && (ac == true || (!ac && discharging == false));

    std::uint32_t s = 0;
    if (online) s |= STATUS_ONLINE;
    if (on_battery) s |= STATUS_ON_BATTERY | STATUS_DISCHARGING;
    if (flag(kBelowRemainingCapacityLimit).value_or(false) || flag(kShutdownImminent).value_or(false))
        s |= STATUS_LOW_BATTERY;
    if (flag(kNeedReplacement).value_or(false)) s |= STATUS_REPLACE_BATTERY;
    if (flag(kOverload).value_or(false)) s |= STATUS_OVERLOAD;
    // The comparison holds only for a flag that was read as clear; a device without the flag
    // raises no fault.
    if (flag(kBatteryPresent) == false) s |= STATUS_FAULT;
    return s;
}

Snapshot decode_snapshot(const ReportDescriptor& d, const Layout& layout, const Reports& reports) {
    // Gives nothing both when the report was not read and when extract finds it too short or under
    // another id, so callers treat the two alike.
    auto raw_of = [&](std::size_t i) -> std::optional<std::int64_t> {
        const auto& f = d.fields[i];
        auto it = reports.find({f.type, f.report_id});
        if (it == reports.end()) return std::nullopt;
        return extract(d, f, it->second);
    };
    Snapshot s;
    for (const auto& v : layout.values) {
        auto raw = raw_of(v.field);
        if (!raw) continue;
        auto value = convert(d.fields[v.field], *raw, v.quantity, v.quirk);
        if (!value) continue;
        // A negative runtime is dropped before the cast, which would otherwise turn it into a huge
        // unsigned number.
        if (v.target)
            s.*v.target = *value;
        else if (*value >= 0)
            s.battery_runtime_s = static_cast<std::uint32_t>(std::lround(*value));
    }
    std::map<Usage, bool> flags;
    // Only flags in the layout count here; one the device does not declare was never mapped and
    // cannot make the status unknown.
    bool all_flags_read = true;
    for (const auto& f : layout.flags) {
        if (auto raw = raw_of(f.field))
            flags[f.flag] = *raw != 0;
        else
            all_flags_read = false;
    }
    // Status from part of the flags would tell a story the UPS never told (no AC flag read looks
    // like "on utility power" lost): without every flag, the status is not known this poll.
    if (all_flags_read) {
        s.status_flags = status_from_flags(flags);
    } else {
        s.status_flags = 0;
        s.status_known = false;
    }
    return s;
}

// Depends only on whether map_layout found each control, so a device with neither gets an empty
// list.
std::vector<std::string> supported_commands(const Layout& layout) {
    std::vector<std::string> out;
    if (layout.audible_alarm) out.insert(out.end(), {"beeper.enable", "beeper.disable", "beeper.mute"});
    if (layout.test) out.insert(out.end(), {"test.battery.start.quick", "test.battery.start.deep", "test.battery.stop"});
    return out;
}

}  // namespace ampvigil::source::usb
