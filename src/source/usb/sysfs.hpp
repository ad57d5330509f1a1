// The hidraw nodes the kernel lists in sysfs, each with its report descriptor and what its USB
// parent says about itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ampvigil::source::usb {

struct HidrawNode {
    std::string name;                         // "hidraw0"
    std::string dev_path;                     // "/dev/hidraw0"
    std::vector<std::uint8_t> descriptor;     // as the kernel read it from the device
    std::optional<std::string> vendor_id;     // four lower-case hex digits, "051d"
    std::optional<std::string> product_id;
    std::optional<std::string> manufacturer;  // USB string descriptors, trimmed
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> port_path;     // bus and port chain, "1-1.2"
    std::optional<std::string> problem;       // why the node could not be read; empty fields then

    // "051d:0002", when both ids are known.
    std::optional<std::string> vid_pid() const;
};

inline const std::filesystem::path kHidrawClass = "/sys/class/hidraw";

// Every node under `class_dir`, in name order (hidraw2 before hidraw10).
std::vector<HidrawNode> list_hidraw(const std::filesystem::path& class_dir = kHidrawClass,
                                    const std::filesystem::path& dev_dir = "/dev");

// A USB UPS the kernel's HID driver does not hold (so it has no hidraw node): its HID interface is
// claimed through usbfs by another program (a UPS daemon's driver), or by no driver at all.
struct HeldUsbUps {
    std::string vid_pid;                  // "051d:0002"
    std::optional<std::string> product;  // the USB product string
    std::string driver;                   // "usbfs", or "none"
};

inline const std::filesystem::path kUsbDevices = "/sys/bus/usb/devices";

// The devices under `devices_dir` that are UPSes by their vendor (makers of UPSes that speak HID)
// or by their product string, whose HID interface is not bound to usbhid.
std::vector<HeldUsbUps> usb_upses_held_elsewhere(const std::filesystem::path& devices_dir = kUsbDevices);

// Whether a serial number tells the device apart: some UPSes report none, blanks or zeros.
bool usable_serial(const std::optional<std::string>& serial);

}  // namespace ampvigil::source::usb
