// USB-to-serial bridges that carry the Q1 protocol in HID reports (many small line-interactive
// units): which hidraw nodes are such bridges, and one bridged unit as its UPS's thread reads it.
// A bridge is never read as a HID Power Device: its report descriptor describes none of a UPS's
// values, only 8-byte pieces of the serial text.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "model/model.hpp"
#include "source/serial/q1.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/hidraw.hpp"
#include "source/usb/ups_device.hpp"

namespace ampvigil::source::usb {

// The longest descriptor a bridge has: a vendor collection with an input and an output report.
inline constexpr std::size_t kMaxBridgeDescriptor = 128;

// Whether the descriptor is a bridge's: short, with its application collections on vendor
// pages only, and no usage on the Power Device or Battery System pages anywhere. A HID UPS with
// the ids of a bridge (0665:5161 is both) fails this.
bool is_bridge_descriptor(std::span<const std::uint8_t> bytes, const ReportDescriptor& descriptor);

// How the node's unit wraps the Q1 text, when its ids are a known bridge's (built in, or listed
// under usb.bridges) and its descriptor is a bridge's; nothing for every other node.
std::optional<config::UsbBridgeWrapping> q1_bridge(const std::optional<std::string>& vid_pid,
                                                   std::span<const std::uint8_t> bytes,
                                                   const ReportDescriptor& descriptor, const config::UsbConfig& config);

// The declaration of a bridged unit: known by its ids and port (bridges share serial numbers, or
// have none), maker and model from its I reply once it gave them, and the Q1 commands when
// commands are enabled.
void declare_bridge(model::DeviceDecl& decl, const std::optional<serial::q1::Identity>& identity, bool commands);

// The timing of a bridged unit's exchanges, as a serial port's: inside the USB poll's deadline.
struct BridgeTiming {
    std::chrono::milliseconds reply_wait{1500};
    int attempts = 2;
    std::chrono::steady_clock::duration identity_retry = std::chrono::minutes(1);
};

// One bridged unit, used on its UPS's own thread only: every call blocks up to its waits.
class Q1Bridge {
public:
    explicit Q1Bridge(BridgeTiming timing = {}) : timing_(timing) {}

    // Q1; and, until the unit has answered I, I and F first (maker, model, ratings). A unit that
    // answers nothing is `refused`, so the source asks it less often.
    PollOutcome poll(const std::string& dev_path, const std::atomic<bool>& cancelled);
    // The maker and model the unit gave, once it has.
    const std::optional<serial::q1::Identity>& identity() const { return identity_; }
    // Writes a command; a beeper command reads the beeper bit first and is sent only when it differs.
    Status command(const std::string& dev_path, const std::string& name);
    // Every command text as the output reports it goes out in: 8 data bytes each, zero-padded,
    // after the report id 0.
    static std::vector<std::vector<std::uint8_t>> reports_for(std::string_view text);

private:
    Status open(const std::string& dev_path);
    void close();
    Status send(std::string_view text);
    Result<serial::q1::Status> read_status();
    template <class T>
    Result<T> exchange(const serial::q1::Request& request, typename serial::q1::ReplyReader<T>::Parse parse,
                       int attempts);

    BridgeTiming timing_;
    std::optional<Hidraw> handle_;
    std::string opened_path_;
    std::optional<serial::q1::Identity> identity_;
    std::optional<serial::q1::Ratings> ratings_;
    std::chrono::steady_clock::time_point identify_at_{};
};

}  // namespace ampvigil::source::usb
