// Discovery for commissioning: what each source would find, through its own identification.
#pragma once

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

// The Q1 protocol tried at 2400 baud on each serial port named, through the serial source's own
// identification and poll: one row per path, in the order given.
asio::awaitable<std::vector<DeviceCheck>> discover_serial(std::vector<std::string> paths);

}  // namespace ampvigil::source
