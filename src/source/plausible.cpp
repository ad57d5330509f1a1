/*
 * Gives each quantity its inclusive bounds, and says whether an exact 0 passes below them: 0 line
 * volts is accepted, 39 is not.
 */
#include "source/plausible.hpp"

namespace ampvigil::source {

PlausibleRange plausible_range(Quantity q) {
    switch (q) {
        case Quantity::percent: return {0, 150, true};
        case Quantity::seconds: return {0, 14 * 24 * 3600, true};  // two weeks
        case Quantity::line_volts: return {40, 600, true};
        case Quantity::battery_volts: return {1, 500, true};
        case Quantity::hertz: return {40, 100, true};
        case Quantity::celsius: return {-40, 100, false};
    }
    // Reached only by a value that is no enumerator.
    return {0, 0, false};
}

}  // namespace ampvigil::source
