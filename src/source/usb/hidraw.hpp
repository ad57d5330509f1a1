// One open hidraw node: feature and input reports on demand, and the interrupt reports the
// device sent since the last look. Every call blocks until the kernel answers (the USB control
// transfer has its own time limit), so the source makes them on a thread of the UPS's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace ampvigil::source::usb {

class Hidraw {
public:
    // Opens the node for reading and writing, non-blocking for interrupt reports. The error says
    // what to do about a permission problem.
    static Result<Hidraw> open(const std::string& dev_path);

    Hidraw(Hidraw&& other) noexcept;
    Hidraw& operator=(Hidraw&& other) noexcept;
    Hidraw(const Hidraw&) = delete;
    Hidraw& operator=(const Hidraw&) = delete;
    ~Hidraw();

    // A report as the device returns it: the id byte first when the device numbers its reports.
    Result<std::vector<std::uint8_t>> get_feature(std::uint8_t report_id, std::size_t length);
    Result<std::vector<std::uint8_t>> get_input(std::uint8_t report_id, std::size_t length);
    Status set_feature(std::span<const std::uint8_t> report);

    // The interrupt reports waiting, oldest first; never waits. An error means the device is gone.
    Result<std::vector<std::vector<std::uint8_t>>> pending_input(std::size_t max_length);

    // Writes an output report (the id byte first, 0 for a device that numbers none).
    Status write_output(std::span<const std::uint8_t> report);
    // Waits up to `limit` for an interrupt report to arrive; false when none came.
    Result<bool> wait_input(std::chrono::milliseconds limit);

    // Whether the error says the device is no longer there (unplugged).
    static bool gone(const Error& error);

    // Why opening the node failed with this errno and what helps. EACCES: the node's owner and
    // mode refuse the user (the udev rule has not been applied to it). EPERM: the file would let
    // the user in, but the device policy of the service the agent runs in does not (systemd
    // resolves DeviceAllow=char-hidraw when the service starts; a hidraw driver loaded later is
    // not covered until a restart).
    static std::string refusal(const std::string& dev_path, int err);

private:
    explicit Hidraw(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ampvigil::source::usb
