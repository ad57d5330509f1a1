// Values inside report bytes: reading a field's bits, writing them, and scaling a raw value by
// the field's logical and physical ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "source/usb/descriptor.hpp"

namespace ampvigil::source::usb {

// The field's raw value in a report as hidraw's report ioctls pass it (the id byte first, 0 when
// the descriptor numbers no reports); absent when the report is too short or carries another id.
std::optional<std::int64_t> extract(const ReportDescriptor& descriptor, const Field& field,
                                    std::span<const std::uint8_t> report);

// Writes the value into the field's bits of the report, leaving the other bits alone; false when
// the report is too short or the value does not fit the field's logical range.
bool insert(const ReportDescriptor& descriptor, const Field& field, std::span<std::uint8_t> report,
            std::int64_t value);

// The raw value mapped from the logical onto the physical range, when the device declares one,
// times ten to the unit exponent.
double physical_value(const Field& field, std::int64_t raw);

}  // namespace ampvigil::source::usb
