// The HID report descriptor parser on arbitrary bytes: no crash, bounded output, and every value
// it reports fits in its report, where it reads back what was written.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/report.hpp"

using namespace ampvigil::source::usb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_descriptor(std::span(data, size));
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().report().empty());
        return 0;
    }
    const ReportDescriptor& d = *parsed;
    FUZZ_CHECK(size <= kMaxDescriptorBytes);
    FUZZ_CHECK(d.fields.size() <= kMaxFields);
    (void)is_power_device(d);
    for (const auto& r : d.report_sizes) FUZZ_CHECK(r.bits <= kMaxReportBits);
    for (const auto& f : d.fields) {
        FUZZ_CHECK(f.bit_size >= 1 && f.bit_size <= 32);
        FUZZ_CHECK(f.path.size() <= kMaxCollectionDepth);
        FUZZ_CHECK(d.has_report(f.type, f.report_id));
        const std::size_t length = d.report_length(f.type, f.report_id);
        FUZZ_CHECK(length > 0);
        std::vector<std::uint8_t> report(length, 0);
        report[0] = f.report_id;
        // The field lies inside its report, after the id byte.
        FUZZ_CHECK(std::size_t{f.bit_offset} + f.bit_size <= (length - 1) * 8);
        auto zero = extract(d, f, report);
        FUZZ_CHECK(zero.has_value() && *zero == 0);
        // A value inside the logical range that the field's bits can hold reads back unchanged.
        const std::int64_t lo = f.is_signed() ? -(std::int64_t{1} << (f.bit_size - 1)) : 0;
        const std::int64_t hi = f.is_signed() ? (std::int64_t{1} << (f.bit_size - 1)) - 1
                                              : (std::int64_t{1} << f.bit_size) - 1;
        const std::int64_t v = std::clamp<std::int64_t>(f.logical_max, std::max(lo, f.logical_min), hi);
        if (v >= lo && v <= hi && (f.logical_min >= f.logical_max || (v >= f.logical_min && v <= f.logical_max))) {
            FUZZ_CHECK(insert(d, f, report, v));
            FUZZ_CHECK(extract(d, f, report) == v);
        }
        (void)physical_value(f, v);
    }
    return 0;
}
