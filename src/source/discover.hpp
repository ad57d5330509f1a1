// Discovery for commissioning: what each source would find, through its own identification.
#pragma once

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

}  // namespace ampvigil::source
