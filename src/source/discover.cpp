// Discovery through the sources themselves, so that what a scan reports is what the agent reads.
#include "source/discover.hpp"

#include <asio/this_coro.hpp>

#include "source/apcupsd/apcupsd_source.hpp"
#include "source/nut/nut_source.hpp"
#include "source/serial/serial_source.hpp"
#include "source/usb/usb_source.hpp"

namespace ampvigil::source {

asio::awaitable<std::vector<DeviceCheck>> discover_usb(const config::UsbConfig& config) {
    auto usb = usb::UsbSource::create(config);
    co_return co_await usb->check_devices();
}

asio::awaitable<std::vector<DeviceCheck>> discover_nut(const std::vector<config::NutServer>& servers) {
    config::NutConfig config;
    config.servers = servers;
    auto executor = co_await asio::this_coro::executor;
    auto nut = nut::NutSource::create(config, executor);
    co_return co_await nut->check_devices();
}

asio::awaitable<std::vector<DeviceCheck>> discover_apcupsd(const config::ApcupsdConfig& config,
                                                           std::chrono::steady_clock::duration deadline) {
    apcupsd::NisLimits limits;
    limits.deadline = deadline;
    auto source = apcupsd::ApcupsdSource::create(config, limits);
    co_return co_await source->check_devices();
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
