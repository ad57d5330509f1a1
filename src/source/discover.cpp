// Discovery through the sources themselves, so that what a scan reports is what the agent reads.
#include "source/discover.hpp"

#include "source/usb/usb_source.hpp"

namespace ampvigil::source {

asio::awaitable<std::vector<DeviceCheck>> discover_usb(const config::UsbConfig& config) {
    auto usb = usb::UsbSource::create(config);
    co_return co_await usb->check_devices();
}

}  // namespace ampvigil::source
