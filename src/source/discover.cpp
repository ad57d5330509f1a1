// Discovery through the sources themselves, so that what a scan reports is what the agent reads.
#include "source/discover.hpp"

#include "source/apcupsd/apcupsd_source.hpp"
#include "source/usb/usb_source.hpp"

namespace ampvigil::source {

asio::awaitable<std::vector<DeviceCheck>> discover_usb(const config::UsbConfig& config) {
    auto usb = usb::UsbSource::create(config);
    co_return co_await usb->check_devices();
}

asio::awaitable<std::vector<DeviceCheck>> discover_apcupsd(const config::ApcupsdConfig& config,
                                                           std::chrono::steady_clock::duration deadline) {
    apcupsd::NisLimits limits;
    limits.deadline = deadline;
    auto source = apcupsd::ApcupsdSource::create(config, limits);
    co_return co_await source->check_devices();
}

}  // namespace ampvigil::source
