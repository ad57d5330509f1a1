// Discovery through the sources themselves, so that what a scan reports is what the agent reads.
#include "source/discover.hpp"

#include <asio/this_coro.hpp>

#include "source/serial/serial_source.hpp"
#include "source/usb/usb_source.hpp"

namespace ampvigil::source {

asio::awaitable<std::vector<DeviceCheck>> discover_usb(const config::UsbConfig& config) {
    auto usb = usb::UsbSource::create(config);
    co_return co_await usb->check_devices();
}

asio::awaitable<std::vector<DeviceCheck>> discover_serial(std::vector<std::string> paths) {
    config::SerialConfig config;
    for (auto& path : paths) {
        config::SerialPort port;
        port.path = std::move(path);
        config.ports.push_back(std::move(port));
    }
    auto serial = serial::SerialSource::create(config, co_await asio::this_coro::executor);
    co_return co_await serial->check_devices();
}

}  // namespace ampvigil::source
