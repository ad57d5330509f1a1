// A profile's objects read over one client: identification with MIB detection, and one poll.
// Either one object per request or packed (one GetRequest for every value, the alarm column
// with GetBulk). No state of the source lives here: what the reads found is handed back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "source/snmp/client.hpp"
#include "source/snmp/profile.hpp"
#include "source/source.hpp"

namespace ampvigil::source::snmp {

// The single reads. Each yields nothing on any failure, silently.
asio::awaitable<std::optional<Value>> get_value(Client& client, std::string_view oid);
asio::awaitable<std::optional<std::string>> get_string(Client& client, std::string_view oid);
asio::awaitable<std::optional<std::int64_t>> get_int(Client& client, std::string_view oid);

// A dotted OID constant of this room as arcs.
Oid constant_oid(std::string_view text);

struct Identification {
    // The agent refused a packed request; nothing else is set. Read again one object at a time.
    std::optional<std::string> refused;
    bool answered = false;  // the agent answered at least one request
    // The profile the device is read through. Set for a UPS, and for a target that answered
    // nothing (the configured profile, else the UPS-MIB) so that it is polled as before.
    const Profile* profile = nullptr;
    // A target that answers but serves none of the tried MIBs: what was tried, in words.
    std::string not_a_ups;
    // The first read that got no answer after an earlier one did, in words ("upsOutputSource: ...").
    std::string stopped;
    std::optional<std::string> vendor, model, serial, sysname, sysobjectid;
};

// Detects the device's MIB (`mib` automatic) or checks the configured one, then reads the
// device's identity through it.
asio::awaitable<Identification> identify_device(Client& client, config::SnmpMib mib, bool packed);

// One reading that was not a true value.
struct Untrue {
    const Reading* reading;
    std::int64_t raw;
    std::string_view why;
};

struct PollOutcome {
    std::optional<std::string> refused;  // a packed request was refused (see Identification)
    std::optional<Snapshot> snapshot;    // none: the device did not answer
    std::vector<Untrue> untrue;          // readings left out of the snapshot
};

// One poll of a device through its profile; no snapshot once a request found no answer.
asio::awaitable<PollOutcome> poll_device(Client& client, const Profile& profile, bool packed);

// The alarm column, collected with GetBulk when packed; `refused` tells that the agent refused
// GetBulk, after which the column was read with GetNext. Nothing when the column could not be
// read (no answer, or a walk that failed): the alarms are then unknown, not absent.
asio::awaitable<std::optional<std::vector<std::uint32_t>>> read_alarms(Client& client, const Profile& profile,
                                                                       bool packed, std::optional<std::string>& refused);

}  // namespace ampvigil::source::snmp
