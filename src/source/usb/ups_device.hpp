// One UPS's node as its own thread uses it: open it, read one poll's reports, write a control.
// Nothing here is shared: the source runs every call for a UPS on that UPS's thread, so a UPS
// that takes the kernel's full USB timeout to answer holds up nothing but itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "source/source.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/hidraw.hpp"
#include "source/usb/layout.hpp"

namespace ampvigil::source::usb {

// What one poll needs, copied from the identification so that the poll shares nothing with it.
struct PollJob {
    std::string dev_path;
    std::shared_ptr<const ReportDescriptor> descriptor;
    Layout layout;
    config::UsbPollMode mode = config::UsbPollMode::on_demand;
    // Set when the caller stopped waiting: no further report is asked for.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // No report is asked for past this either (the caller's limit, known beforehand).
    std::optional<std::chrono::steady_clock::time_point> ask_until{};
};

struct PollOutcome {
    enum class State {
        answered,    // the snapshot is there
        silent,      // nothing to read yet (a UPS that only sends its reports has sent none)
        refused,     // the UPS answered none of the reports it was asked for
        gone,        // unplugged
        unopenable,  // the node cannot be opened
        cancelled,   // the caller stopped waiting before the UPS answered anything
    };
    State state = State::silent;
    std::optional<Snapshot> snapshot;
    std::string error;  // why, for the states that are problems
};

class UpsDevice {
public:
    PollOutcome poll(const PollJob& job);

    // Reads the feature report holding the control, sets every other control in it to "no
    // action", puts `value` in the control and writes the report back.
    Status write_control(const std::string& dev_path, const ReportDescriptor& descriptor, std::size_t control,
                         std::int64_t value);

    void close();

private:
    Status open(const std::string& dev_path);

    std::optional<Hidraw> handle_;
    std::string opened_path_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> last_input_;  // the newest interrupt report per id
    std::vector<std::uint8_t> no_input_on_demand_;                  // ids the UPS refused to be asked for
};

// Sets every control of the report other than `written` to the value that makes it do nothing,
// so that writing the report back changes only the control a command is for. A control with no
// such value (a switch or a reset) makes the command refused, with the reason.
Status neutralise_controls(const ReportDescriptor& d, std::size_t written, std::span<std::uint8_t> report);

}  // namespace ampvigil::source::usb
