// The readings a measurement can plausibly have, shared by every source that reads numbers a
// device reports in its own way: a value outside its range is left out, never clamped.
#pragma once

namespace ampvigil::source {

enum class Quantity { percent, seconds, line_volts, battery_volts, hertz, celsius };

// Zero is accepted on its own where a dead line reads 0 (voltages and frequencies during an
// outage).
struct PlausibleRange {
    double lo, hi;
    bool zero_ok;
    bool contains(double v) const { return (zero_ok && v == 0) || (v >= lo && v <= hi); }
};

PlausibleRange plausible_range(Quantity quantity);

}  // namespace ampvigil::source
