// The report descriptor parser: short items (main, global, local) walked in order, with the
// global state stack and the local state cleared after every main item; long items are skipped.
#include "source/usb/descriptor.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ampvigil::source::usb {
namespace {

// Turns the bytes of a HID report descriptor into fields with exact bit positions. Parser::run()
// decodes one item at a time and dispatches it by type: global items change g_, local items
// collect usages in l_, and main items combine both to append fields or to open and close
// collections in path_. Item order matters, since a main item sees only the state built up before
// it. The first error ends the parse, and no partial result is returned. The functions after the
// parser answer questions about a finished descriptor.
enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };

enum MainTag : std::uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum GlobalTag : std::uint8_t {
    kUsagePage = 0x0,
    kLogicalMin = 0x1,
    kLogicalMax = 0x2,
    kPhysicalMin = 0x3,
    kPhysicalMax = 0x4,
    kUnitExponent = 0x5,
    kUnit = 0x6,
    kReportSize = 0x7,
    kReportId = 0x8,
    kReportCount = 0x9,
    kPush = 0xA,
    kPop = 0xB,
};
enum LocalTag : std::uint8_t { kUsage = 0x0, kUsageMin = 0x1, kUsageMax = 0x2 };

constexpr std::uint8_t kLongItem = 0xFE;
constexpr std::uint32_t kCollectionApplication = 1;
constexpr std::uint32_t kFlagVariable = 0x2;
constexpr std::size_t kMaxGlobalStack = 16;

// A number as the item stores it: unsigned and sign-extended from the item's own size.
struct ItemData {
    // An item may carry no data bytes at all; both readings are then 0.
    std::uint32_t u = 0;
    std::int64_t s = 0;
    std::size_t size = 0;
};

// This state outlives main items and is saved and restored as a whole by push and pop, the report
// id included. The limits stay raw ItemData because how a maximum reads depends on its minimum,
// which is known for sure only when a main item uses them.
struct Globals {
    std::uint16_t page = 0;
    ItemData logical_min, logical_max, physical_min, physical_max;
    std::int8_t unit_exponent = 0;
    std::uint32_t unit = 0;
    std::uint32_t report_size = 0;
    std::uint8_t report_id = 0;
    std::uint32_t report_count = 0;
};

struct Locals {
    std::vector<Usage> usages;
    std::optional<Usage> usage_min;
};

// A maximum read as signed would be below a non-negative minimum: many devices write 255 as the
// one byte 0xFF (or 65535 as 0xFFFF, 2^32-1 as four 0xFF), which the strict reading makes -1.
// Read it unsigned then, whatever the item's size.
std::int64_t maximum(const ItemData& min, const ItemData& max) {
    // With a minimum of 0, the byte 0xFF reads as 255; with a minimum of -128 it stays -1.
    if (min.s >= 0 && max.s < 0) return max.u;
    return max.s;
}

// Unit exponents are a signed nibble; a few devices write a whole signed byte instead.
std::int8_t exponent(const ItemData& d) {
    // The nibble 0xD becomes 13 - 16 = -3 and 0x7 stays 7. A whole byte 0xFD is above 0xF, so its
    // sign-extended value is taken, also -3.
    if (d.u <= 0xF) return static_cast<std::int8_t>(d.u >= 8 ? static_cast<int>(d.u) - 16 : static_cast<int>(d.u));
    return static_cast<std::int8_t>(std::clamp<std::int64_t>(d.s, -128, 127));
}

// Good for one run: run() moves the result out. It keeps only a view of the bytes, which must
// outlive it.
class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Result<ReportDescriptor> run() {
        if (bytes_.empty()) return Error("the descriptor is empty");
        if (bytes_.size() > kMaxDescriptorBytes)
            return Error(fmt::format("the descriptor is {} bytes long, more than {}", bytes_.size(), kMaxDescriptorBytes));
        std::size_t pos = 0;
        while (pos < bytes_.size()) {
            const std::uint8_t prefix = bytes_[pos];
            // Tested before the short item decoding, because 0xFE would also pass as a reserved
            // short item with two data bytes, and the rest of the long item would then be parsed
            // as items.
            if (prefix == kLongItem) {
                if (pos + 2 >= bytes_.size()) return truncated(pos);
                // Prefix, size byte and tag byte make the 3; a size byte of 5 skips 8 bytes in
                // all.
                const std::size_t length = 3 + std::size_t{bytes_[pos + 1]};
                if (pos + length > bytes_.size()) return truncated(pos);
                pos += length;
                continue;
            }
            ItemData data;
            // The low two bits give the data size, where 3 stands for four bytes. The prefix 0x75
            // splits into size 1, type 1 (global) and tag 7, a report size with one data byte.
            data.size = (prefix & 3) == 3 ? 4 : (prefix & 3);
            if (pos + 1 + data.size > bytes_.size()) return truncated(pos);
            // Data is little-endian: 0x34 0x12 gives 0x1234. Each byte is widened before the shift
            // so that the fourth cannot overflow a signed int.
            for (std::size_t i = 0; i < data.size; ++i) data.u |= std::uint32_t{bytes_[pos + 1 + i]} << (8 * i);
            data.s = sign_extend(data);
            const auto type = static_cast<std::uint8_t>((prefix >> 2) & 3);
            const auto tag = static_cast<std::uint8_t>(prefix >> 4);
            Status s;
            switch (type) {
                case kMain: s = main_item(tag, data); break;
                case kGlobal: s = global_item(tag, data); break;
                case kLocal: s = local_item(tag, data); break;
                default: break;  // reserved item type: nothing to keep
            }
            if (!s) return std::move(s).error().context(fmt::format("item at byte {}", pos));
            pos += 1 + data.size;
        }
        if (!path_.empty()) return Error(fmt::format("{} collection(s) never closed", path_.size()));
        return std::move(out_);
    }

private:
    static std::int64_t sign_extend(const ItemData& d) {
        switch (d.size) {
            case 1: return static_cast<std::int8_t>(d.u);
            case 2: return static_cast<std::int16_t>(d.u);
            case 4: return static_cast<std::int32_t>(d.u);
            default: return 0;
        }
    }

    static Error truncated(std::size_t pos) {
        return Error(fmt::format("item at byte {} runs past the end of the descriptor", pos));
    }

    Usage full_usage(const ItemData& d) const {
        // Four bytes of data already hold the page in their high half. Shorter data is joined to
        // the current global page: 0x30 on page 0x84 gives 0x00840030.
        return d.size == 4 ? d.u : usage(g_.page, static_cast<std::uint16_t>(d.u));
    }

    Status main_item(std::uint8_t tag, const ItemData& data) {
        Status s;
        switch (tag) {
            case kInput: s = values(ReportType::input, data.u); break;
            case kOutput: s = values(ReportType::output, data.u); break;
            case kFeature: s = values(ReportType::feature, data.u); break;
            case kCollection:
                if (path_.size() >= kMaxCollectionDepth)
                    return Error(fmt::format("collections nested deeper than {}", kMaxCollectionDepth));
                // A collection without a usage still pushes a 0, so that each end of collection
                // pops exactly its own entry.
                path_.push_back(l_.usages.empty() ? 0 : l_.usages.front());
                // A path of length 1 after the push means this collection is outermost; nested
                // Application collections are not listed.
                if (path_.size() == 1 && data.u == kCollectionApplication) out_.applications.push_back(path_.back());
                break;
            case kEndCollection:
                if (path_.empty()) return Error("end of a collection that was never opened");
                path_.pop_back();
                break;
            default: break;
        }
        // Runs for unknown main tags too, so usages never leak into the next main item.
        l_ = Locals{};
        return s;
    }

    Status values(ReportType type, std::uint32_t flags) {
        // Both factors come from the device and may each fill 32 bits. The 64-bit product keeps a
        // huge pair from wrapping to a small number and slipping under the limit below.
        const std::uint64_t bits = std::uint64_t{g_.report_size} * g_.report_count;
        // The reference stays valid through the loop because only out_.fields grows there, not
        // report_sizes.
        auto& size = report_size(type, g_.report_id);
        if (size.bits + bits > kMaxReportBits)
            return Error(fmt::format("report {} is longer than {} bytes", g_.report_id, kMaxReportBits / 8));
        // Constant on a feature or input item only means the host cannot change it: many UPSes flag
        // their read-only measurements so. Bits without a usage are the padding.
        const bool keep = (flags & kFlagVariable) != 0 && g_.report_size >= 1 && g_.report_size <= 32 &&
                          !l_.usages.empty();
        if (keep) {
            // The limit on report bits, with a size of at least 1, bounds this count as well, so
            // the offset arithmetic below stays within 32 bits.
            for (std::uint32_t i = 0; i < g_.report_count; ++i) {
                if (out_.fields.size() >= kMaxFields) return Error(fmt::format("more than {} values", kMaxFields));
                Field f;
                f.path = path_;
                // Past the listed usages, the last one applies to the remaining values.
                f.usage = i < l_.usages.size() ? l_.usages[i] : l_.usages.back();
                f.type = type;
                f.report_id = g_.report_id;
                // With 8 bits already placed and a report size of 16, the second value (i = 1)
                // starts at bit 24.
                f.bit_offset = size.bits + i * g_.report_size;
                f.bit_size = static_cast<std::uint8_t>(g_.report_size);
                f.logical_min = g_.logical_min.s;
                f.logical_max = maximum(g_.logical_min, g_.logical_max);
                f.physical_min = g_.physical_min.s;
                f.physical_max = maximum(g_.physical_min, g_.physical_max);
                f.unit = g_.unit;
                f.unit_exponent = g_.unit_exponent;
                out_.fields.push_back(std::move(f));
            }
        }
        // Skipped items advance the position too: five one-bit values and three bits of padding
        // put the next field at bit 8. The cast loses nothing after the limit check above.
        size.bits += static_cast<std::uint32_t>(bits);
        return {};
    }

    // Input, output and feature reports count their bits separately even under the same id. The
    // first use adds an entry of 0 bits, which may move the vector and invalidate references
    // returned earlier.
    ReportDescriptor::ReportSize& report_size(ReportType type, std::uint8_t id) {
        for (auto& r : out_.report_sizes)
            if (r.type == type && r.report_id == id) return r;
        return out_.report_sizes.emplace_back(ReportDescriptor::ReportSize{type, id, 0});
    }

    Status global_item(std::uint8_t tag, const ItemData& data) {
        switch (tag) {
            case kUsagePage: g_.page = static_cast<std::uint16_t>(data.u); break;
            case kLogicalMin: g_.logical_min = data; break;
            case kLogicalMax: g_.logical_max = data; break;
            case kPhysicalMin: g_.physical_min = data; break;
            case kPhysicalMax: g_.physical_max = data; break;
            case kUnitExponent: g_.unit_exponent = exponent(data); break;
            case kUnit: g_.unit = data.u; break;
            case kReportSize: g_.report_size = data.u; break;
            case kReportCount: g_.report_count = data.u; break;
            case kReportId:
                // 0 is refused because a field's report id of 0 means that the device numbers no
                // reports.
                if (data.u == 0 || data.u > 255) return Error(fmt::format("report id {} is not 1 to 255", data.u));
                g_.report_id = static_cast<std::uint8_t>(data.u);
                out_.numbered = true;
                break;
            case kPush:
                if (stack_.size() >= kMaxGlobalStack) return Error("global state pushed too deep");
                stack_.push_back(g_);
                break;
            case kPop:
                if (stack_.empty()) return Error("global state popped without a push");
                g_ = stack_.back();
                stack_.pop_back();
                break;
            default: break;
        }
        return {};
    }

    Status local_item(std::uint8_t tag, const ItemData& data) {
        switch (tag) {
            case kUsage: return add_usage(full_usage(data));
            case kUsageMin: l_.usage_min = full_usage(data); break;
            case kUsageMax: {
                if (!l_.usage_min) return Error("usage maximum without a minimum");
                const Usage last = full_usage(data);
                if (last < *l_.usage_min) return Error("usage maximum below its minimum");
                // Checked before the loop so that a few bytes cannot ask for billions of usages. A
                // range of 4096 usages differs by 4095 and still passes.
                if (last - *l_.usage_min >= kMaxFields) return Error("usage range too wide");
                // Leaves on equality instead of testing u <= last, which would hold forever for a
                // last usage of 0xFFFFFFFF, as ++u wraps to 0.
                for (Usage u = *l_.usage_min;; ++u) {
                    if (auto s = add_usage(u); !s) return s;
                    if (u == last) break;
                }
                // Each maximum uses up its minimum, so a second maximum without a new one is an
                // error.
                l_.usage_min.reset();
                break;
            }
            default: break;  // designators, strings and delimiters carry nothing a UPS needs
        }
        return {};
    }

    Status add_usage(Usage u) {
        // Single usages and expanded ranges count together towards this limit.
        if (l_.usages.size() >= kMaxFields) return Error(fmt::format("more than {} usages on one item", kMaxFields));
        l_.usages.push_back(u);
        return {};
    }

    std::span<const std::uint8_t> bytes_;
    ReportDescriptor out_;
    Globals g_;
    Locals l_;
    std::vector<Globals> stack_;
    std::vector<Usage> path_;
};

}  // namespace

bool Field::under(Usage collection) const { return std::find(path.begin(), path.end(), collection) != path.end(); }

std::size_t ReportDescriptor::report_length(ReportType type, std::uint8_t report_id) const {
    // Bits are rounded up to whole bytes before the id byte is added: 12 bits take 2 + 1 = 3
    // bytes.
    for (const auto& r : report_sizes)
        if (r.type == type && r.report_id == report_id) return (r.bits + 7) / 8 + 1;
    return 0;
}

bool ReportDescriptor::has_report(ReportType type, std::uint8_t report_id) const {
    // Looks at kept fields, not at report_sizes: a report made only of padding has a length but is
    // not found here.
    return std::any_of(fields.begin(), fields.end(),
                       [&](const Field& f) { return f.type == type && f.report_id == report_id; });
}

Result<ReportDescriptor> parse_descriptor(std::span<const std::uint8_t> bytes) { return Parser(bytes).run(); }

bool is_power_device(const ReportDescriptor& descriptor) {
    return std::any_of(descriptor.applications.begin(), descriptor.applications.end(), [](Usage u) {
        return usage_page(u) == kPowerDevicePage || usage_page(u) == kBatterySystemPage;
    });
}

bool describes_ups(std::span<const std::uint8_t> bytes) {
    auto parsed = parse_descriptor(bytes);
    // A descriptor that fails to parse counts as not a UPS; the reason is dropped.
    return parsed && is_power_device(*parsed);
}

}  // namespace ampvigil::source::usb
