// Values in the snapshot's units. A value is scaled as its item declares (unit and exponent);
// when that gives an implausible value, the mistakes devices are known to make are tried in a
// fixed order and the first plausible reading wins; what plausibility cannot decide is settled
// per device by the quirks table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "source/plausible.hpp"
#include "source/usb/descriptor.hpp"

namespace ampvigil::source::usb {

// The readings a quantity can plausibly have: the rules every source shares.
using source::PlausibleRange;
using source::Quantity;
using source::plausible_range;

// A device whose descriptor misleads in a way plausibility cannot catch: the value of this usage
// is its raw (physical) value times `scale`, in the quantity's unit, whatever the item declares;
// without a scale the value is not what the usage says and is left out.
struct Quirk {
    std::string_view device;  // "vvvv" (every product of the vendor) or "vvvv:pppp", lower-case hex
    Usage usage;
    Quantity quantity;
    std::optional<double> scale;
    std::string_view why;
};
std::span<const Quirk> quirks();

// The quirk for this device's value, if the table has one ("vvvv:pppp" entries win over "vvvv").
const Quirk* find_quirk(std::string_view vid_pid, Usage usage, Quantity quantity,
                        std::span<const Quirk> table = quirks());

// The value in the snapshot's unit, or nothing when no reading is plausible. With a quirk the
// declared unit and exponent are ignored.
std::optional<double> convert(const Field& field, std::int64_t raw, Quantity quantity, const Quirk* quirk = nullptr);

}  // namespace ampvigil::source::usb
