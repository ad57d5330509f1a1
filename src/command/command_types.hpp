// Downlink command types and the instant commands (NUT names) they run on a UPS.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ampvigil::command {

// The instant-command name of a command type ("beeper.mute" for model::kCommandBeeperMute);
// absent for a type this agent does not support.
std::optional<std::string_view> ctype_to_nut(std::uint8_t type);

}  // namespace ampvigil::command
