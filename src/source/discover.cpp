// Discovery through the sources themselves, so that what a scan reports is what the agent reads.
#include "source/discover.hpp"

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "source/apcupsd/apcupsd_source.hpp"
#include "source/nut/nut_source.hpp"
#include "source/serial/serial_source.hpp"
#include "source/usb/usb_source.hpp"

namespace ampvigil::source {

// The coroutine starts when it is awaited, so the caller must keep `config` alive until then.
// Awaiting inside the function keeps the source in this frame for the whole check.
asio::awaitable<std::vector<DeviceCheck>> discover_usb(const config::UsbConfig& config) {
    auto usb = usb::UsbSource::create(config);
    co_return co_await usb->check_devices();
}

asio::awaitable<std::vector<std::string>> usb_hints(std::vector<config::NutServer> servers) {
    std::vector<std::string> hints;
    for (const auto& held : usb::usb_upses_held_elsewhere())
        hints.push_back(fmt::format("a USB UPS ({}{}) is held by another driver ({}), not the kernel's HID driver: "
                                    "when Network UPS Tools drives it, read it through upsd with \"source\": \"nut\"",
                                    held.vid_pid, held.product ? ", " + *held.product : "", held.driver));
    for (auto& server : servers) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(server.host, ec);
        if (ec ? server.host != "localhost" : !address.is_loopback()) continue;  // this host only
        auto listed = co_await nut::local_upsd_upses(server);
        // Hints are optional advice, so an upsd that fails to answer or lists nothing is passed
        // over without an error row.
        if (!listed || listed->empty()) continue;
        hints.push_back(fmt::format("the upsd at {} on this host serves {} ({}): read it with \"source\": \"nut\"",
                                    server.address(), listed->size() == 1 ? "a UPS" : "UPSes", fmt::join(*listed, ", ")));
    }
    co_return hints;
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
    // Just the deadline is replaced; the other limits keep their defaults.
    apcupsd::NisLimits limits;
    limits.deadline = deadline;
    auto source = apcupsd::ApcupsdSource::create(config, limits);
    co_return co_await source->check_devices();
}

// The paths are taken by value because each is moved into its port entry. Ports are appended in
// the order given, which the one-row-per-path order starts from.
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
