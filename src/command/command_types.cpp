// The table of downlink command types and the instant-command names they run.
#include "command/command_types.hpp"

#include <array>
#include <utility>

#include "model/model.hpp"

namespace ampvigil::command {
namespace {

// Looks up the instant-command name of a numeric command type by a linear search of one constant
// table. A code outside the table gives nullopt, which the command processor turns into a
// rejection.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 6> kInstantCommands = {{
    {model::kCommandBeeperEnable, "beeper.enable"},
    {model::kCommandBeeperDisable, "beeper.disable"},
    {model::kCommandBeeperMute, "beeper.mute"},
    {model::kCommandBatteryTestQuick, "test.battery.start.quick"},
    {model::kCommandBatteryTestDeep, "test.battery.start.deep"},
    {model::kCommandBatteryTestStop, "test.battery.stop"},
}};

}  // namespace

// The view refers to a string literal, so it never dangles.
std::optional<std::string_view> ctype_to_nut(std::uint8_t type) {
    for (const auto& [code, name] : kInstantCommands)
        if (code == type) return name;
    return std::nullopt;
}

}  // namespace ampvigil::command
