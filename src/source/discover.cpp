// Discovery through the sources themselves, so that what a scan reports is what the agent reads.
#include "source/discover.hpp"

#include <asio/this_coro.hpp>

#include "source/nut/nut_source.hpp"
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

}  // namespace ampvigil::source
