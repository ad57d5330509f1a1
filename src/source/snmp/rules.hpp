// Device identity from what identification read: the sysName filter and the uid precedence.
// Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/snmp/client.hpp"

namespace ampvigil::source::snmp {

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
