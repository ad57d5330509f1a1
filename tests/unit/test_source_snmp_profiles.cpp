// Device profiles against replayed recordings of real UPS network cards (fixtures rec-*, see
// tests/fixtures/snmp/RECORDINGS.md): which MIB each card is read through, its declaration and
// snapshot in both poll modes, cards sharing one sysName, values that cannot be true, a card
// that serves no UPS MIB and a target forced to the wrong MIB.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <asio/thread_pool.hpp>

#include "logging/logging.hpp"
#include "source/snmp/snmp_source.hpp"
#include "snmp_test_support.hpp"
#include "test_support.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

using namespace ampvigil;
using namespace std::chrono_literals;
using source::snmp::SnmpSource;
using snmp_test::metrics_text;
using snmp_test::run;

namespace {

config::SnmpTarget target(const std::string& host, std::uint16_t port, const std::string& community,
                          config::SnmpPollMode poll, config::SnmpMib mib = config::SnmpMib::automatic) {
    config::SnmpTarget t;
    t.host = host;
    t.port = port;
    t.community = community;
    t.poll = poll;
    t.mib = mib;
    return t;
}

std::unique_ptr<SnmpSource> make_source(asio::thread_pool& pool, std::vector<config::SnmpTarget> targets,
                                        std::chrono::steady_clock::duration ttl = SnmpSource::kDefaultCacheTtl) {
    config::SnmpConfig cfg;
    cfg.targets = std::move(targets);
    return SnmpSource::with_params(cfg, pool.get_executor(), 1500ms, 1, ttl);
}

const char* const kRecordings[] = {
    "rec-apc-smart1500",     "rec-eaton-xups",          "rec-apc-smx750i-mixed", "rec-eaton-connectups-ident",
    "rec-huawei-ups2000",    "rec-delta-mini-snmp",     "rec-powerwalker-vfi20k", "rec-tripplite-poweralert12",
};

const char* mode_name(config::SnmpPollMode mode) {
    return mode == config::SnmpPollMode::packed ? "packed" : "per_object";
}

}  // namespace

TEST(SnmpProfiles, EachRecordingGivesItsDeviceAndSnapshotInBothPollModes) {
    snmp_test::SnmpSim sim;
    for (const char* name : kRecordings) sim.add_fixture(name);
    sim.add_fixture("not-ups");
    sim.start("rec-huawei-ups2000");
    const std::string at = "@127.0.0.1:" + std::to_string(sim.port());
    using S = std::optional<std::string>;
    struct Expected {
        std::string uid;
        S vendor, model, serial;
        const char* metrics;
    };
    // Five cards report the anonymised sysName "<private>": each keeps a uid of its own, told
    // apart by host, port and position since they share one address.
    const std::string shared = "snmp:sysname:<private>" + at;
    const Expected expected[] = {
        // PowerNet only: the maker from the enterprise arc, the model from sysDescr (the
        // recording has no upsBasicIdentModel); high-precision readings in tenths, TimeTicks runtime
        {shared + "#0", "APC",
         "APC Web/SNMP Management Card (MB:v4.1.0 PF:v7.1.2 PN:apc_hw05_aos_712.bin AF1:v7.1.2 "
         "AN1:apc_hw05_sumx_712.bin MN:AP9631 HR:08 SN: 5A1274T28648 MD:04/06/2019) (Embedded PowerNet SNMP "
         "Agent SW v2.2 compatible)",
         {},
         R"({"battery_charge":100.0,"battery_runtime_s":4560,"battery_voltage":27.0,"input_frequency":50.0,)"
         R"("input_voltage":247.6,"load_pct":17.6,"output_frequency":50.0,"output_voltage":247.6,"status_flags":1,)"
         R"("temperature":30.0})"},
        // XUPS only: phase 1 of the input and output tables, the ambient temperature
        {shared + "#1", {}, "ConnectUPS Web/SNMP Card V4.38", {},
         R"({"battery_charge":100.0,"battery_runtime_s":8620,"battery_voltage":78.0,"input_frequency":50.0,)"
         R"("input_voltage":228.0,"load_pct":25.0,"output_frequency":50.0,"output_voltage":230.0,"status_flags":1,)"
         R"("temperature":29.0})"},
        // UPS-MIB ident only, data in PowerNet: the basic readings stand in for missing
        // high-precision ones
        {shared + "#2", "APC", "Smart-UPS X 750", "<private>",
         R"({"battery_charge":100.0,"battery_runtime_s":5709,"battery_voltage":54.0,"input_frequency":50.0,)"
         R"("input_voltage":232.0,"load_pct":20.2,"output_frequency":50.0,"output_voltage":232.0,"status_flags":1,)"
         R"("temperature":31.0})"},
        // no sysName; the maker from the UPS-MIB, the model (trailing spaces trimmed) from XUPS
        {"snmp:sysoid:1.3.6.1.4.1.534.1@127.0.0.1", "Eaton Corporation", "PW9130 1000VA-R", {},
         R"({"battery_charge":100.0,"battery_runtime_s":1948,"battery_voltage":39.0,"input_frequency":50.0,)"
         R"("input_voltage":234.0,"load_pct":35.0,"output_frequency":50.0,"output_voltage":229.0,"status_flags":1,)"
         R"("temperature":25.0})"},
        // Gauge32 where INTEGER is due; 4294967295 minutes is "unknown": no runtime
        {shared + "#4", "HUAWEI", "UPS2000 6kVA", {},
         R"({"battery_charge":100.0,"battery_voltage":270.7,"input_frequency":50.0,"input_voltage":233.0,)"
         R"("load_pct":27.0,"output_frequency":50.0,"output_voltage":230.0,"status_flags":1,"temperature":21.0})"},
        // mains voltages in tenths (2313 "V") cannot be true: left out
        {"snmp:sysoid:1.3.6.1.4.1.2254.2.5@127.0.0.1", {}, "Mini-SNMP", {},
         R"({"battery_charge":100.0,"battery_runtime_s":9000,"battery_voltage":221.1,"input_frequency":50.0,)"
         R"("load_pct":36.0,"output_frequency":50.0,"status_flags":1,"temperature":19.0})"},
        // a model of NUL bytes, a line break and a hex dump: kept as the device said it
        {shared + "#6", {},
         std::string(16, '\0') + "\n00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", {},
         R"({"battery_charge":100.0,"battery_runtime_s":7860,"battery_voltage":273.5,"input_frequency":49.9,)"
         R"("input_voltage":231.0,"load_pct":50.0,"output_frequency":50.1,"output_voltage":230.0,"status_flags":1,)"
         R"("temperature":39.0})"},
        // two alarm rows at sparse indices, both upsAlarmBatteryBad: online and replace battery
        {"snmp:sysname:poweralert-01234.local", "TRIPP LITE", "SMART1500RMXL2UA", {},
         R"({"battery_charge":100.0,"battery_runtime_s":1440,"battery_voltage":42.0,"input_frequency":59.7,)"
         R"("input_voltage":122.0,"load_pct":27.0,"output_frequency":59.7,"output_voltage":122.0,"status_flags":9,)"
         R"("temperature":24.0})"},
    };
    const char* const profiles[] = {"apc", "xups", "apc", "xups", "ups-mib", "ups-mib", "ups-mib", "ups-mib"};

    for (auto mode : {config::SnmpPollMode::per_object, config::SnmpPollMode::packed}) {
        SCOPED_TRACE(mode_name(mode));
        asio::thread_pool pool(2);
        std::vector<config::SnmpTarget> targets;
        for (const char* name : kRecordings) targets.push_back(target("127.0.0.1", sim.port(), name, mode));
        targets.push_back(target("127.0.0.1", sim.port(), "not-ups", mode));
        auto src = make_source(pool, targets);

        logging::Capture capture;
        auto devices = run(pool, src->devices());
        // The switch serves no UPS MIB: it is left out, with a warning that says what was tried.
        ASSERT_EQ(devices.size(), std::size(expected));
        auto not_ups = capture.find("SNMP target is not a UPS; it is not declared");
        ASSERT_EQ(not_ups.size(), 1u);
        EXPECT_EQ(not_ups[0].get("position"), "8");
        EXPECT_NE(not_ups[0].get("reason").value_or("").find("upsOutputSource"), std::string::npos);
        EXPECT_EQ(not_ups[0].get("reason").value_or("").find("not-ups"), std::string::npos);  // no community

        std::vector<std::string> uids;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto& d = devices[i];
            const auto& e = expected[i];
            SCOPED_TRACE(kRecordings[i]);
            EXPECT_EQ(d.device_uid, e.uid);
            EXPECT_EQ(d.vendor, e.vendor);
            EXPECT_EQ(d.model, e.model);
            EXPECT_EQ(d.serial_raw, e.serial);
            EXPECT_EQ(d.ip, "127.0.0.1");
            uids.push_back(d.device_uid);
        }
        std::vector<std::string> sorted = uids;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no two devices share a uid";

        for (std::size_t i = 0; i < uids.size(); ++i)
            EXPECT_EQ(metrics_text(run(pool, src->snapshot(uids[i]))), expected[i].metrics) << kRecordings[i];

        // check shows the MIB each card is read through, and the same readings.
        auto checks = run(pool, src->check_devices());
        ASSERT_EQ(checks.size(), std::size(kRecordings) + 1);
        for (std::size_t i = 0; i < std::size(kRecordings); ++i) {
            SCOPED_TRACE(kRecordings[i]);
            EXPECT_EQ(checks[i].position, i);
            EXPECT_EQ(checks[i].profile, std::optional<std::string>(profiles[i]));
            ASSERT_TRUE(checks[i].device);
            EXPECT_EQ(checks[i].device->device_uid, expected[i].uid);
            EXPECT_EQ(metrics_text(checks[i].snapshot), expected[i].metrics);
        }
        EXPECT_FALSE(checks.back().device);
        EXPECT_EQ(checks.back().problem.rfind("not a UPS: it answers SNMP but serves no UPS MIB", 0), 0u)
            << checks.back().problem;
        src.reset();
        pool.join();
    }
}

TEST(SnmpProfiles, ForcedMibIsUsedOrNamedAsTheReasonTheCardIsNoUps) {
    snmp_test::SnmpSim sim;
    for (const char* name : {"rec-apc-smart1500", "rec-eaton-xups", "rec-huawei-ups2000"}) sim.add_fixture(name);
    sim.start("rec-huawei-ups2000");
    for (auto mode : {config::SnmpPollMode::per_object, config::SnmpPollMode::packed}) {
        SCOPED_TRACE(mode_name(mode));
        asio::thread_pool pool(2);
        using config::SnmpMib;
        auto src = make_source(pool, {target("127.0.0.1", sim.port(), "rec-apc-smart1500", mode, SnmpMib::xups),
                                      target("127.0.0.1", sim.port(), "rec-eaton-xups", mode, SnmpMib::xups),
                                      target("127.0.0.1", sim.port(), "rec-huawei-ups2000", mode, SnmpMib::apc),
                                      target("127.0.0.1", sim.port(), "rec-huawei-ups2000", mode, SnmpMib::ups_mib)});
        auto checks = run(pool, src->check_devices());
        ASSERT_EQ(checks.size(), 4u);
        EXPECT_EQ(checks[0].problem,
                  "not a UPS through the configured mib \"xups\": it answers SNMP but not that MIB (xupsOutputSource: "
                  "noSuchInstance)");
        EXPECT_EQ(checks[1].profile, std::optional<std::string>("xups"));
        EXPECT_TRUE(checks[1].answered());
        EXPECT_EQ(checks[2].problem,
                  "not a UPS through the configured mib \"apc\": it answers SNMP but not that MIB "
                  "(upsBasicOutputStatus: noSuchInstance)");
        EXPECT_EQ(checks[3].profile, std::optional<std::string>("ups-mib"));
        EXPECT_TRUE(checks[3].answered());
        src.reset();
        pool.join();
    }
}

TEST(SnmpProfiles, ClashingTargetsGetUidsOfTheirOwnAndOneWarningPerClash) {
    snmp_test::SnmpSim sim;
    sim.add_fixture("rec-huawei-ups2000");
    sim.add_fixture("rec-apc-smart1500");
    sim.add_fixture("ups-online");
    sim.start("ups-online", 0, {"127.0.0.2"});
    const std::string p = std::to_string(sim.port());
    asio::thread_pool pool(2);
    const auto mode = config::SnmpPollMode::per_object;
    // Every identification runs anew (no cache), so a clash seen again must not be logged again.
    auto src = make_source(pool,
                           {target("127.0.0.1", sim.port(), "rec-huawei-ups2000", mode),
                            target("127.0.0.1", sim.port(), "ups-online", mode),
                            target("127.0.0.2", sim.port(), "rec-apc-smart1500", mode),
                            target("127.0.0.1", sim.port(), "rec-apc-smart1500", mode)},
                           0s);
    logging::Capture capture;
    auto devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), 4u);
    // The UPS alone with its sysName keeps its uid exactly; the clashing ones are told apart by
    // host and port, and where those are shared too by their rank among the targets there (the
    // 4th target is the 3rd at 127.0.0.1).
    EXPECT_EQ(devices[0].device_uid, "snmp:sysname:<private>@127.0.0.1:" + p + "#0");
    EXPECT_EQ(devices[1].device_uid, "snmp:sysname:ups-rack-1");
    EXPECT_EQ(devices[2].device_uid, "snmp:sysname:<private>@127.0.0.2:" + p);
    EXPECT_EQ(devices[3].device_uid, "snmp:sysname:<private>@127.0.0.1:" + p + "#2");
    // Each uid polls its own target: two different cards behind the clash.
    EXPECT_NE(metrics_text(run(pool, src->snapshot(devices[0].device_uid))),
              metrics_text(run(pool, src->snapshot(devices[3].device_uid))));
    EXPECT_EQ(metrics_text(run(pool, src->snapshot(devices[2].device_uid))),
              metrics_text(run(pool, src->snapshot(devices[3].device_uid))));

    auto warned = capture.find("several SNMP targets report the same device; each is declared under a uid of its own");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, logging::Level::warn);
    EXPECT_EQ(warned[0].get("uid"), "snmp:sysname:<private>");
    EXPECT_EQ(warned[0].get("targets"), "snmp.targets[0] 127.0.0.1:" + p + ", snmp.targets[2] 127.0.0.2:" + p +
                                            ", snmp.targets[3] 127.0.0.1:" + p);
    for (const auto& r : capture.records())
        for (const auto& f : r.fields) EXPECT_EQ(f.value.find("rec-"), std::string::npos) << "a community in the log";
    run(pool, src->devices());
    EXPECT_EQ(capture.find("several SNMP targets report the same device; each is declared under a uid of its own").size(),
              1u);
    src.reset();
    pool.join();
}

TEST(SnmpProfiles, UntrueValuesAreLeftOutAndLoggedOnceWhenTheyStart) {
    snmp_test::SnmpSim sim;
    const std::string base = snmp_test::SnmpSim::read_fixture("rec-huawei-ups2000");
    sim.write("odd", base);
    sim.start("odd");
    asio::thread_pool pool(2);
    auto src = make_source(pool, {target("127.0.0.1", sim.port(), "odd", config::SnmpPollMode::per_object)});
    logging::Capture capture;
    const auto uid = run(pool, src->devices()).at(0).device_uid;
    const char* const message = "SNMP value left out: not a true reading";

    // Recorded: upsEstimatedMinutesRemaining 4294967295.
    EXPECT_FALSE(run(pool, src->snapshot(uid))->battery_runtime_s);
    EXPECT_FALSE(run(pool, src->snapshot(uid))->battery_runtime_s);
    auto said = capture.find(message);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, logging::Level::debug);
    EXPECT_EQ(said[0].get("object"), "upsEstimatedMinutesRemaining");
    EXPECT_EQ(said[0].get("value"), "4294967295");
    EXPECT_EQ(said[0].get("position"), "0");

    // The card's values change: each object starts being untrue on its own and is said once;
    // a true reading again makes a later untrue one news again.
    struct Step {
        const char* changes;
        const char* field;  // expected absent
        std::vector<std::string> newly_logged;
    };
    const Step steps[] = {
        {"1.3.6.1.2.1.33.1.2.3.0|2|65535\n1.3.6.1.2.1.33.1.2.7.0|2|-273\n", "temperature", {"upsBatteryTemperature"}},
        {"1.3.6.1.2.1.33.1.2.3.0|2|12\n1.3.6.1.2.1.33.1.2.4.0|2|101\n", "battery_charge",
         {"upsEstimatedChargeRemaining"}},
        {"1.3.6.1.2.1.33.1.2.3.0|2|-1\n", "battery_runtime_s", {"upsEstimatedMinutesRemaining"}},
    };
    std::string records = base;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.changes);
        // Later lines of one OID replace earlier ones in the written file.
        std::string changed;
        std::istringstream in(records), edits(step.changes);
        std::map<std::string, std::string> replace;
        for (std::string line; std::getline(edits, line);) replace[line.substr(0, line.find('|'))] = line;
        for (std::string line; std::getline(in, line);) {
            auto it = replace.find(line.substr(0, line.find('|')));
            changed += (it == replace.end() ? line : it->second) + "\n";
        }
        records = changed;
        sim.write("odd", records);
        capture.clear();
        const auto snapshot = run(pool, src->snapshot(uid));
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->to_metrics().count(step.field), 0u);
        std::vector<std::string> logged;
        for (const auto& r : capture.find(message)) logged.push_back(r.get("object").value_or(""));
        std::sort(logged.begin(), logged.end());
        auto expected = step.newly_logged;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(logged, expected);
    }
    src.reset();
    pool.join();
}

// Two cards with the same factory name: their uids stay apart while one is down, both at the next
// identification and after a restart, because the clash is remembered (here in a file, as the
// agent keeps it beside its outbox).
TEST(SnmpProfiles, AClashOutlivesANamesakeThatFallsSilentAndARestart) {
    const std::string records = snmp_test::SnmpSim::read_fixture("ups-online");
    snmp_test::TableAgent first(records, {}), second(records, {});
    snmp_test::TempDir dir;
    const auto memory_path = source::snmp::FileUidMemory::beside(dir.path() / "buffer.db");
    const auto mode = config::SnmpPollMode::per_object;
    const std::vector<config::SnmpTarget> targets{target("127.0.0.1", first.port(), "public", mode),
                                                  target("127.0.0.1", second.port(), "public", mode)};
    asio::thread_pool pool(2);
    auto start = [&] {
        config::SnmpConfig cfg;
        cfg.targets = targets;
        return SnmpSource::with_params(cfg, pool.get_executor(), 300ms, 1, 0s,
                                       std::make_shared<source::snmp::FileUidMemory>(memory_path));
    };
    const std::string own = "snmp:sysname:ups-rack-1@127.0.0.1:" + std::to_string(first.port());
    const std::string silent_host = "snmp:host:127.0.0.1:" + std::to_string(second.port());
    auto uids = [&](SnmpSource& src) {
        std::vector<std::string> out;
        for (const auto& d : run(pool, src.devices())) out.push_back(d.device_uid);
        return out;
    };

    auto src = start();
    EXPECT_EQ(uids(*src), (std::vector<std::string>{
                              own, "snmp:sysname:ups-rack-1@127.0.0.1:" + std::to_string(second.port())}));
    EXPECT_TRUE(std::filesystem::exists(memory_path));

    second.set_silent(true);
    EXPECT_EQ(uids(*src), (std::vector<std::string>{own, silent_host}));  // no cache: identified anew
    EXPECT_TRUE(run(pool, src->snapshot(own)));
    src.reset();

    src = start();  // a restart with the namesake still down
    EXPECT_EQ(uids(*src), (std::vector<std::string>{own, silent_host}));
    src.reset();

    // Without the memory, the same restart would give the card the bare name's uid.
    config::SnmpConfig cfg;
    cfg.targets = targets;
    src = SnmpSource::with_params(cfg, pool.get_executor(), 300ms, 1, 0s);
    EXPECT_EQ(uids(*src), (std::vector<std::string>{"snmp:sysname:ups-rack-1", silent_host}));
    src.reset();
    pool.join();
}

// The remembered clash names each target by host, port and rank at that address, so that a device
// keeps its own uid however the rest of the list is edited, and after its namesake has left the
// list; places no longer configured are dropped, and a file of the earlier form (positions in the
// whole list) is read and converted.
TEST(SnmpProfiles, ARememberedClashSurvivesAnEditedTargetList) {
    const std::string records = snmp_test::SnmpSim::read_fixture("ups-online");
    snmp_test::TableAgent a(records, {}), b(records, {}),
        other(snmp_test::SnmpSim::read_fixture("ups-onbattery-low"), {});
    const auto mode = config::SnmpPollMode::per_object;
    const auto at = [&](snmp_test::TableAgent& agent) {
        return target("127.0.0.1", agent.port(), "community-" + std::to_string(agent.port()), mode);
    };
    const auto place = [](snmp_test::TableAgent& agent) { return "127.0.0.1:" + std::to_string(agent.port()) + "#0"; };
    const std::string clash = "snmp:sysname:ups-rack-1";
    const std::string own = clash + "@127.0.0.1:" + std::to_string(a.port());
    const std::string old_form = "{\"" + clash + "\": [\"127.0.0.1:" + std::to_string(a.port()) + "#0\", \"127.0.0.1:" +
                                 std::to_string(b.port()) + "#1\"]}";
    // Places are kept in byte order.
    const json::Value both = {{"version", 2}, {"clashes", {{clash, std::set<std::string>{place(a), place(b)}}}}};
    const json::Value a_alone = {{"version", 2}, {"clashes", {{clash, {place(a)}}}}};

    struct Case {
        const char* what;
        std::vector<config::SnmpTarget> learnt;  // the list the clash is seen with (none: `file` is there)
        std::string file;
        std::vector<config::SnmpTarget> edited;  // the list after the restart; B is silent then
        json::Value remembered;                  // the file after it
    };
    const Case cases[] = {
        {"a target added in front", {at(a), at(b)}, "", {at(other), at(a), at(b)}, both},
        {"a target removed in front", {at(other), at(a), at(b)}, "", {at(a), at(b)}, both},
        {"the namesake removed", {at(a), at(b)}, "", {at(a)}, a_alone},
        {"a file of the earlier form", {}, old_form, {at(a), at(b)}, both},
        {"a file of the earlier form, the list edited since", {}, old_form, {at(other), at(a), at(b)}, both},
    };
    asio::thread_pool pool(2);
    auto start = [&](const std::vector<config::SnmpTarget>& targets, const std::filesystem::path& memory) {
        config::SnmpConfig cfg;
        cfg.targets = targets;
        return SnmpSource::with_params(cfg, pool.get_executor(), 300ms, 1, 0s,
                                       std::make_shared<source::snmp::FileUidMemory>(memory));
    };
    auto uid_of_a = [&](SnmpSource& src) -> std::optional<std::string> {
        for (const auto& d : run(pool, src.devices()))
            if (d.ip == "127.0.0.1" && d.device_uid.find(clash) == 0 && d.device_uid != clash + "@127.0.0.1:" +
                                                                                         std::to_string(b.port()))
                return d.device_uid;
        return std::nullopt;
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.what);
        snmp_test::TempDir dir;
        const auto memory = source::snmp::FileUidMemory::beside(dir.path() / "buffer.db");
        b.set_silent(false);
        if (!step.learnt.empty()) {
            auto src = start(step.learnt, memory);
            EXPECT_EQ(uid_of_a(*src), own);
        } else {
            ampvigil::testing::write_text(memory, step.file);
        }
        b.set_silent(true);
        auto src = start(step.edited, memory);
        EXPECT_EQ(uid_of_a(*src), own);  // never the bare name: that would be a new device
        src.reset();
        auto text = ampvigil::testing::read_text(memory);
        auto remembered = json::parse_value(text);
        ASSERT_TRUE(remembered.ok()) << text;
        EXPECT_EQ(*remembered, step.remembered) << text;
        EXPECT_EQ(text.find("community-"), std::string::npos) << text;
    }
    b.set_silent(false);
    pool.join();
}

// Callers that ask for the devices while an identification is under way (the collection rounds
// and the cycle's device sync, once the cache has expired) share it: the targets are asked once.
TEST(SnmpProfiles, DevicesAskedTogetherShareOneIdentification) {
    snmp_test::TableAgent agent(snmp_test::SnmpSim::read_fixture("ups-online"), {});
    asio::thread_pool pool(2);
    // No cache: every identification that is not shared asks the target again.
    auto src = make_source(pool, {target("127.0.0.1", agent.port(), "public", config::SnmpPollMode::per_object)}, 0s);
    ASSERT_EQ(run(pool, src->devices()).size(), 1u);
    const auto one = agent.log().take().size();
    ASSERT_GT(one, 0u);

    auto together = run(pool, [&]() -> asio::awaitable<std::vector<std::vector<model::DeviceDecl>>> {
        std::vector<asio::awaitable<std::vector<model::DeviceDecl>>> asks;
        for (int i = 0; i < 3; ++i) asks.push_back(src->devices());
        co_return co_await util::when_all(std::move(asks));
    }());
    EXPECT_EQ(agent.log().take().size(), one) << "one identification for the three callers";
    ASSERT_EQ(together.size(), 3u);
    for (const auto& devices : together) {
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].device_uid, "snmp:sysname:ups-rack-1");
    }
    // Asked again once it is over, the devices are identified anew.
    ASSERT_EQ(run(pool, src->devices()).size(), 1u);
    EXPECT_EQ(agent.log().take().size(), one);
    src.reset();
    pool.join();
}
