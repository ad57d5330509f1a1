// HID report descriptors: the items a device describes its reports with, turned into the place
// of every value (which report, which bits, how to scale it) under its path of collections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace ampvigil::source::usb {

// A usage with its page in the high half: 0x00840030 is Voltage on the Power Device page.
using Usage = std::uint32_t;
constexpr Usage usage(std::uint16_t page, std::uint16_t id) { return (std::uint32_t{page} << 16) | id; }
constexpr std::uint16_t usage_page(Usage u) { return static_cast<std::uint16_t>(u >> 16); }

// The numbers the kernel uses for the three report types.
enum class ReportType : std::uint8_t { input = 1, output = 2, feature = 3 };

// One value of one report.
struct Field {
    std::vector<Usage> path;  // usages of the enclosing collections, outermost first
    Usage usage = 0;
    ReportType type = ReportType::input;
    std::uint8_t report_id = 0;    // 0 when the device numbers no reports
    std::uint32_t bit_offset = 0;  // from the first data byte, after the report id byte
    std::uint8_t bit_size = 0;     // 1 to 32
    std::int64_t logical_min = 0;
    std::int64_t logical_max = 0;
    std::int64_t physical_min = 0;
    std::int64_t physical_max = 0;
    std::uint32_t unit = 0;
    std::int8_t unit_exponent = 0;

    bool is_signed() const { return logical_min < 0; }
    // Whether an enclosing collection has the usage.
    bool under(Usage collection) const;
};

struct ReportDescriptor {
    std::vector<Usage> applications;  // usages of the top-level Application collections
    std::vector<Field> fields;        // variable values of at most 32 bits, in descriptor order
    bool numbered = false;            // the device sends a report id byte before its data

    // Bytes a report of this type and id takes as hidraw's report ioctls pass it: an id byte first
    // (0 for a device that numbers no reports: the kernel keeps it and puts the data after it),
    // then the data. 0 when the descriptor has no such report.
    std::size_t report_length(ReportType type, std::uint8_t report_id) const;
    // Whether any field of the descriptor is of this report type with this id.
    bool has_report(ReportType type, std::uint8_t report_id) const;

    struct ReportSize {
        ReportType type;
        std::uint8_t report_id;
        std::uint32_t bits;
    };
    std::vector<ReportSize> report_sizes;
};

// Limits that keep a hostile descriptor from costing unbounded memory or time.
inline constexpr std::size_t kMaxDescriptorBytes = 4096;  // HID_MAX_DESCRIPTOR_SIZE
inline constexpr std::size_t kMaxCollectionDepth = 32;
inline constexpr std::size_t kMaxFields = 4096;
inline constexpr std::uint32_t kMaxReportBits = 8 * 4096;

// Parses a whole descriptor; fails on a truncated item, an unbalanced collection, a report id
// of 0, a report larger than the kernel's limit or a depth or size past the limits above.
Result<ReportDescriptor> parse_descriptor(std::span<const std::uint8_t> bytes);

// Usage pages that make a HID device a UPS.
inline constexpr std::uint16_t kPowerDevicePage = 0x84;
inline constexpr std::uint16_t kBatterySystemPage = 0x85;

// Whether a top-level Application collection is on the Power Device or Battery System page.
bool is_power_device(const ReportDescriptor& descriptor);

// Whether the bytes of a report descriptor are a UPS's as the usb source counts them: they parse
// and is_power_device holds, wherever the descriptor lists its collections. The package's udev
// rule asks the same through `ampvigil is-ups`, so the two cannot disagree.
bool describes_ups(std::span<const std::uint8_t> bytes);

}  // namespace ampvigil::source::usb
