// Device profiles: what the source reads from a UPS through one MIB, as tables. Identification,
// polling, the status rules, the ranges of true values and the instant commands of each MIB live
// here as data; the code that walks them (snmp_source, executor) knows no MIB of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "source/snmp/value.hpp"
#include "source/source.hpp"

namespace ampvigil::source::snmp {

// The standard objects every profile shares.
namespace mib2 {
inline constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";
inline constexpr std::string_view kSysName = "1.3.6.1.2.1.1.5.0";
}  // namespace mib2

// The UPS-MIB objects the source reads or writes, in one place.
namespace upsmib {
inline constexpr std::string_view kIdentManufacturer = "1.3.6.1.2.1.33.1.1.1.0";
inline constexpr std::string_view kIdentModel = "1.3.6.1.2.1.33.1.1.2.0";
inline constexpr std::string_view kBatteryStatus = "1.3.6.1.2.1.33.1.2.1.0";
inline constexpr std::string_view kMinutesRemaining = "1.3.6.1.2.1.33.1.2.3.0";
inline constexpr std::string_view kChargeRemaining = "1.3.6.1.2.1.33.1.2.4.0";
inline constexpr std::string_view kBatteryVoltage = "1.3.6.1.2.1.33.1.2.5.0";
inline constexpr std::string_view kBatteryTemperature = "1.3.6.1.2.1.33.1.2.7.0";
inline constexpr std::string_view kInputFrequency = "1.3.6.1.2.1.33.1.3.3.1.2.1";
inline constexpr std::string_view kInputVoltage = "1.3.6.1.2.1.33.1.3.3.1.3.1";
inline constexpr std::string_view kOutputSource = "1.3.6.1.2.1.33.1.4.1.0";
inline constexpr std::string_view kOutputFrequency = "1.3.6.1.2.1.33.1.4.2.0";
inline constexpr std::string_view kOutputVoltage = "1.3.6.1.2.1.33.1.4.4.1.2.1";
inline constexpr std::string_view kOutputPercentLoad = "1.3.6.1.2.1.33.1.4.4.1.5.1";
inline constexpr std::string_view kAlarmDescr = "1.3.6.1.2.1.33.1.6.2.1.2";
inline constexpr std::string_view kWellKnownAlarms = "1.3.6.1.2.1.33.1.6.3";
inline constexpr std::string_view kTestId = "1.3.6.1.2.1.33.1.7.1.0";
inline constexpr std::string_view kTestSpinLock = "1.3.6.1.2.1.33.1.7.2.0";
inline constexpr std::string_view kTestResultsSummary = "1.3.6.1.2.1.33.1.7.3.0";
inline constexpr std::string_view kTestResultsDetail = "1.3.6.1.2.1.33.1.7.4.0";
// upsWellKnownTests (RFC 1628): 1 upsTestNoTestsInitiated, 2 upsTestAbortTestInProgress,
// 3 upsTestGeneralSystemsTest, 4 upsTestQuickBatteryTest, 5 upsTestDeepBatteryCalibration.
inline constexpr std::string_view kTestAbortTestInProgress = "1.3.6.1.2.1.33.1.7.7.2";
inline constexpr std::string_view kTestGeneralSystemsTest = "1.3.6.1.2.1.33.1.7.7.3";
inline constexpr std::string_view kTestQuickBatteryTest = "1.3.6.1.2.1.33.1.7.7.4";
inline constexpr std::string_view kTestDeepBatteryCalibration = "1.3.6.1.2.1.33.1.7.7.5";
inline constexpr std::string_view kConfigAudibleStatus = "1.3.6.1.2.1.33.1.9.8.0";
// upsTestResultsSummary values.
inline constexpr std::int64_t kTestDonePass = 1;
inline constexpr std::int64_t kTestDoneWarning = 2;
inline constexpr std::int64_t kTestDoneError = 3;
inline constexpr std::int64_t kTestAborted = 4;
inline constexpr std::int64_t kTestInProgress = 5;
inline constexpr std::int64_t kTestNoTestsInitiated = 6;
}  // namespace upsmib

// How a raw reading becomes the field's unit.
enum class Scale {
    as_is,
    tenths,        // 0.1 V, 0.1 Hz, 0.1 %, 0.1 °C
    minutes,       // runtime in minutes, to seconds
    centiseconds,  // runtime as TimeTicks, to seconds
};

// One object a measurement may be read from, with the range of raw values it can truly hold.
// A value outside it is not data (see the README's table of values left out).
struct Reading {
    std::string_view oid;
    std::string_view name;  // the object's MIB name, for log lines
    Scale scale;
    std::int64_t min;
    std::int64_t max;
};

// One field of a snapshot and where it is read from: the first reading that yields a true value
// wins; a later one is asked only when the earlier ones yield none.
struct Measurement {
    std::optional<double> Snapshot::*field;  // nullptr: the runtime, battery_runtime_s
    std::vector<Reading> readings;
};

// A status object's value that sets status bits.
struct EnumRule {
    std::size_t object;  // index into Profile::status_objects
    std::int64_t value;
    std::uint32_t bits;
};
// A flag in a string of '0'/'1' characters, numbered from 1 at the left; flag 0 stands for
// "any flag set". A string holding anything but '0' and '1' sets nothing.
struct FlagRule {
    std::size_t object;
    std::size_t flag;
    std::uint32_t bits;
};
// An active alarm: the last arc of an alarm-description OID directly under the alarm root.
struct AlarmRule {
    std::uint32_t arc;
    std::uint32_t bits;
};

// Identification: each text is the first non-empty answer of its objects, in order.
struct IdentText {
    std::vector<std::string_view> oids;
    std::optional<std::string_view> fallback;  // a constant, when the MIB itself names the maker
};

// One instant command as the object it writes and the value it writes there.
struct CommandSet {
    std::string_view name;    // the instant-command name
    std::string_view object;  // dotted OID
    Value value;
    bool battery_test = false;  // starts or stops a battery test
    bool starts_test = false;   // a running test refuses it (inconsistentValue)
    // Of a battery test: the entry of CommandTable::test_results its outcome is read from.
    std::size_t result = 0;
};

// What the device answers about a finished battery test.
struct TestOutcome {
    std::int64_t value;
    std::string_view word;  // "passed", "warning", "error", "aborted", ...
};

// The object a battery test's outcome is read from, and what its values mean. A value that is
// neither in progress nor an outcome (no test initiated, unknown) is no answer yet.
struct TestResult {
    std::string_view object;
    std::optional<std::string_view> detail;  // a text read with a finished test's outcome
    std::vector<std::int64_t> in_progress;
    std::vector<TestOutcome> outcomes;
};

struct CommandTable {
    std::vector<CommandSet> sets;
    // Offered when the target takes commands and this object answers with a value in
    // [beeper_min, beeper_max] (beeper commands), or answers at all (battery tests).
    std::optional<std::string_view> beeper_probe;
    std::int64_t beeper_min = 0, beeper_max = 0;
    std::optional<std::string_view> test_probe;
    // A UPS-MIB style spin lock written with a test start, when the device has one.
    std::optional<std::string_view> test_spin_lock;
    // Where the tests' outcomes are read while a test is followed; a CommandSet names its entry.
    std::vector<TestResult> test_results;
};

struct Profile {
    config::SnmpMib mib;
    std::string_view name;      // "ups-mib", "apc", "xups"
    std::string_view key;       // answering it proves the MIB is served
    std::string_view key_name;  // its MIB name
    // sysObjectID enterprise that points to this profile; 0 for the standard MIB.
    std::uint32_t enterprise = 0;

    IdentText vendor, model, serial;

    // Read in this order each poll; object 0 is the key.
    std::vector<std::string_view> status_objects;
    std::vector<EnumRule> enum_rules;
    std::vector<FlagRule> flag_rules;
    // The alarm-description column walked each poll, and the root its well-known alarms sit under.
    std::optional<std::string_view> alarm_column;
    std::optional<std::string_view> alarm_root;
    std::vector<AlarmRule> alarm_rules;

    std::vector<Measurement> measurements;
    CommandTable commands;
};

const Profile& ups_mib_profile();
const Profile& apc_profile();
const Profile& xups_profile();
// The profile of a configured `mib`; nothing for "auto".
const Profile* profile_for(config::SnmpMib mib);
// The vendor profile a sysObjectID points to (its enterprise arc), if any.
const Profile* profile_for_sysobjectid(const Oid& sysobjectid);

// The status bits of one poll: the status objects' values (absent where unread) and the active
// alarm arcs. On battery always clears online.
std::uint32_t profile_status(const Profile& profile, std::span<const std::optional<Value>> status_values,
                             const std::vector<std::uint32_t>& active_alarms);

// The arcs N of alarm-description values `root`.N among the rows, in row order. Other OIDs and
// values of other types are ignored.
std::vector<std::uint32_t> alarms_under(const Oid& root, const std::vector<std::pair<Oid, Value>>& rows);

// Why a raw reading is not a true value; nothing when it is one.
std::optional<std::string_view> untrue_reason(const Reading& reading, std::int64_t raw);
// A true raw reading in the field's unit (seconds for the runtime), saturating at the runtime's
// 32 bits.
double convert(const Reading& reading, std::int64_t raw);

}  // namespace ampvigil::source::snmp
