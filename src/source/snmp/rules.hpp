// The UPS-MIB readings turned into the agent's terms (status flags, alarm numbers) and device
// identity. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/snmp/client.hpp"

namespace ampvigil::source::snmp {

// Status bits from upsOutputSource, upsBatteryStatus and the active well-known alarm numbers.
// Absent or unknown readings add nothing; on battery always clears online.
std::uint32_t status_flags(std::optional<std::int64_t> output_source, std::optional<std::int64_t> battery_status,
                           const std::vector<std::uint32_t>& active_alarms);

// The numbers N of upsWellKnownAlarms (1.3.6.1.2.1.33.1.6.3.N) among the upsAlarmDescr values,
// in row order. Vendor alarm OIDs and values of other types are ignored.
std::vector<std::uint32_t> well_known_alarms(const std::vector<Row>& alarm_descr_rows);

struct DeviceIdentity {
    std::string device_uid;
    std::uint8_t identity_method = 0;
    bool operator==(const DeviceIdentity&) const = default;
};

// Whether a reported sysName is specific enough to name a device: after trimming, at least
// two bytes, at least two different characters, and no placeholder such as "N/A".
std::optional<std::string> usable_sysname(std::string_view sysname);

// The most specific stable identity: sysName, else sysObjectID with the host, else host and port.
DeviceIdentity device_identity(const std::string& host, std::uint16_t port, const std::optional<std::string>& sysname,
                               const std::optional<std::string>& sysobjectid);

}  // namespace ampvigil::source::snmp
