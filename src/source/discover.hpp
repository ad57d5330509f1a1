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

}  // namespace ampvigil::source
