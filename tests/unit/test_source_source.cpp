/*
 * Checks how a snapshot turns into metrics JSON, what the simulated source returns, and which
 * source and log lines from_config gives for the mock, USB and SNMP settings. Snapshots are
 * compared as compact JSON text, so a single string covers key names, order, number format and
 * omitted fields. Coroutines are driven to their result by run on a local io_context. The selector
 * tests create the logging capture before calling from_config, because the lines they check are
 * logged during that call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <asio/io_context.hpp>

#include "coro_support.hpp"

#include "logging/logging.hpp"
#include "source/select.hpp"
#include "source/source.hpp"
#include "source/mock.hpp"
#include "source/usb/usb_source.hpp"

using namespace ampvigil;
using ampvigil::testing::run;
using source::Snapshot;

namespace {

std::string metrics_text(const Snapshot& s) {
    json::Value object = json::Value::object();
    for (const auto& [k, v] : s.to_metrics()) object[k] = v;
    return json::write_compact(object);
}

}  // namespace

TEST(SnapshotMetrics, KeysValuesAndOmissions) {
    struct Case {
        const char* what;
        Snapshot snapshot;
        const char* expected;
    };
    Snapshot full;
    full.load_pct = 38.5;
    full.battery_charge = 100.0;
    full.battery_voltage = 54.5;
    full.input_voltage = 230.0;
    full.output_voltage = 229.0;
    full.input_frequency = 49.9;
    full.output_frequency = 50.0;
    full.temperature = -4.0;
    full.status_raw = "OL";
    full.battery_runtime_s = 720;
    full.status_flags = 0x22;
    // JSON has no NaN or infinity, so a field that is set but not finite must come out as null,
    // while an unset field has no key.
    Snapshot nan_temp;
    nan_temp.temperature = std::nan("");
    nan_temp.load_pct = std::numeric_limits<double>::infinity();
    // Guards against testing a field's value where its presence is meant: a runtime of 0 s and an
    // input of 0 V are real readings during an outage.
    Snapshot zero_runtime;
    zero_runtime.battery_runtime_s = 0;
    zero_runtime.input_voltage = 0.0;
    const Case cases[] = {
        {"flags only", Snapshot{}, R"({"status_flags":0})"},
        {"every field, keys sorted", full,
         R"({"battery_charge":100.0,"battery_runtime_s":720,"battery_voltage":54.5,"input_frequency":49.9,)"
         R"("input_voltage":230.0,"load_pct":38.5,"output_frequency":50.0,"output_voltage":229.0,)"
         R"("status_flags":34,"status_raw":"OL","temperature":-4.0})"},
        {"non-finite numbers are null", nan_temp, R"({"load_pct":null,"status_flags":0,"temperature":null})"},
        {"zero is a value, not absence", zero_runtime, R"({"battery_runtime_s":0,"input_voltage":0.0,"status_flags":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(metrics_text(c.snapshot), c.expected) << c.what;

    // Integers stay unsigned integers in the tree.
    auto m = full.to_metrics();
    // 34 and 720 print the same whether signed or unsigned, so the text comparison above cannot
    // notice a change of type.
    EXPECT_TRUE(m.at("status_flags").is_number_unsigned());
    EXPECT_TRUE(m.at("battery_runtime_s").is_number_unsigned());
    EXPECT_TRUE(m.at("load_pct").is_number_float());
}

TEST(MockSource, DevicesAndSnapshots) {
    asio::io_context io;
    source::MockSource mock;
    auto devices = run(io, mock.devices());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].device_uid, "mock-online");
    EXPECT_EQ(devices[0].model, "Mock Online UPS");
    EXPECT_EQ(devices[1].device_uid, "mock-onbattery");
    EXPECT_EQ(devices[1].model, "Mock OnBattery UPS");
    for (const auto& d : devices) {
        EXPECT_EQ(d.source, 1);
        EXPECT_EQ(d.identity_method, 1);
        EXPECT_EQ(d.vendor, "MockCorp");
        EXPECT_EQ(d.capabilities, std::vector<std::string>{"beeper_enable"});
        EXPECT_FALSE(d.serial_raw || d.vid_pid || d.port_path || d.ip || d.sysname);
    }
    // A second call must give equal devices, so listing them changes nothing in the mock.
    EXPECT_EQ(run(io, mock.devices()), devices);

    auto online = run(io, mock.snapshot("mock-online"));
    ASSERT_TRUE(online);
    // There is no battery_runtime_s key here: the online mock leaves the runtime unset and does
    // not report 0.
    EXPECT_EQ(metrics_text(*online), R"({"battery_charge":100.0,"input_voltage":230.0,"load_pct":38.0,"status_flags":1})");
    auto battery = run(io, mock.snapshot("mock-onbattery"));
    ASSERT_TRUE(battery);
    EXPECT_EQ(metrics_text(*battery),
              R"({"battery_charge":44.0,"battery_runtime_s":720,"input_voltage":0.0,"load_pct":61.0,"status_flags":2})");
    EXPECT_EQ(run(io, mock.snapshot("mock-onbattery")), battery);

    // The lookup is exact: a change of case, a trailing space, an empty string or a mere prefix
    // finds no device and gives an empty result.
    for (const char* uid : {"Mock-online", "mock-online ", "", "mock", "MOCK-ONBATTERY"})
        EXPECT_FALSE(run(io, mock.snapshot(uid))) << "'" << uid << "'";
    // The executor is null although the devices list beeper_enable, so a capability in that list
    // does not mean a command can be run.
    EXPECT_EQ(mock.command_executor(), nullptr);
}

TEST(SourceFromConfig, SelectorAndLogLines) {
    asio::io_context io;
    struct Case {
        config::SourceKind kind;
        logging::Level level;
        const char* message;
    };
    const Case cases[] = {
        {config::SourceKind::mock, logging::Level::info, "source = mock"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count of one record below limited to the lines
        // of that selector.
        logging::Capture capture;
        auto cfg = config::AgentConfig::defaults();
        cfg.source = c.kind;
        auto src = source::from_config(cfg, io.get_executor());
        ASSERT_NE(src, nullptr);
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].target, "ampvigil::source");
        EXPECT_EQ(records[0].message, c.message);
        // Whatever the selector, these behave as the simulated source.
        EXPECT_EQ(run(io, src->devices()), source::MockSource::fixed_devices());
        EXPECT_EQ(src->command_executor(), nullptr);
    }
}

TEST(SourceFromConfig, UsbBuildsTheHidrawReaderNotTheSimulatedUpses) {
    asio::io_context io;
    logging::Capture capture;
    auto cfg = config::AgentConfig::defaults();
    cfg.source = config::SourceKind::usb;
    cfg.usb.commands = true;
    auto src = source::from_config(cfg, io.get_executor());
    // The cast checks the concrete type, so a mock or a wrapper returned in its place would fail
    // here.
    ASSERT_NE(dynamic_cast<source::usb::UsbSource*>(src.get()), nullptr);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::info);
    EXPECT_EQ(records[0].message, "source = usb (HID Power Devices over hidraw)");
    EXPECT_EQ(records[0].get("commands"), "true");
    EXPECT_TRUE(capture.find("falling back to mock").empty());
    EXPECT_NE(src->command_executor(), nullptr);
}

TEST(SourceFromConfig, SnmpCountsConfiguredTargetsEvenWhenAllAreSkipped) {
    asio::io_context io;
    logging::Capture capture;
    auto cfg = config::AgentConfig::defaults();
    cfg.source = config::SourceKind::snmp;
    config::SnmpTarget v3;
    v3.host = "192.0.2.10";
    v3.version = config::SnmpVersion::v3;
    // The same target twice, in a version that yields no device: the logged count must still be 2,
    // the number of entries in the configuration.
    cfg.snmp.targets = {v3, v3};
    auto src = source::from_config(cfg, io.get_executor());
    auto info = capture.find("source = snmp (RFC-1628)");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].target, "ampvigil::source");
    EXPECT_EQ(info[0].get("targets"), "2");
    // Logged before construction, so before the source's own lines.
    EXPECT_EQ(capture.records().front().message, "source = snmp (RFC-1628)");
    EXPECT_TRUE(run(io, src->devices()).empty());
    EXPECT_FALSE(run(io, src->snapshot("snmp:host:192.0.2.10:161")));

    // Without this the lookup below would find the first source's line at index 0 and read "2".
    capture.clear();
    cfg.snmp.targets.clear();
    auto empty = source::from_config(cfg, io.get_executor());
    EXPECT_EQ(capture.find("source = snmp (RFC-1628)").at(0).get("targets"), "0");
    EXPECT_TRUE(run(io, empty->devices()).empty());
}
