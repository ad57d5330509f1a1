// Finding SNMP UPSes at addresses an operator names: each address asked once for what it is,
// then identified the way the source identifies a configured target, through one engine's
// window of requests in flight, so that a whole subnet is never asked at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "model/model.hpp"
#include "source/snmp/address.hpp"
#include "util/error.hpp"

namespace ampvigil::source::snmp {

// One address to ask: `host` as it would be written in the configuration (the address text, or
// the host name given), `addr` where the requests go.
struct ScanAddress {
    std::string host;
    SocketAddress addr;
};

// The addresses a host name stands for, in the order they are to be preferred (the first is the
// one asked and the one the agent reads the UPS at later); empty when the name does not resolve.
using HostResolver = std::function<std::vector<SocketAddress>(const std::string& host, std::uint16_t port)>;

// The system resolver's addresses for a name.
std::vector<SocketAddress> system_resolver(const std::string& host, std::uint16_t port);

// Expands what an operator names into addresses, in the order named, each once: an address, a
// host name, a range "A-B" of one family, or a CIDR block (an IPv4 block without its network and
// broadcast addresses, up to /30; an IPv6 block of at most 256 addresses). A host name is asked at
// its first address only, as the source would read it, and stands for all of its addresses: it is
// left out when any of them was named before, and an address it resolves to is left out after it.
// Fails naming the first entry that is not one of these, that expands to nothing, or that makes
// the list longer than `max_addresses`. Only host names reach `resolve`.
Result<std::vector<ScanAddress>> expand_scan_targets(const std::vector<std::string>& named, std::uint16_t port,
                                                     std::size_t max_addresses,
                                                     const HostResolver& resolve = system_resolver);

struct ScanOptions {
    // Tried in order until one is answered: each a v2c community, or a v3 user (version 3 with
    // its `v3` block). Host and port are ignored.
    std::vector<config::SnmpTarget> credentials;
    std::chrono::milliseconds timeout{1000};
    unsigned retries = 1;
    std::size_t max_in_flight = config::kDefaultSnmpMaxInFlight;
};

// What one address answered.
struct ScanFinding {
    ScanAddress address;
    bool answered = false;
    std::optional<std::size_t> credential;  // index into ScanOptions::credentials that was answered
    std::optional<std::string> sysname, sysobjectid;
    // A UPS: the MIB it is read through and the device it is declared as.
    std::optional<std::string> profile;
    std::optional<model::DeviceDecl> device;
    // Answered, but not a UPS (what was tried), or refused the credentials (why).
    std::string problem;

    bool is_ups() const { return device.has_value(); }
};

// Asks every address (GETs only) and reports each, in the order given. `progress` is called on
// the engine's strand with the count of addresses done so far.
asio::awaitable<std::vector<ScanFinding>> scan_addresses(std::vector<ScanAddress> addresses, ScanOptions options,
                                                         asio::any_io_executor executor,
                                                         std::function<void(std::size_t)> progress = {});

}  // namespace ampvigil::source::snmp
