// Command type codes of downlink commands and the NUT instant commands they run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ampvigil::command_map {

// 1 beeper.enable, 2 beeper.disable, 3 beeper.mute, 4 test.battery.start.quick,
// 5 test.battery.start.deep, 6 test.battery.stop; every other code has no NUT name.
std::optional<std::string_view> ctype_to_nut(std::uint8_t type);

}  // namespace ampvigil::command_map
