// The HID usages a UPS describes itself with (Power Device page 0x84, Battery System page 0x85).
#pragma once

#include "source/usb/descriptor.hpp"

namespace ampvigil::source::usb::usages {

// Collections.
inline constexpr Usage kPresentStatus = usage(0x84, 0x02);
inline constexpr Usage kChangedStatus = usage(0x84, 0x03);
inline constexpr Usage kUps = usage(0x84, 0x04);
inline constexpr Usage kBattery = usage(0x84, 0x12);
inline constexpr Usage kPowerConverter = usage(0x84, 0x16);
inline constexpr Usage kInput = usage(0x84, 0x1A);
inline constexpr Usage kOutput = usage(0x84, 0x1C);
inline constexpr Usage kPowerSummary = usage(0x84, 0x24);

// Measurements.
inline constexpr Usage kVoltage = usage(0x84, 0x30);
inline constexpr Usage kFrequency = usage(0x84, 0x32);
inline constexpr Usage kPercentLoad = usage(0x84, 0x35);
inline constexpr Usage kTemperature = usage(0x84, 0x36);
inline constexpr Usage kRemainingCapacity = usage(0x85, 0x66);
inline constexpr Usage kRunTimeToEmpty = usage(0x85, 0x68);

// Controls.
inline constexpr Usage kSwitchOnControl = usage(0x84, 0x50);
inline constexpr Usage kSwitchOffControl = usage(0x84, 0x51);
inline constexpr Usage kToggleControl = usage(0x84, 0x52);
inline constexpr Usage kDelayBeforeReboot = usage(0x84, 0x55);
inline constexpr Usage kDelayBeforeStartup = usage(0x84, 0x56);
inline constexpr Usage kDelayBeforeShutdown = usage(0x84, 0x57);
inline constexpr Usage kTest = usage(0x84, 0x58);
inline constexpr Usage kModuleReset = usage(0x84, 0x59);
inline constexpr Usage kAudibleAlarmControl = usage(0x84, 0x5A);

// Status flags.
inline constexpr Usage kOverload = usage(0x84, 0x65);
inline constexpr Usage kShutdownImminent = usage(0x84, 0x69);
inline constexpr Usage kBelowRemainingCapacityLimit = usage(0x85, 0x42);
inline constexpr Usage kCharging = usage(0x85, 0x44);
inline constexpr Usage kDischarging = usage(0x85, 0x45);
inline constexpr Usage kNeedReplacement = usage(0x85, 0x4B);
inline constexpr Usage kAcPresent = usage(0x85, 0xD0);
inline constexpr Usage kBatteryPresent = usage(0x85, 0xD1);

// Units (the SI linear system, whose base units are cm, g, s, K and A).
inline constexpr std::uint32_t kUnitVolt = 0x00F0D121;  // g·cm²·s⁻³·A⁻¹: 1 V = 10^7 of it
inline constexpr std::uint32_t kUnitKelvin = 0x00010001;
inline constexpr std::uint32_t kUnitHertz = 0x0000F001;
inline constexpr std::uint32_t kUnitSecond = 0x00001001;

// Values of Test, the delays and AudibleAlarmControl. Written, Test 0 starts nothing and a
// delay of -1 starts no countdown (it cancels one under way).
inline constexpr std::int64_t kTestNone = 0;
inline constexpr std::int64_t kDelayNone = -1;
inline constexpr std::int64_t kTestQuick = 1;
inline constexpr std::int64_t kTestDeep = 2;
inline constexpr std::int64_t kTestAbort = 3;
inline constexpr std::int64_t kAlarmDisabled = 1;
inline constexpr std::int64_t kAlarmEnabled = 2;
inline constexpr std::int64_t kAlarmMuted = 3;

// A control's name for messages.
constexpr const char* control_name(Usage u) {
    switch (u) {
        case kSwitchOnControl: return "SwitchOnControl";
        case kSwitchOffControl: return "SwitchOffControl";
        case kToggleControl: return "ToggleControl";
        case kDelayBeforeReboot: return "DelayBeforeReboot";
        case kDelayBeforeStartup: return "DelayBeforeStartup";
        case kDelayBeforeShutdown: return "DelayBeforeShutdown";
        case kTest: return "Test";
        case kModuleReset: return "ModuleReset";
        case kAudibleAlarmControl: return "AudibleAlarmControl";
        default: return "vendor";
    }
}

}  // namespace ampvigil::source::usb::usages
