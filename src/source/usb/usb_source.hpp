// UPSes on USB, read through the kernel's hidraw nodes (the kernel's HID driver stays bound, so
// other tools keep working): found in sysfs, identified once per cache lifetime, polled on
// demand with feature reports and, for values a UPS only sends, its input reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "source/source.hpp"
#include "source/usb/sysfs.hpp"

namespace ampvigil::source::usb {

// How a UPS is known across replugging and reboots: by vendor, product and serial number when
// the serial tells it apart, else by vendor, product and the USB port it hangs off.
struct UsbIdentity {
    std::string device_uid;
    std::uint8_t identity_method = 0;
};
// `serial_shared`: another UPS found with the same ids and serial (cheap devices often ship
// with one serial for all), so the serial cannot tell them apart.
UsbIdentity usb_identity(const HidrawNode& node, bool serial_shared = false);

struct UsbPaths {
    std::filesystem::path class_dir = kHidrawClass;
    std::filesystem::path dev_dir = "/dev";
};

class UsbSource final : public source::Source {
public:
    static constexpr std::chrono::seconds kDefaultCacheTtl{300};
    // How long a poll of one UPS is waited for; under the collection tick's limit, so that a UPS
    // that hangs costs its own snapshot only.
    static constexpr std::chrono::seconds kDefaultPollDeadline{10};

    // Never fails and does no I/O; every read happens on the source's own threads.
    static std::unique_ptr<UsbSource> create(const config::UsbConfig& config,
                                             std::chrono::steady_clock::duration cache_ttl = kDefaultCacheTtl,
                                             UsbPaths paths = {},
                                             std::chrono::steady_clock::duration poll_deadline = kDefaultPollDeadline);
    ~UsbSource() override;

    asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
    asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string device_uid) override;
    // Lists every UPS node, polled once, with the reason when it cannot be read.
    asio::awaitable<std::vector<source::DeviceCheck>> check_devices() override;
    // Present when the configuration enables commands.
    std::unique_ptr<source::CommandExecutor> command_executor() override;

    struct Shared;

private:
    explicit UsbSource(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace ampvigil::source::usb
