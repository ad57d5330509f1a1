// UPS-MIB status readings through its profile's tables, and device identities.
#include "source/snmp/rules.hpp"

#include <algorithm>

#include "source/snmp/profile.hpp"
#include "source/source.hpp"
#include "util/text.hpp"

namespace ampvigil::source::snmp {

using namespace source;

namespace {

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
    auto reading = [](std::optional<std::int64_t> v) -> std::optional<Value> {
        if (!v) return std::nullopt;
        return Integer{static_cast<std::int32_t>(*v)};
    };
    const std::optional<Value> values[] = {reading(output_source), reading(battery_status)};
    return profile_status(ups_mib_profile(), values, active_alarms);
}

std::vector<std::uint32_t> well_known_alarms(const std::vector<Row>& alarm_descr_rows) {
    static const Oid root = *parse_oid(upsmib::kWellKnownAlarms);
    return alarms_under(root, alarm_descr_rows);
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

}  // namespace ampvigil::source::snmp
