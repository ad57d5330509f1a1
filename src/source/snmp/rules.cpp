// UPS-MIB readings turned into status flags, alarm numbers, identities and units.
#include "source/snmp/rules.hpp"

#include <algorithm>
#include <limits>

#include "source/source.hpp"
#include "util/text.hpp"

namespace ampvigil::source::snmp {

using namespace source;

namespace {

std::uint32_t output_source_bits(std::int64_t value) {
    switch (value) {
        case 2: return STATUS_OUTPUT_OFF;                      // none
        case 3: case 6: case 7: return STATUS_ONLINE;          // normal, booster, reducer
        case 4: return STATUS_ON_BYPASS;                       // bypass
        case 5: return STATUS_ON_BATTERY | STATUS_DISCHARGING; // battery
        default: return 0;                                     // other, or unknown values
    }
}

std::uint32_t battery_status_bits(std::int64_t value) {
    switch (value) {
        case 3: return STATUS_LOW_BATTERY;                 // batteryLow
        case 4: return STATUS_LOW_BATTERY | STATUS_FAULT;  // batteryDepleted
        default: return 0;                                 // unknown, batteryNormal, others
    }
}

std::uint32_t alarm_bits(std::uint32_t n) {
    switch (n) {
        case 1: return STATUS_REPLACE_BATTERY;                  // upsAlarmBatteryBad
        case 2: return STATUS_ON_BATTERY | STATUS_DISCHARGING;  // upsAlarmOnBattery
        case 3: return STATUS_LOW_BATTERY;                      // upsAlarmLowBattery
        case 4: return STATUS_LOW_BATTERY | STATUS_FAULT;       // upsAlarmDepletedBattery
        case 5: case 6: case 7: return STATUS_FAULT;            // temperature, input, output bad
        case 8: return STATUS_OVERLOAD;                         // upsAlarmOutputOverload
        case 9: return STATUS_ON_BYPASS;                        // upsAlarmOnBypass
        case 17: case 18: return STATUS_FAULT;                  // fuse failure, general fault
        default: return 0;
    }
}

const Oid& well_known_alarms_root() {
    static const Oid root{{1, 3, 6, 1, 2, 1, 33, 1, 6, 3}};
    return root;
}

// True when the text holds at least two different code points.
bool has_two_distinct_characters(std::string_view text) {
    const std::string decoded = utf8_lossy(text);
    std::size_t first_len = 1;
    while (first_len < decoded.size() && (static_cast<unsigned char>(decoded[first_len]) & 0xC0) == 0x80) ++first_len;
    const std::string_view first = std::string_view(decoded).substr(0, first_len);
    for (std::size_t i = first_len; i < decoded.size(); i += first_len)
        if (std::string_view(decoded).substr(i, first_len) != first) return true;
    return false;
}

}  // namespace

std::uint32_t status_flags(std::optional<std::int64_t> output_source, std::optional<std::int64_t> battery_status,
                           const std::vector<std::uint32_t>& active_alarms) {
    std::uint32_t flags = 0;
    if (output_source) flags |= output_source_bits(*output_source);
    if (battery_status) flags |= battery_status_bits(*battery_status);
    for (auto n : active_alarms) flags |= alarm_bits(n);
    if (flags & STATUS_ON_BATTERY) flags &= ~STATUS_ONLINE;
    return flags;
}

std::vector<std::uint32_t> well_known_alarms(const std::vector<Row>& alarm_descr_rows) {
    std::vector<std::uint32_t> out;
    const Oid& root = well_known_alarms_root();
    for (const auto& [name, value] : alarm_descr_rows) {
        const auto* id = std::get_if<ObjectId>(&value);
        if (!id || id->oid.arcs.size() != root.arcs.size() + 1 || !root.is_prefix_of(id->oid)) continue;
        out.push_back(id->oid.arcs.back());
    }
    return out;
}

std::optional<std::string> usable_sysname(std::string_view sysname) {
    const std::string trimmed(util::trim_unicode_space(sysname));
    if (trimmed.size() < 2) return std::nullopt;
    if (!has_two_distinct_characters(trimmed)) return std::nullopt;
    std::string lowered(trimmed);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lowered == "n/a" || lowered == "none" || lowered == "null" || lowered == "unknown") return std::nullopt;
    return trimmed;
}

DeviceIdentity device_identity(const std::string& host, std::uint16_t port, const std::optional<std::string>& sysname,
                               const std::optional<std::string>& sysobjectid) {
    if (sysname) {
        if (auto name = usable_sysname(*sysname)) return {"snmp:sysname:" + *name, model::kIdentitySnmpSysname};
    }
    if (sysobjectid && !sysobjectid->empty()) return {"snmp:sysoid:" + *sysobjectid + "@" + host, model::kIdentitySnmpSysoid};
    return {"snmp:host:" + host + ":" + std::to_string(port), model::kIdentitySnmpHost};
}

std::uint32_t runtime_seconds(std::int64_t minutes) {
    if (minutes <= 0) return 0;
    constexpr std::int64_t max_minutes = std::numeric_limits<std::uint32_t>::max() / 60;
    if (minutes > max_minutes) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(minutes * 60);
}

}  // namespace ampvigil::source::snmp
