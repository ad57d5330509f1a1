// Discovery for commissioning: what each source would find, through its own identification.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "source/snmp/scan.hpp"
#include "source/source.hpp"

namespace ampvigil::source {

// Every USB UPS the USB source would read under `config` (its match list), identified and read
// once, with the reason for each one that cannot be read.
asio::awaitable<std::vector<DeviceCheck>> discover_usb(const config::UsbConfig& config);

// Every UPS the upsd servers list, identified and read once through the nut source; a server
// that cannot be read gets a row saying why.
// When the usb source finds no UPS: what the host shows of one read another way, in words that
// suggest the nut source (a USB UPS bound to another driver, a local upsd that lists UPSes).
// `servers` are the upsd servers to ask; only those on this host are asked.
asio::awaitable<std::vector<std::string>> usb_hints(std::vector<config::NutServer> servers);

asio::awaitable<std::vector<DeviceCheck>> discover_nut(const std::vector<config::NutServer>& servers);

// The UPS each apcupsd server serves, asked as the apcupsd source asks it (answers within
// `deadline`), with the reason for each server that serves none.
asio::awaitable<std::vector<DeviceCheck>> discover_apcupsd(const config::ApcupsdConfig& config,
                                                           std::chrono::steady_clock::duration deadline);

// The Q1 protocol tried at 2400 baud on each serial port named, through the serial source's own
// identification and poll: one row per path, in the order given.
asio::awaitable<std::vector<DeviceCheck>> discover_serial(std::vector<std::string> paths);

}  // namespace ampvigil::source
