// What a UPS's descriptor offers the agent: which value feeds which snapshot field and status
// bit, which reports one poll must read, and which controls commands can write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source/source.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/units.hpp"

namespace ampvigil::source::usb {

// The reports read in one poll, by type and id, each as the device returned it.
using ReportKey = std::pair<ReportType, std::uint8_t>;
using Reports = std::map<ReportKey, std::vector<std::uint8_t>>;

struct MappedValue {
    std::size_t field;  // index into the descriptor's fields
    Quantity quantity;
    std::optional<double> Snapshot::*target;  // null for the runtime
    const Quirk* quirk = nullptr;             // how this device's value is really scaled
};

struct MappedFlag {
    std::size_t field;
    Usage flag;
};

struct Layout {
    std::vector<MappedValue> values;
    std::vector<MappedFlag> flags;
    std::optional<std::size_t> audible_alarm;  // a feature value commands may write
    std::optional<std::size_t> test;           // a feature value commands may write
    std::vector<ReportKey> reports;            // every report a poll reads, in a stable order

    bool empty() const { return values.empty() && flags.empty(); }
};

// Picks, for every snapshot field and status flag, the value that feeds it: matched on the usage
// and the nearest enclosing Input, Output, Battery or PowerSummary collection (never on report
// ids); status flags prefer the PresentStatus collection; feature reports are preferred to input
// reports, which a device may only send on its own. Vendor-page usages are never matched.
// `vid_pid` ("vvvv:pppp") selects the device's quirks.
Layout map_layout(const ReportDescriptor& descriptor, std::string_view vid_pid = {});

// The snapshot the reports hold; absent fields were not in the reports. When a report holding a
// status flag is missing, the status is unknown (status_known false, no flags).
Snapshot decode_snapshot(const ReportDescriptor& descriptor, const Layout& layout, const Reports& reports);

// Status bits from the flags read (each present flag with its value).
std::uint32_t status_from_flags(const std::map<Usage, bool>& flags);

// The instant commands the controls allow, in a stable order.
std::vector<std::string> supported_commands(const Layout& layout);

}  // namespace ampvigil::source::usb
