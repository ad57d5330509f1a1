#include "command_map.hpp"

#include <array>

namespace ampvigil::command_map {

namespace {

// Row `code - 1` is the NUT name of command type `code`.
constexpr std::array<std::string_view, 6> kNutNames = {
    "beeper.enable", "beeper.disable", "beeper.mute", "test.battery.start.quick", "test.battery.start.deep",
    "test.battery.stop",
};

}  // namespace

std::optional<std::string_view> ctype_to_nut(std::uint8_t type) {
    if (type < 1 || type > kNutNames.size()) return std::nullopt;
    return kNutNames[type - 1u];
}

}  // namespace ampvigil::command_map
