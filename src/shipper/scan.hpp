// The `scan` command: finds the UPSes on the USB bus and at named network addresses, says how
// each would be watched, and can add the network ones to the configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "source/discover.hpp"
#include "util/error.hpp"

namespace ampvigil::shipper {

inline constexpr std::size_t kDefaultScanMaxAddresses = 1024;

struct ScanRequest {
    bool usb = false;
    std::vector<std::string> snmp;  // addresses, host names, ranges, CIDR blocks
    std::uint16_t port = 161;
    // In the order given: v2c communities, then the v3 user when one was given.
    std::vector<config::SnmpTarget> credentials;
    std::chrono::milliseconds timeout{1000};
    std::size_t max_addresses = kDefaultScanMaxAddresses;
    std::vector<config::NutServer> nut;  // upsd servers to list
    // apcupsd servers to ask, each once; absent: none asked.
    std::optional<std::vector<config::ApcupsdServer>> apcupsd;
    std::vector<std::string> serial;  // serial port paths, each tried with the Q1 protocol
};

struct ScanReport {
    bool usb_scanned = false;
    std::vector<source::DeviceCheck> usb;
    std::vector<std::string> usb_hints;  // when no USB UPS was found: what else the host shows
    std::vector<std::string> credential_labels;  // "community 1", "v3 user 1": never the secret
    std::vector<source::snmp::ScanFinding> snmp;
    std::vector<config::SnmpTarget> credentials;  // as asked, to build configuration targets
    std::size_t addresses_tried = 0;
    std::chrono::duration<double> took{};
    // The upsd servers asked, and one row per UPS they list (or per server that cannot be read).
    std::vector<config::NutServer> nut_servers;
    std::vector<source::DeviceCheck> nut;
    // One row per apcupsd server asked, in the order asked.
    bool apcupsd_scanned = false;
    std::vector<config::ApcupsdServer> apcupsd_asked;
    std::vector<source::DeviceCheck> apcupsd;
    bool serial_scanned = false;
    std::vector<source::DeviceCheck> serial;

    std::size_t snmp_answered() const;
    std::size_t snmp_upses() const;
    std::size_t usb_upses() const;
    std::size_t nut_upses() const;
    // The servers asked that list at least one UPS, as the configuration holds them.
    std::vector<config::NutServer> nut_servers_found() const;
    std::size_t apcupsd_upses() const;
    std::size_t upses() const { return snmp_upses() + usb_upses() + nut_upses() + apcupsd_upses() + serial_upses(); }
    // The servers that serve a UPS, as the configuration lists them.
    std::vector<config::ApcupsdServer> apcupsd_servers() const;
    std::size_t serial_upses() const;
    // One configuration target per SNMP UPS found, with the credential it answered.
    std::vector<config::SnmpTarget> snmp_targets() const;
};

// Expands the named targets; fails (a bad argument) on a target list that is not usable.
// `progress(done, total)` is called as addresses finish.
asio::awaitable<Result<ScanReport>> scan(config::AgentConfig config, ScanRequest request,
                                         std::function<void(std::size_t, std::size_t)> progress = {});

// For a person: a table per bus and a summary.
std::string render_scan_text(const ScanReport& report);
// For scripts: the same as one JSON object, with "snmp_targets" ready for the configuration.
std::string render_scan_json(const ScanReport& report);

}  // namespace ampvigil::shipper
