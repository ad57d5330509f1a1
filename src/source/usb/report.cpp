// Bit-level access to report data, little-endian as HID lays it out.
#include "source/usb/report.hpp"

#include <cmath>

namespace ampvigil::source::usb {
namespace {

// Where the field's data starts in the report, or nothing when the report does not hold it. The
// id byte always comes first, 0 for a device that numbers no reports.
std::optional<std::size_t> data_start(const Field& field, std::span<const std::uint8_t> report) {
    constexpr std::size_t start = 1;
    if (report.empty() || report[0] != field.report_id) return std::nullopt;
    // Rounds up to whole bytes: a field of 8 bits at offset 4 ends at bit 12 and needs two data
    // bytes, so the report must hold at least three with its id.
    const std::size_t end_bit = std::size_t{field.bit_offset} + field.bit_size;
    if (report.size() < start + (end_bit + 7) / 8) return std::nullopt;
    return start;
}

}  // namespace

std::optional<std::int64_t> extract(const ReportDescriptor&, const Field& field,
                                    std::span<const std::uint8_t> report) {
    auto start = data_start(field, report);
    if (!start || field.bit_size == 0 || field.bit_size > 32) return std::nullopt;
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < field.bit_size; ++i) {
        // Bit 12 of the data is bit 4 of its second byte, which is report[2] after the id.
        const std::size_t bit = std::size_t{field.bit_offset} + i;
        if (report[*start + bit / 8] & (1u << (bit % 8))) bits |= std::uint64_t{1} << i;
    }
    // Sign extension: an 8-bit field holding 255 has its top bit set and becomes 255 - 256 = -1.
    if (field.is_signed() && (bits & (std::uint64_t{1} << (field.bit_size - 1))))
        return static_cast<std::int64_t>(bits) - (std::int64_t{1} << field.bit_size);
    return static_cast<std::int64_t>(bits);
}

bool insert(const ReportDescriptor&, const Field& field, std::span<std::uint8_t> report,
            std::int64_t value) {
    // The caller must have put the report id in the first byte already. Every check comes before
    // the first write, so a false result leaves the report unchanged.
    auto start = data_start(field, report);
    if (!start || field.bit_size == 0 || field.bit_size > 32) return false;
    // A minimum that is not below the maximum is taken as no declared range, and the value is not
    // checked against it.
    if (field.logical_min < field.logical_max && (value < field.logical_min || value > field.logical_max)) return false;
    // Conversion to unsigned is modulo 2^64, so the low bits of a negative value are its two's
    // complement form, which extract turns back.
    const auto bits = static_cast<std::uint64_t>(value);
    for (unsigned i = 0; i < field.bit_size; ++i) {
        const std::size_t bit = std::size_t{field.bit_offset} + i;
        auto& byte = report[*start + bit / 8];
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        byte = static_cast<std::uint8_t>((bits >> i) & 1 ? byte | mask : byte & ~mask);
    }
    return true;
}

double physical_value(const Field& field, std::int64_t raw) {
    double v = static_cast<double>(raw);
    // Equal logical limits would divide by zero, and equal physical limits would map every raw
    // value to one constant; in both cases the raw value is only scaled by the exponent.
    const bool ranged = field.physical_min != field.physical_max && field.logical_min != field.logical_max;
    if (ranged) {
        // With a logical range of 0 to 255 and a physical range of 0 to 100, raw 51 gives 20; a
        // unit exponent of -1 then makes it 2.
        v = static_cast<double>(field.physical_min) +
            (v - static_cast<double>(field.logical_min)) *
                static_cast<double>(field.physical_max - field.physical_min) /
                static_cast<double>(field.logical_max - field.logical_min);
    }
    return v * std::pow(10.0, field.unit_exponent);
}

}  // namespace ampvigil::source::usb
