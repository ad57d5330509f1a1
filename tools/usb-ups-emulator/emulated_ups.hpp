// Emulated USB UPSes on hidraw, through umockdev's testbed: sysfs entries shaped like the
// kernel's, and a node whose ioctls and reads a handler answers from report bytes the test sets.
// The program that reads the nodes must run with umockdev's preload library (in this process, or
// a child started with child_environment()).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/usb/descriptor.hpp"

namespace ampvigil::testing {

struct UpsModel {
    std::vector<std::uint8_t> descriptor;
    std::string vendor_id = "fff0";
    std::string product_id = "0001";
    std::string manufacturer = "Northwind Power";
    std::string product = "LI 1500";
    std::optional<std::string> serial;  // absent: the device reports none
    std::string port = "1";             // the port chain on bus 1: "1.2" makes port path "1-1.2"
    bool answers_input_on_demand = true;  // false: asking for an input report stalls (EPIPE)
    // Feature reports served exactly as given (id byte first, as the kernel returns them),
    // whatever the descriptor says: the bytes a real unit was recorded answering.
    std::map<std::uint8_t, std::vector<std::uint8_t>> recorded_features;
    std::vector<std::uint8_t> refused_features;  // feature report ids whose requests fail (EPIPE)
    // How long every feature request takes to be answered (a hung UPS: the kernel waits up to
    // 5 s per control transfer). The other nodes keep answering meanwhile.
    std::chrono::milliseconds feature_delay{0};
    // A Q1 unit behind a USB-serial bridge: each command arrives in output reports written to
    // the node (report id 0, then 8 bytes) up to its carriage return, and its reply, looked up
    // here by command ("Q1" -> "(229.4 ...\r"), goes out as 8-byte input reports. "Q" toggles
    // the last status bit of the "Q1" reply; a command with no reply gets none.
    std::map<std::string, std::string> q1_replies;
};

// A Q1 unit behind a 0665:5161 bridge, on utility power with its beeper on.
UpsModel q1_bridge_model(std::string port = "3");

// The two shapes of ups_descriptors.hpp with their ids and starting values set by start_values().
UpsModel line_interactive_model(std::optional<std::string> serial, std::string port = "1");
UpsModel nested_converter_model(std::optional<std::string> serial, std::string port = "2");

class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // Whether this process runs under umockdev's preload library.
    static bool preloaded();

    // Plugs a UPS in at a new hidraw node; returns its index for the calls below.
    int plug(UpsModel model);
    // Plugs any HID device in (a mouse, a malformed descriptor): it gets a node like a UPS.
    int plug_device(UpsModel model) { return plug(std::move(model)); }
    // The node disappears from sysfs and /dev; nodes opened before answer ENODEV from now on.
    void unplug(int ups);
    // Back at a new node, with the values it had.
    void replug(int ups);

    // Sets the raw value of every field with the usage under the collection (0: anywhere), in
    // feature and input reports alike; a changed input report is also sent as an interrupt report.
    void set(int ups, source::usb::Usage usage, source::usb::Usage under, std::int64_t raw);
    // Sets the model's starting values (charge, runtime, voltages, status on utility power...).
    void start_values(int ups);
    // The raw value of a feature field as the device holds it (what commands wrote).
    std::optional<std::int64_t> feature_value(int ups, source::usb::Usage usage) const;
    // The feature report's bytes as the device holds them, id byte first.
    std::vector<std::uint8_t> feature_report(int ups, std::uint8_t report_id) const;
    int feature_writes(int ups) const;
    // The commands a bridged Q1 unit received, in order, without their carriage returns.
    std::vector<std::string> q1_received(int ups) const;
    void set_q1_reply(int ups, const std::string& command, std::string reply);

    std::string node(int ups) const;  // "/dev/hidraw0"
    // Variables a child process needs to see the testbed: LD_PRELOAD and UMOCKDEV_DIR.
    std::map<std::string, std::string> child_environment() const;

    struct Device;

private:
    void take_node(Device& d);
    void add_to_sysfs(Device& d);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ampvigil::testing
