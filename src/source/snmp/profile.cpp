// The three device profiles as tables, and the small functions that apply them. Each table can
// be read side by side with its MIB: the OIDs, the enumerations and the ranges are the MIB's.
#include "source/snmp/profile.hpp"

#include <limits>

namespace ampvigil::source::snmp {

using namespace source;

namespace {

// Both limits are held as 64-bit values, so raw readings can be compared with them, and multiplied
// by 60 in convert, without wrapping at 32 bits.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Serves three purposes: the all-ones marker in untrue_reason, one below it as the top of the
// PowerNet runtime range, and the ceiling of a converted runtime in convert.
constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

// Bounds where the MIB declares none (or only "non-negative"), with the reason for each:
// - mains voltages: 1000 V AC is the top of the low-voltage range every UPS on a site sits in;
// - battery voltages: 1500 V DC, the same range's DC limit;
// - frequencies: 1000 Hz, above any mains or aircraft (400 Hz) supply;
// - temperatures: -100..200 °C, the widest range these MIBs declare for one (xupsEnvAmbientTemp);
//   it leaves out -273 °C and other "no sensor" markers;
// - output load: 0..200 %, what UPS-MIB and XUPS-MIB declare.
constexpr std::int64_t kMaxVolts = 1000;
// These bounds are in whole units, while untrue_reason compares them with the raw value before any
// scaling. A reading in tenths must therefore multiply them by 10: 1500 V becomes a raw limit of
// 15000. Leaving the factor out would reject true readings above 150 V.
constexpr std::int64_t kMaxBatteryVolts = 1500;
constexpr std::int64_t kMaxHertz = 1000;
// The lower bound is scaled like the upper one: in tenths the range is -1000 to 2000.
constexpr std::int64_t kMinCelsius = -100, kMaxCelsius = 200;
constexpr std::int64_t kMaxLoad = 200;

// ---- UPS-MIB (RFC 1628) ----------------------------------------------------------------------

Profile make_ups_mib() {
    using namespace upsmib;
    Profile p;
    p.mib = config::SnmpMib::ups_mib;
    p.name = "ups-mib";
    // The key object is also the first status object, here and in the other two profiles.
    p.key = kOutputSource;
    p.key_name = "upsOutputSource";
    // The braces hold the objects that can name the maker, then an optional fixed text. Here there
    // is no fixed text, since any maker's card may serve this MIB.
    p.vendor = {{kIdentManufacturer}, std::nullopt};
    p.model = {{kIdentModel, mib2::kSysDescr}, std::nullopt};
    // The order is part of the rules below: the first number of each enum rule is an index into
    // this list. Putting a new object in front would make every rule test the wrong value; append
    // instead.
    p.status_objects = {kOutputSource, kBatteryStatus};
    // Each rule is object index, value, bits to add. An output source of 5 adds ON_BATTERY and
    // DISCHARGING, and a battery status of 3 adds LOW_BATTERY on top. A value with no rule, such
    // as battery status 2, adds nothing.
    p.enum_rules = {
        // upsOutputSource
        {0, 2, STATUS_OUTPUT_OFF},                      // none
        {0, 3, STATUS_ONLINE},                          // normal
        {0, 4, STATUS_ON_BYPASS},                       // bypass
        {0, 5, STATUS_ON_BATTERY | STATUS_DISCHARGING}, // battery
        {0, 6, STATUS_ONLINE},                          // booster
        {0, 7, STATUS_ONLINE},                          // reducer
        // upsBatteryStatus
        {1, 3, STATUS_LOW_BATTERY},                 // batteryLow
        {1, 4, STATUS_LOW_BATTERY | STATUS_FAULT},  // batteryDepleted
    };
    // The alarm table's rows hold object identifiers as values. alarms_under keeps the ones
    // exactly one arc below alarm_root, and that last arc is the number the alarm rules match.
    p.alarm_column = kAlarmDescr;
    p.alarm_root = kWellKnownAlarms;
    // Several alarms repeat what the status objects already tell. That does no harm, as
    // profile_status only ORs the bits together: alarm 2 beside an output source of 5 changes
    // nothing.
    p.alarm_rules = {
        {1, STATUS_REPLACE_BATTERY},                  // upsAlarmBatteryBad
        {2, STATUS_ON_BATTERY | STATUS_DISCHARGING},  // upsAlarmOnBattery
        {3, STATUS_LOW_BATTERY},                      // upsAlarmLowBattery
        {4, STATUS_LOW_BATTERY | STATUS_FAULT},       // upsAlarmDepletedBattery
        {5, STATUS_FAULT},                            // upsAlarmTempBad
        {6, STATUS_FAULT},                            // upsAlarmInputBad
        {7, STATUS_FAULT},                            // upsAlarmOutputBad
        {8, STATUS_OVERLOAD},                         // upsAlarmOutputOverload
        {9, STATUS_ON_BYPASS},                        // upsAlarmOnBypass
        {17, STATUS_FAULT},                           // upsAlarmFuseFailure
        {18, STATUS_FAULT},                           // upsAlarmGeneralFault
    };
    // Each entry pairs a Snapshot member with the readings that can fill it; the runtime entry has
    // a null member, so code walking this table must test for null before using it. Ranges are in
    // raw units: a battery voltage of 545 passes 0..15000 and converts to 54.5 V.
    p.measurements = {
        {&Snapshot::load_pct, {{kOutputPercentLoad, "upsOutputPercentLoad", Scale::as_is, 0, kMaxLoad}}},
        {&Snapshot::battery_charge, {{kChargeRemaining, "upsEstimatedChargeRemaining", Scale::as_is, 0, 100}}},
        // The MIB counts from 1; 0 is what a drained battery reads.
        {nullptr, {{kMinutesRemaining, "upsEstimatedMinutesRemaining", Scale::minutes, 0, kInt32Max}}},
        {&Snapshot::battery_voltage,
         {{kBatteryVoltage, "upsBatteryVoltage", Scale::tenths, 0, kMaxBatteryVolts * 10}}},
        {&Snapshot::temperature,
         {{kBatteryTemperature, "upsBatteryTemperature", Scale::as_is, kMinCelsius, kMaxCelsius}}},
        {&Snapshot::input_voltage, {{kInputVoltage, "upsInputVoltage", Scale::as_is, 0, kMaxVolts}}},
        {&Snapshot::input_frequency, {{kInputFrequency, "upsInputFrequency", Scale::tenths, 0, kMaxHertz * 10}}},
        {&Snapshot::output_voltage, {{kOutputVoltage, "upsOutputVoltage", Scale::as_is, 0, kMaxVolts}}},
        {&Snapshot::output_frequency,
         {{kOutputFrequency, "upsOutputFrequency", Scale::tenths, 0, kMaxHertz * 10}}},
    };
    // A reference, so that what is assigned through it lands in the profile returned below.
    auto& c = p.commands;
    // The test commands write an object identifier, not a number, to the test object. The result
    // of parse_oid is dereferenced without a check, so these constants must be well-formed OIDs.
    c.sets = {
        {"beeper.enable", kConfigAudibleStatus, Integer{2}},   // enabled
        {"beeper.disable", kConfigAudibleStatus, Integer{1}},  // disabled
        {"beeper.mute", kConfigAudibleStatus, Integer{3}},     // muted
        {"test.battery.start.quick", kTestId, ObjectId{*parse_oid(kTestQuickBatteryTest)}, true, true},
        {"test.battery.start.deep", kTestId, ObjectId{*parse_oid(kTestDeepBatteryCalibration)}, true, true},
        {"test.battery.stop", kTestId, ObjectId{*parse_oid(kTestAbortTestInProgress)}, true, false},
    };
    // The probed object is the one the beeper commands write, and 1 to 3 spans exactly the values
    // they write.
    c.beeper_probe = kConfigAudibleStatus;
    c.beeper_min = 1;
    c.beeper_max = 3;
    c.test_probe = kTestId;
    // Only this profile names a spin lock; the other two leave the member at its default.
    c.test_spin_lock = kTestSpinLock;
    // In order: the object holding the outcome, the one holding its detail text, the values that
    // mean the test still runs, and the final values with the word for each. A value must not
    // stand in both lists, or a running test could also be read as finished.
    c.test_results = {{kTestResultsSummary,
                       kTestResultsDetail,
                       {kTestInProgress},
                       {{kTestDonePass, "passed"}, {kTestDoneWarning, "warning"}, {kTestDoneError, "error"},
                        {kTestAborted, "aborted"}}}};
    return p;
}

// ---- PowerNet-MIB (enterprise 318) -------------------------------------------------------------

namespace apc {
// The trailing .0 is the instance of a scalar object. Without it the OID names the object's
// definition and a plain GET finds no value.
constexpr std::string_view kIdentModel = "1.3.6.1.4.1.318.1.1.1.1.1.1.0";          // upsBasicIdentModel
constexpr std::string_view kIdentSerial = "1.3.6.1.4.1.318.1.1.1.1.2.3.0";         // upsAdvIdentSerialNumber
constexpr std::string_view kBatteryStatus = "1.3.6.1.4.1.318.1.1.1.2.1.1.0";       // upsBasicBatteryStatus
constexpr std::string_view kOutputStatus = "1.3.6.1.4.1.318.1.1.1.4.1.1.0";        // upsBasicOutputStatus
constexpr std::string_view kReplaceIndicator = "1.3.6.1.4.1.318.1.1.1.2.2.4.0";    // upsAdvBatteryReplaceIndicator
// Unlike the other status objects, this one is a string with a character per condition, so it is
// read through flag_rules and flag_set rather than enum_rules.
constexpr std::string_view kAbnormal = "1.3.6.1.4.1.318.1.1.1.11.2.1.0";           // upsAdvStateAbnormalConditions
constexpr std::string_view kConfigAlarm = "1.3.6.1.4.1.318.1.1.1.5.2.4.0";         // upsAdvConfigAlarm
constexpr std::string_view kTestDiagnostics = "1.3.6.1.4.1.318.1.1.1.7.2.2.0";     // upsAdvTestDiagnostics
constexpr std::string_view kTestResults = "1.3.6.1.4.1.318.1.1.1.7.2.3.0";         // upsAdvTestDiagnosticsResults
constexpr std::string_view kRuntimeCalibration = "1.3.6.1.4.1.318.1.1.1.7.2.5.0";  // upsAdvTestRuntimeCalibration
constexpr std::string_view kCalibrationResults = "1.3.6.1.4.1.318.1.1.1.7.2.6.0";  // upsAdvTestCalibrationResults
}  // namespace apc

// Builds the PowerNet table. It differs from the UPS-MIB one in having no alarm table: active
// faults come from the flag string instead. It also has two separate objects for test results, one
// per kind of test.
Profile make_apc() {
    Profile p;
    p.mib = config::SnmpMib::apc;
    p.name = "apc";
    p.key = apc::kOutputStatus;
    p.key_name = "upsBasicOutputStatus";
    // Compared by profile_for_sysobjectid with the arc that follows 1.3.6.1.4.1 in the device's
    // sysObjectID.
    p.enterprise = 318;
    // PowerNet-MIB has no maker object: a card that also answers the UPS-MIB's names it, else
    // the enterprise arc does.
    p.vendor = {{upsmib::kIdentManufacturer}, "APC"};
    p.model = {{apc::kIdentModel, mib2::kSysDescr}, std::nullopt};
    p.serial = {{apc::kIdentSerial}, std::nullopt};
    // Indexes 0 to 2 are used by the enum rules and index 3 by the flag rules, so a change of
    // order has to be carried into both tables.
    p.status_objects = {apc::kOutputStatus, apc::kBatteryStatus, apc::kReplaceIndicator, apc::kAbnormal};
    // Output states that correct the voltage (4 and 12) still count as online, and a battery test
    // (15) counts as running on battery, because the load then really draws on it. A value without
    // a rule leaves the output bits unset instead of guessing a state.
    p.enum_rules = {
        // upsBasicOutputStatus
        {0, 2, STATUS_ONLINE},                                      // onLine
        {0, 3, STATUS_ON_BATTERY | STATUS_DISCHARGING},             // onBattery
        {0, 4, STATUS_ONLINE},                                      // onSmartBoost
        {0, 5, STATUS_OUTPUT_OFF},                                  // timedSleeping
        {0, 6, STATUS_ON_BYPASS},                                   // softwareBypass
        {0, 7, STATUS_OUTPUT_OFF},                                  // off
        {0, 8, STATUS_OUTPUT_OFF},                                  // rebooting
        {0, 9, STATUS_ON_BYPASS},                                   // switchedBypass
        {0, 10, STATUS_ON_BYPASS | STATUS_FAULT},                   // hardwareFailureBypass
        {0, 11, STATUS_OUTPUT_OFF},                                 // sleepingUntilPowerReturn
        {0, 12, STATUS_ONLINE},                                     // onSmartTrim
        {0, 13, STATUS_ONLINE},                                     // ecoMode
        {0, 15, STATUS_ON_BATTERY | STATUS_DISCHARGING},            // onBatteryTest
        {0, 16, STATUS_ON_BYPASS},                                  // emergencyStaticBypass
        {0, 20, STATUS_ONLINE},                                     // eConversion
        // upsBasicBatteryStatus
        {1, 3, STATUS_LOW_BATTERY},  // batteryLow
        {1, 4, STATUS_FAULT},        // batteryInFaultCondition
        {1, 5, STATUS_FAULT},        // noBatteryPresent
        // upsAdvBatteryReplaceIndicator
        {2, 2, STATUS_REPLACE_BATTERY},  // batteryNeedsReplacing
    };
    // Flag numbers count from 1, and 0 stands for "any flag set". A string whose only 1 is its
    // 31st character matches both rules and gives FAULT and OVERLOAD together.
    p.flag_rules = {
        // upsAdvStateAbnormalConditions: every flag is an active fault
        {3, 0, STATUS_FAULT},
        {3, 31, STATUS_OVERLOAD},  // overload or output short
    };
    // Most quantities have two objects: one in tenths, listed first, and a whole-unit one. Scale
    // and range belong to the object, not the quantity: a load of 45.5 % is raw 455 within 0..2000
    // in the first, and a whole number within 0..200 in the second. Some limits also shut out
    // markers, such as the 254 that excludes 255, and the runtime limit one below all ones.
    p.measurements = {
        {&Snapshot::load_pct,
         {{"1.3.6.1.4.1.318.1.1.1.4.3.3.0", "upsHighPrecOutputLoad", Scale::tenths, 0, kMaxLoad * 10},
          {"1.3.6.1.4.1.318.1.1.1.4.2.3.0", "upsAdvOutputLoad", Scale::as_is, 0, kMaxLoad}}},
        {&Snapshot::battery_charge,
         {{"1.3.6.1.4.1.318.1.1.1.2.3.1.0", "upsHighPrecBatteryCapacity", Scale::tenths, 0, 1000},
          {"1.3.6.1.4.1.318.1.1.1.2.2.1.0", "upsAdvBatteryCapacity", Scale::as_is, 0, 100}}},
        // TimeTicks; all ones means "not available"
        {nullptr,
         {{"1.3.6.1.4.1.318.1.1.1.2.2.3.0", "upsAdvBatteryRunTimeRemaining", Scale::centiseconds, 0,
           kUint32Max - 1}}},
        {&Snapshot::battery_voltage,
         {{"1.3.6.1.4.1.318.1.1.1.2.3.4.0", "upsHighPrecBatteryActualVoltage", Scale::tenths, 0,
           kMaxBatteryVolts * 10},
          // -1: not supported
          {"1.3.6.1.4.1.318.1.1.1.2.2.8.0", "upsAdvBatteryActualVoltage", Scale::as_is, 0, kMaxBatteryVolts}}},
        {&Snapshot::temperature,
         {{"1.3.6.1.4.1.318.1.1.1.2.3.13.0", "upsHighPrecExtdBatteryTemperature", Scale::tenths, kMinCelsius * 10,
           kMaxCelsius * 10},
          {"1.3.6.1.4.1.318.1.1.1.2.3.2.0", "upsHighPrecBatteryTemperature", Scale::tenths, 0, kMaxCelsius * 10},
          // 255: no sensor
          {"1.3.6.1.4.1.318.1.1.1.2.2.2.0", "upsAdvBatteryTemperature", Scale::as_is, 0, 254}}},
        {&Snapshot::input_voltage,
         {{"1.3.6.1.4.1.318.1.1.1.3.3.1.0", "upsHighPrecInputLineVoltage", Scale::tenths, 0, kMaxVolts * 10},
          {"1.3.6.1.4.1.318.1.1.1.3.2.1.0", "upsAdvInputLineVoltage", Scale::as_is, 0, kMaxVolts}}},
        {&Snapshot::input_frequency,
         {{"1.3.6.1.4.1.318.1.1.1.3.3.4.0", "upsHighPrecInputFrequency", Scale::tenths, 0, kMaxHertz * 10},
          {"1.3.6.1.4.1.318.1.1.1.3.2.4.0", "upsAdvInputFrequency", Scale::as_is, 0, kMaxHertz}}},
        {&Snapshot::output_voltage,
         {{"1.3.6.1.4.1.318.1.1.1.4.3.1.0", "upsHighPrecOutputVoltage", Scale::tenths, 0, kMaxVolts * 10},
          {"1.3.6.1.4.1.318.1.1.1.4.2.1.0", "upsAdvOutputVoltage", Scale::as_is, 0, kMaxVolts}}},
        {&Snapshot::output_frequency,
         {{"1.3.6.1.4.1.318.1.1.1.4.3.2.0", "upsHighPrecOutputFrequency", Scale::tenths, 0, kMaxHertz * 10},
          {"1.3.6.1.4.1.318.1.1.1.4.2.2.0", "upsAdvOutputFrequency", Scale::as_is, 0, kMaxHertz}}},
    };
    auto& c = p.commands;
    // upsAdvConfigAlarm: timed(1) sounds on line failure, never(3) silences, mute(4) silences
    // the alarm now sounding. No object stops a self-test, so test.battery.stop is not offered.
    c.sets = {
        {"beeper.enable", apc::kConfigAlarm, Integer{1}},
        {"beeper.disable", apc::kConfigAlarm, Integer{3}},
        {"beeper.mute", apc::kConfigAlarm, Integer{4}},
        {"test.battery.start.quick", apc::kTestDiagnostics, Integer{2}, true, true, 0},    // testDiagnostics
        {"test.battery.start.deep", apc::kRuntimeCalibration, Integer{2}, true, true, 1},  // performCalibration
    };
    // The accepted range is wider than the values written: 2 can be read back from a card, though
    // no command here sets it.
    c.beeper_probe = apc::kConfigAlarm;
    c.beeper_min = 1;
    c.beeper_max = 4;
    // One object is probed for both tests, although the deep test writes the calibration object.
    c.test_probe = apc::kTestDiagnostics;
    // A self-test reports in upsAdvTestDiagnosticsResults, a calibration in its own
    // upsAdvTestCalibrationResults: the former still holds the last self-test's result while a
    // calibration runs, which would end the calibration's follow-up at once.
    c.test_results = {
        {apc::kTestResults, std::nullopt, {4}, {{1, "passed"}, {2, "error"}, {3, "invalid test"}}},  // testInProgress
        // calibrationInProgress(3), pending(6); unknown(7) is no answer yet.
        {apc::kCalibrationResults,
         std::nullopt,
         {3, 6},
         {{1, "passed"}, {2, "invalid calibration"}, {4, "refused"}, {5, "aborted"}}},
    };
    return p;
}

// ---- XUPS-MIB (enterprise 534) -----------------------------------------------------------------

namespace xups {
constexpr std::string_view kIdentManufacturer = "1.3.6.1.4.1.534.1.1.1.0";  // xupsIdentManufacturer
constexpr std::string_view kIdentModel = "1.3.6.1.4.1.534.1.1.2.0";         // xupsIdentModel
constexpr std::string_view kBatteryAbmStatus = "1.3.6.1.4.1.534.1.2.5.0";   // xupsBatteryAbmStatus
constexpr std::string_view kOutputSource = "1.3.6.1.4.1.534.1.4.5.0";       // xupsOutputSource
// A table column, hence no trailing .0: it has to be walked, each row adding its own index.
constexpr std::string_view kAlarmDescr = "1.3.6.1.4.1.534.1.7.2.1.2";       // xupsAlarmDescr
// A prefix, not an object to read. An alarm row holding 1.3.6.1.4.1.534.1.7.3 lies one arc below
// it and yields alarm 3, on battery.
constexpr std::string_view kWellKnownAlarms = "1.3.6.1.4.1.534.1.7";
constexpr std::string_view kTestStart = "1.3.6.1.4.1.534.1.8.1.0";          // xupsTestStart
constexpr std::string_view kTestBatteryStatus = "1.3.6.1.4.1.534.1.8.2.0";  // xupsTestBatteryStatus
}  // namespace xups

// Builds the XUPS table, which borrows from the UPS-MIB where its own MIB has no object: a second
// source for the maker's name, and the whole beeper control.
Profile make_xups() {
    Profile p;
    p.mib = config::SnmpMib::xups;
    p.name = "xups";
    p.key = xups::kOutputSource;
    p.key_name = "xupsOutputSource";
    p.enterprise = 534;
    p.vendor = {{xups::kIdentManufacturer, upsmib::kIdentManufacturer}, std::nullopt};
    p.model = {{xups::kIdentModel, mib2::kSysDescr}, std::nullopt};
    p.status_objects = {xups::kOutputSource, xups::kBatteryAbmStatus};
    // A discharging battery (status 2 of the second object) adds DISCHARGING alone. With a normal
    // output source the result is ONLINE and DISCHARGING together, since profile_status drops
    // ONLINE only for ON_BATTERY.
    p.enum_rules = {
        // xupsOutputSource
        {0, 2, STATUS_OUTPUT_OFF},                       // none
        {0, 3, STATUS_ONLINE},                           // normal
        {0, 4, STATUS_ON_BYPASS},                        // bypass
        {0, 5, STATUS_ON_BATTERY | STATUS_DISCHARGING},  // battery
        {0, 6, STATUS_ONLINE},                           // booster
        {0, 7, STATUS_ONLINE},                           // reducer
        {0, 8, STATUS_ONLINE},                           // parallelCapacity
        {0, 9, STATUS_ONLINE},                           // parallelRedundant
        {0, 10, STATUS_ONLINE},                          // highEfficiencyMode
        {0, 11, STATUS_ON_BYPASS},                       // maintenanceBypass
        {0, 12, STATUS_ONLINE},                          // essMode
        // xupsBatteryAbmStatus
        {1, 2, STATUS_DISCHARGING},      // batteryDischarging
        {1, 8, STATUS_REPLACE_BATTERY},  // checkBattery
    };
    p.alarm_column = xups::kAlarmDescr;
    p.alarm_root = xups::kWellKnownAlarms;
    // The arcs are numbered differently from the UPS-MIB's: 3 is on battery here and low battery
    // there. The rules are therefore tied to this profile's alarm_root and cannot be shared.
    p.alarm_rules = {
        {3, STATUS_ON_BATTERY | STATUS_DISCHARGING},  // xupsOnBattery
        {4, STATUS_LOW_BATTERY},                      // xupsLowBattery
        {7, STATUS_OVERLOAD},                         // xupsOutputOverload
        {8, STATUS_FAULT},                            // xupsInternalFailure
        {9, STATUS_LOW_BATTERY | STATUS_FAULT},       // xupsBatteryDischarged
        {10, STATUS_FAULT},                           // xupsInverterFailure
        {11, STATUS_ON_BYPASS},                       // xupsOnBypass
        {13, STATUS_OUTPUT_OFF},                      // xupsOutputOff
        {16, STATUS_LOW_BATTERY},                     // xupsShutdownImminent
        {23, STATUS_REPLACE_BATTERY},                 // xupsAlarmBatteryBad
        {24, STATUS_OUTPUT_OFF},                      // xupsOutputOffAsRequested
        {31, STATUS_FAULT},                           // xupsAlarmTempBad
        {32, STATUS_FAULT},                           // xupsAlarmChargerFailed
        {33, STATUS_FAULT},                           // xupsAlarmFanFailure
        {34, STATUS_FAULT},                           // xupsAlarmFuseFailure
        {35, STATUS_FAULT},                           // xupsPowerSwitchBad
        {36, STATUS_FAULT},                           // xupsModuleFailure
        {44, STATUS_ON_BYPASS},                       // xupsOnMaintenanceBypass
    };
    // Scales differ from the UPS-MIB for the same quantities: battery voltage is in whole volts,
    // so its limit has no factor of 10, and the runtime is already in seconds, where the other two
    // profiles convert from minutes or hundredths.
    p.measurements = {
        {&Snapshot::load_pct, {{"1.3.6.1.4.1.534.1.4.1.0", "xupsOutputLoad", Scale::as_is, 0, kMaxLoad}}},
        {&Snapshot::battery_charge, {{"1.3.6.1.4.1.534.1.2.4.0", "xupsBatCapacity", Scale::as_is, 0, 100}}},
        {nullptr, {{"1.3.6.1.4.1.534.1.2.1.0", "xupsBatTimeRemaining", Scale::as_is, 0, kInt32Max}}},
        {&Snapshot::battery_voltage,
         {{"1.3.6.1.4.1.534.1.2.2.0", "xupsBatVoltage", Scale::as_is, 0, kMaxBatteryVolts}}},
        // The MIB has no battery temperature: the ambient one near the UPS stands in.
        {&Snapshot::temperature,
         {{"1.3.6.1.4.1.534.1.6.1.0", "xupsEnvAmbientTemp", Scale::as_is, kMinCelsius, kMaxCelsius}}},
        {&Snapshot::input_voltage,
         {{"1.3.6.1.4.1.534.1.3.4.1.2.1", "xupsInputVoltage.1", Scale::as_is, 0, kMaxVolts},
          {"1.3.6.1.4.1.534.1.3.8.1.0", "xupsInputAverageVoltage", Scale::as_is, 0, kMaxVolts}}},
        {&Snapshot::input_frequency,
         {{"1.3.6.1.4.1.534.1.3.1.0", "xupsInputFrequency", Scale::tenths, 0, kMaxHertz * 10}}},
        {&Snapshot::output_voltage,
         {{"1.3.6.1.4.1.534.1.4.4.1.2.1", "xupsOutputVoltage.1", Scale::as_is, 0, kMaxVolts},
          {"1.3.6.1.4.1.534.1.4.9.1.0", "xupsOutputAverageVoltage", Scale::as_is, 0, kMaxVolts}}},
        {&Snapshot::output_frequency,
         {{"1.3.6.1.4.1.534.1.4.2.0", "xupsOutputFrequency", Scale::tenths, 0, kMaxHertz * 10}}},
    };
    auto& c = p.commands;
    // xupsTestStart testBattery(1). The MIB has no beeper object and nothing that stops a
    // battery test; a card that also serves the UPS-MIB's upsConfigAudibleStatus has a beeper.
    c.sets = {
        {"beeper.enable", upsmib::kConfigAudibleStatus, Integer{2}},
        {"beeper.disable", upsmib::kConfigAudibleStatus, Integer{1}},
        {"beeper.mute", upsmib::kConfigAudibleStatus, Integer{3}},
        {"test.battery.start.quick", xups::kTestStart, Integer{1}, true, true},
    };
    // This is an object of another MIB, so a card that serves only the XUPS-MIB has nothing to
    // answer here.
    c.beeper_probe = upsmib::kConfigAudibleStatus;
    c.beeper_min = 1;
    c.beeper_max = 3;
    c.test_probe = xups::kTestStart;
    // Refusals (5 and 6) are listed as outcomes too, so a test that never ran still has a final
    // word to report.
    c.test_results = {{xups::kTestBatteryStatus,
                       std::nullopt,
                       {4},  // inProgress
                       {{2, "passed"}, {3, "error"}, {5, "not supported"}, {6, "inhibited"}}}};
    return p;
}

// Tells whether a flag is set in a string of 0 and 1 characters, counting from 1, with 0 meaning
// any. For "0100", flags 2 and 0 are set, while flag 1 is clear and flag 5 lies past the end, so
// both give false.
bool flag_set(std::string_view flags, std::size_t flag) {
    // One foreign character discards the whole string. Otherwise a text that merely contains the
    // digit 1 would raise a fault through flag 0.
    if (flags.empty() || flags.find_first_not_of("01") != std::string_view::npos) return false;
    if (flag == 0) return flags.find('1') != std::string_view::npos;
    // The length is tested before indexing, because cards may send fewer flags than a rule asks
    // for. Flag 0 has returned above, so the subtraction cannot wrap.
    return flag <= flags.size() && flags[flag - 1] == '1';
}

}  // namespace

// The table is built on the first call, once even if threads race for it, and lives until the
// program ends. The lookups below rely on that when they hand out plain pointers.
const Profile& ups_mib_profile() {
    static const Profile p = make_ups_mib();
    return p;
}
const Profile& apc_profile() {
    static const Profile p = make_apc();
    return p;
}
const Profile& xups_profile() {
    static const Profile p = make_xups();
    return p;
}

// The automatic setting gives null, as the profile then has to be found from the device itself.
// Callers must test the result.
const Profile* profile_for(config::SnmpMib mib) {
    switch (mib) {
        case config::SnmpMib::ups_mib: return &ups_mib_profile();
        case config::SnmpMib::apc: return &apc_profile();
        case config::SnmpMib::xups: return &xups_profile();
        case config::SnmpMib::automatic: break;
    }
    return nullptr;
}

// Picks a profile from the maker's enterprise number. For 1.3.6.1.4.1.318.1.3.27 the arc after the
// six-arc prefix is 318, which selects the PowerNet profile. Null means only that no maker's
// profile matches: the device may still serve the UPS-MIB, which belongs to no enterprise and so
// is not tried here.
const Profile* profile_for_sysobjectid(const Oid& sysobjectid) {
    static const Oid enterprises{{1, 3, 6, 1, 4, 1}};
    // The OID must be longer than the prefix, not just equal to it, or the index below would read
    // past its end.
    if (sysobjectid.arcs.size() <= enterprises.arcs.size() || !enterprises.is_prefix_of(sysobjectid)) return nullptr;
    const auto enterprise = sysobjectid.arcs[enterprises.arcs.size()];
    // A new profile with an enterprise number has to be added to this list to be found.
    for (const Profile* p : {&apc_profile(), &xups_profile()})
        if (p->enterprise == enterprise) return p;
    return nullptr;
}

// Adds up the bits of every rule that matches, in three passes over the enumerations, the flag
// strings and the alarms. The values must come in the order of the profile's status_objects, an
// empty one standing for an object without an answer. With the UPS-MIB, values 3 and 3 plus alarm
// 2 give ONLINE, LOW_BATTERY, ON_BATTERY and DISCHARGING, and the last step then removes ONLINE.
std::uint32_t profile_status(const Profile& profile, std::span<const std::optional<Value>> status_values,
                             const std::vector<std::uint32_t>& active_alarms) {
    std::uint32_t flags = 0;
    for (const auto& rule : profile.enum_rules) {
        // A missing value, or a list shorter than the rules expect, skips the rule, so a partial
        // answer still yields the bits it supports.
        if (rule.object >= status_values.size() || !status_values[rule.object]) continue;
        if (value_as_int(*status_values[rule.object]) == rule.value) flags |= rule.bits;
    }
    for (const auto& rule : profile.flag_rules) {
        if (rule.object >= status_values.size() || !status_values[rule.object]) continue;
        // Null when the value is of another type, in which case the rule adds nothing.
        const auto* text = std::get_if<OctetString>(&*status_values[rule.object]);
        if (text && flag_set(text->bytes, rule.flag)) flags |= rule.bits;
    }
    // Repeated alarms make no difference, and an arc without a rule is ignored.
    for (auto arc : active_alarms)
        for (const auto& rule : profile.alarm_rules)
            if (rule.arc == arc) flags |= rule.bits;
    // Has to come after the three passes, since an alarm can report battery operation while the
    // output source still reads normal. Battery wins over online.
    if (flags & STATUS_ON_BATTERY) flags &= ~STATUS_ONLINE;
    return flags;
}

// Returns the last arc of each alarm identifier in the rows, in row order and with duplicates
// kept. Only a row's value counts, not its name.
std::vector<std::uint32_t> alarms_under(const Oid& root, const std::vector<std::pair<Oid, Value>>& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& [name, value] : rows) {
        const auto* id = std::get_if<ObjectId>(&value);
        // Exactly one arc more than the root is required. A deeper identifier, or a maker's own
        // alarm elsewhere in the tree, could otherwise end in a number that a rule matches by
        // chance.
        if (!id || id->oid.arcs.size() != root.arcs.size() + 1 || !root.is_prefix_of(id->oid)) continue;
        out.push_back(id->oid.arcs.back());
    }
    return out;
}

// Gives the reason to discard a raw value, or nothing when it may be used. It works on the value
// before convert. The reasons are string literals, so the returned view never dangles.
std::optional<std::string_view> untrue_reason(const Reading& reading, std::int64_t raw) {
    // 16- and 32-bit "all ones" are the usual "not available" markers, whatever the range.
    if (raw == 0xFFFF || raw == kUint32Max) return "an all-ones \"not available\" marker";
    // Both ends are allowed: a charge of 0 or 100 is kept, -1 and 101 are not.
    if (raw < reading.min || raw > reading.max) return "outside the object's range";
    return std::nullopt;
}

// Turns a raw value into the unit of the snapshot; runtimes come out in seconds. It checks no
// range itself, so untrue_reason should have passed the value first. A raw 2301 in tenths gives
// 230.1.
double convert(const Reading& reading, std::int64_t raw) {
    switch (reading.scale) {
        case Scale::as_is: return static_cast<double>(raw);
        case Scale::tenths: return static_cast<double>(raw) / 10.0;
        // The limit is 71582788 minutes, which gives 4294967280 seconds; one minute more would
        // exceed 32 bits, so the result stays at 4294967295. Testing before multiplying also keeps
        // the product far from the 64-bit limit.
        case Scale::minutes: return raw > kUint32Max / 60 ? static_cast<double>(kUint32Max) : static_cast<double>(raw * 60);
        // The division is done on integers, so part seconds are dropped: 12345 hundredths give 123
        // seconds.
        case Scale::centiseconds: return static_cast<double>(raw / 100);
    }
    // Reached only for a scale outside the enumerators above; the value then passes unscaled.
    return static_cast<double>(raw);
}

}  // namespace ampvigil::source::snmp
