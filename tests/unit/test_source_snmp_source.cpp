// The SNMP source against real agents on loopback: snmpsim with UPS profiles and net-snmp's
// snmpd with a pass_persist script, started and stopped by the tests themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "logging/logging.hpp"
#include "source/snmp/snmp_source.hpp"
#include "snmp_test_support.hpp"
#include "util/async.hpp"

using namespace ampvigil;
using namespace std::chrono_literals;
using source::snmp::SnmpSource;
using snmp_test::metrics_text;
using snmp_test::run;

namespace {

config::SnmpTarget target(const std::string& host, std::uint16_t port, std::optional<std::string> community) {
    config::SnmpTarget t;
    t.host = host;
    t.port = port;
    t.community = std::move(community);
    return t;
}

std::unique_ptr<SnmpSource> make_source(asio::thread_pool& pool, std::vector<config::SnmpTarget> targets,
                                        std::chrono::milliseconds timeout = 1500ms,
                                        std::chrono::steady_clock::duration ttl = SnmpSource::kDefaultCacheTtl) {
    config::SnmpConfig cfg;
    cfg.targets = std::move(targets);
    return SnmpSource::with_params(cfg, pool.get_executor(), timeout, 1, ttl);
}

std::vector<std::optional<source::Snapshot>> poll_all(asio::thread_pool& pool, SnmpSource& src,
                                                      const std::vector<std::string>& uids) {
    return run(pool, [&]() -> asio::awaitable<std::vector<std::optional<source::Snapshot>>> {
        std::vector<asio::awaitable<std::optional<source::Snapshot>>> ops;
        for (const auto& uid : uids) ops.push_back(src.snapshot(uid));
        co_return co_await util::when_all(std::move(ops));
    }());
}

}  // namespace

TEST(SnmpSimSource, UpsProfilesIdentifyAndPoll) {
    snmp_test::SnmpSim sim;
    for (const char* name : {"ups-online", "ups-onbattery-low", "ups-depleted", "ups-alarms", "not-ups", "odd-types"})
        sim.add_fixture(name);
    // Two UPSes reporting the same sysName.
    sim.write("twin-a", snmp_test::SnmpSim::read_fixture("ups-online") + "1.3.6.1.2.1.1.5.0|4|ups-twin\n");
    sim.write("twin-b", snmp_test::SnmpSim::read_fixture("ups-onbattery-low") + "1.3.6.1.2.1.1.5.0|4|ups-twin\n");
    sim.start("ups-online", 0, {"127.0.0.2", "[::1]"});
    const auto port = sim.port();
    const std::string p = std::to_string(port);

    asio::thread_pool pool(2);
    auto src = make_source(pool, {target("127.0.0.1", port, "ups-online"), target("127.0.0.1", port, "ups-onbattery-low"),
                                  target("127.0.0.1", port, "ups-depleted"), target("127.0.0.1", port, "ups-alarms"),
                                  target("127.0.0.1", port, "not-ups"), target("127.0.0.2", port, "odd-types"),
                                  target("127.0.0.1", port, "twin-a"), target("127.0.0.1", port, "twin-b"),
                                  target("::1", port, "ups-alarms")});
    // Before the first identification nothing can be polled.
    EXPECT_FALSE(run(pool, src->snapshot("snmp:sysname:ups-rack-1")));

    auto devices = run(pool, src->devices());
    // The switch serves no UPS MIB: it is not declared.
    ASSERT_EQ(devices.size(), 8u);
    using S = std::optional<std::string>;
    struct Expected {
        std::string uid;
        std::uint8_t method;
        S vendor, model, sysname, ip;
    };
    const Expected expected[] = {
        {"snmp:sysname:ups-rack-1", 5, "Acme Power", "SmartUPS 3000", "ups-rack-1", "127.0.0.1"},
        {"snmp:sysoid:1.3.6.1.4.1.99999.1.5@127.0.0.1", 3, "Acme Power", "SmartUPS 1500", "N/A", "127.0.0.1"},
        // an empty upsIdentModel: sysDescr names the model
        {"snmp:host:127.0.0.1:" + p, 6, {}, "Depleted test unit", "--", "127.0.0.1"},
        // the same card again over IPv6 (the last target): each target keeps a uid of its own
        {"snmp:sysname:ups-alarmed@127.0.0.1:" + p, 5, "Acme Power", "SmartUPS 5000", "ups-alarmed", "127.0.0.1"},
        {"snmp:host:127.0.0.2:" + p, 6, {}, {}, {}, "127.0.0.2"},
        // two UPSes with one sysName on one host and port: told apart by their rank among the
        // targets at that address as well (the 6th and 7th at 127.0.0.1)
        {"snmp:sysname:ups-twin@127.0.0.1:" + p + "#5", 5, "Acme Power", "SmartUPS 3000", "ups-twin", "127.0.0.1"},
        {"snmp:sysname:ups-twin@127.0.0.1:" + p + "#6", 5, "Acme Power", "SmartUPS 1500", "ups-twin", "127.0.0.1"},
        {"snmp:sysname:ups-alarmed@[::1]:" + p, 5, "Acme Power", "SmartUPS 5000", "ups-alarmed", "::1"},
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.uid);
        EXPECT_EQ(d.device_uid, e.uid);
        EXPECT_EQ(d.identity_method, e.method);
        EXPECT_EQ(d.source, 2);
        EXPECT_EQ(d.vendor, e.vendor);
        EXPECT_EQ(d.model, e.model);
        EXPECT_EQ(d.sysname, e.sysname);
        EXPECT_EQ(d.ip, e.ip);
        EXPECT_FALSE(d.serial_raw || d.vid_pid || d.port_path || d.capabilities);
    }

    struct Poll {
        std::string uid;
        const char* metrics;
    };
    const Poll polls[] = {
        {"snmp:sysname:ups-rack-1",
         R"({"battery_charge":100.0,"battery_runtime_s":720,"battery_voltage":54.5,"input_frequency":49.9,)"
         R"("input_voltage":230.0,"load_pct":38.0,"output_frequency":50.0,"output_voltage":229.0,"status_flags":1,)"
         R"("temperature":31.0})"},
        // battery + low, alarms on-battery and low-battery; -1 minutes is no runtime; charge as Gauge32
        {"snmp:sysoid:1.3.6.1.4.1.99999.1.5@127.0.0.1",
         R"({"battery_charge":18.0,"battery_voltage":46.8,"input_frequency":0.0,)"
         R"("input_voltage":0.0,"load_pct":61.0,"output_frequency":50.0,"output_voltage":230.0,"status_flags":38})"},
        // no sysObjectID (the probe fails) but upsOutputSource answers: still polled
        {"snmp:host:127.0.0.1:" + p, R"({"battery_charge":0.0,"battery_runtime_s":0,"status_flags":516})"},
        // overload and battery-bad count; alarm 25, a vendor OID, a string and a 12-arc OID do not
        {"snmp:sysname:ups-alarmed@127.0.0.1:" + p, R"({"load_pct":104.0,"status_flags":73})"},
        {"snmp:sysname:ups-alarmed@[::1]:" + p, R"({"load_pct":104.0,"status_flags":73})"},
        // Counter32 load, TimeTicks minutes, Counter64 voltage read; string, IpAddress, Opaque not
        {"snmp:host:127.0.0.2:" + p,
         R"({"battery_runtime_s":420,"battery_voltage":54.0,"load_pct":40.0,"status_flags":1})"},
        // each of two targets with one sysName is polled under its own uid
        {"snmp:sysname:ups-twin@127.0.0.1:" + p + "#5",
         R"({"battery_charge":100.0,"battery_runtime_s":720,"battery_voltage":54.5,"input_frequency":49.9,)"
         R"("input_voltage":230.0,"load_pct":38.0,"output_frequency":50.0,"output_voltage":229.0,"status_flags":1,)"
         R"("temperature":31.0})"},
        {"snmp:sysname:ups-twin@127.0.0.1:" + p + "#6",
         R"({"battery_charge":18.0,"battery_voltage":46.8,"input_frequency":0.0,)"
         R"("input_voltage":0.0,"load_pct":61.0,"output_frequency":50.0,"output_voltage":230.0,"status_flags":38})"},
        {"snmp:sysname:ups-twin", "<none>"},  // no longer a uid of anyone
        {"snmp:sysname:nobody-here", "<none>"},
    };
    std::vector<std::string> uids;
    for (const auto& poll : polls) uids.push_back(poll.uid);
    auto snapshots = poll_all(pool, *src, uids);
    for (std::size_t i = 0; i < uids.size(); ++i) EXPECT_EQ(metrics_text(snapshots[i]), polls[i].metrics) << uids[i];
    src.reset();
    pool.join();
}

TEST(SnmpSimSource, StateChangeBetweenPollsAndCachedDevices) {
    snmp_test::SnmpSim sim;
    const std::string online = snmp_test::SnmpSim::read_fixture("ups-online");
    sim.write("ups-state", online);
    sim.start("ups-state");

    asio::thread_pool pool(2);
    auto src = make_source(pool, {target("127.0.0.1", sim.port(), "ups-state")});
    auto first = run(pool, src->devices());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].device_uid, "snmp:sysname:ups-rack-1");
    EXPECT_EQ(run(pool, src->snapshot("snmp:sysname:ups-rack-1")).value().status_flags, 0x1u);

    // The utility fails and the battery runs low; the card also gets a new sysName.
    sim.write("ups-state", online + "1.3.6.1.2.1.1.5.0|4|renamed-ups\n1.3.6.1.2.1.33.1.2.1.0|2|3\n"
                                    "1.3.6.1.2.1.33.1.4.1.0|2|5\n1.3.6.1.2.1.33.1.3.3.1.3.1|2|0\n");
    // The simulator reloads a changed file on the next request; poll until it has.
    std::optional<source::Snapshot> after;
    for (int i = 0; i < 20; ++i) {
        after = run(pool, src->snapshot("snmp:sysname:ups-rack-1"));
        if (after && after->status_flags != 0x1) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status_flags, 0x26u);
    EXPECT_EQ(after->input_voltage, 0.0);

    // Within the cache lifetime the devices come from memory: the new sysName is not seen.
    auto second = run(pool, src->devices());
    EXPECT_EQ(second, first);
    src.reset();
    pool.join();
}

TEST(SnmpSimSource, UnreachableTargetIsHostBasedUntilTheCacheExpires) {
    const std::uint16_t port = snmp_test::free_udp_port();  // nothing listens here yet
    asio::thread_pool pool(2);
    auto src = make_source(pool, {target("127.0.0.1", port, "ups-late")}, 200ms, 1s);
    const std::string host_uid = "snmp:host:127.0.0.1:" + std::to_string(port);

    auto devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), 1u);
    model::DeviceDecl expected;
    expected.device_uid = host_uid;
    expected.source = model::kDeviceSourceSnmp;
    expected.identity_method = model::kIdentitySnmpHost;
    expected.ip = "127.0.0.1";
    EXPECT_EQ(devices[0], expected);
    EXPECT_FALSE(run(pool, src->snapshot(host_uid)));

    snmp_test::SnmpSim sim;
    sim.add_fixture("ups-online", "ups-late");
    sim.start("ups-late", port);
    std::this_thread::sleep_for(1100ms);  // past the (shortened) cache lifetime

    devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_uid, "snmp:sysname:ups-rack-1");
    EXPECT_EQ(devices[0].identity_method, 5);
    EXPECT_FALSE(run(pool, src->snapshot(host_uid)));  // the old uid is gone from the index
    EXPECT_EQ(run(pool, src->snapshot("snmp:sysname:ups-rack-1")).value().status_flags, 0x1u);
    src.reset();
    pool.join();
}

TEST(SnmpSimSource, ManyConcurrentSnapshotsAndAbandonedPolls) {
    snmp_test::SnmpSim sim;
    const std::string online = snmp_test::SnmpSim::read_fixture("ups-online");
    constexpr int kTargets = 40;
    std::vector<config::SnmpTarget> targets;
    for (int i = 0; i < kTargets; ++i) {
        const std::string community = "ups-" + std::to_string(i);
        sim.write(community, online + "1.3.6.1.2.1.1.5.0|4|" + community + "\n");
    }
    sim.start("ups-0");
    for (int i = 0; i < kTargets; ++i) targets.push_back(target("127.0.0.1", sim.port(), "ups-" + std::to_string(i)));

    asio::thread_pool pool(4);
    auto src = make_source(pool, targets);
    auto devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), static_cast<std::size_t>(kTargets));
    std::vector<std::string> uids;
    for (int i = 0; i < kTargets; ++i) {
        EXPECT_EQ(devices[i].device_uid, "snmp:sysname:ups-" + std::to_string(i));
        uids.push_back(devices[i].device_uid);
    }
    auto snapshots = poll_all(pool, *src, uids);
    for (int i = 0; i < kTargets; ++i) {
        ASSERT_TRUE(snapshots[i]) << uids[i];
        EXPECT_EQ(snapshots[i]->status_flags, 0x1u);
        EXPECT_EQ(snapshots[i]->battery_voltage, 54.5);
    }

    src.reset();

    // A card that accepts datagrams and never answers. The caller stops waiting for its poll;
    // the poll goes on alone and the source is dropped while it is still in flight.
    snmp_test::UdpSocket silent;
    auto dead = make_source(pool, {target("127.0.0.1", silent.port(), "public")}, 200ms);
    auto dead_devices = run(pool, dead->devices());
    ASSERT_EQ(dead_devices.size(), 1u);
    EXPECT_EQ(dead_devices[0].identity_method, 6);
    auto late = run(pool, [&]() -> asio::awaitable<std::optional<std::optional<source::Snapshot>>> {
        co_return co_await util::with_timeout(dead->snapshot(dead_devices[0].device_uid), 50ms);
    }());
    EXPECT_FALSE(late.has_value());
    dead.reset();
    pool.join();  // waits for the abandoned poll to time out on its own
}

TEST(SnmpSimSource, TargetsSkippedAtConstruction) {
    asio::thread_pool pool(1);
    logging::Capture capture;
    config::SnmpTarget v3 = target("192.0.2.10", 161, std::nullopt);
    v3.version = config::SnmpVersion::v3;
    auto src = make_source(pool, {v3, target("no-such-host.invalid", 161, std::nullopt), target("127.0.0.1", 1161, std::nullopt),
                                  target("::1", 161, "c6")});
    ASSERT_EQ(src->targets().size(), 2u);
    EXPECT_EQ(src->targets()[0].community, "public");
    EXPECT_EQ(src->targets()[0].addr.to_string(), "127.0.0.1:1161");
    EXPECT_EQ(src->targets()[1].addr.to_string(), "[::1]:161");
    EXPECT_EQ(src->targets()[1].community, "c6");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, logging::Level::warn);
    EXPECT_EQ(records[0].target, "ampvigil::snmp_source");
    EXPECT_EQ(records[0].message, "SNMP v3 target skipped: unusable credentials");
    EXPECT_EQ(records[0].get("host"), "192.0.2.10");
    EXPECT_EQ(records[0].get("reason"), "the `v3` block is missing");
    EXPECT_EQ(records[1].message, "could not resolve SNMP target; skipping");
    EXPECT_EQ(records[1].get("host"), "no-such-host.invalid");
    EXPECT_EQ(records[1].fields.size(), 1u);
    EXPECT_TRUE(capture.find("source=snmp but no usable SNMP targets remain (all unresolved or with unusable "
                             "credentials); the agent will ship no SNMP telemetry").empty());

    capture.clear();
    auto only_v3 = make_source(pool, {v3, v3});
    const auto lines = capture.records();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].message.starts_with("SNMP v3 target skipped"));
    EXPECT_TRUE(lines[1].message.starts_with("SNMP v3 target skipped"));
    EXPECT_EQ(lines[2].level, logging::Level::error);
    EXPECT_EQ(lines[2].message,
              "source=snmp but no usable SNMP targets remain (all unresolved or with unusable credentials); the agent "
              "will ship no SNMP telemetry");
    EXPECT_TRUE(lines[2].fields.empty());
    EXPECT_TRUE(run(pool, only_v3->devices()).empty());
    pool.join();
}

TEST(SnmpdPeer, IdentifiesAndPollsThroughPassPersist) {
    snmp_test::Snmpd agent("snmpd-ups-7", "snmpd-ups-values.txt");
    asio::thread_pool pool(2);
    auto src = make_source(pool, {target("127.0.0.1", agent.port(), std::nullopt)});
    auto devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_uid, "snmp:sysname:snmpd-ups-7");
    EXPECT_EQ(devices[0].identity_method, 5);
    EXPECT_EQ(devices[0].vendor, "Second Vendor Inc");
    EXPECT_EQ(devices[0].model, "PassThrough 700");
    EXPECT_EQ(devices[0].sysname, "snmpd-ups-7");

    // Output on battery plus an active on-battery alarm; no temperature object at all.
    auto snap = run(pool, src->snapshot("snmp:sysname:snmpd-ups-7"));
    EXPECT_EQ(metrics_text(snap),
              R"({"battery_charge":77.0,"battery_runtime_s":1800,"battery_voltage":27.2,"input_frequency":60.0,)"
              R"("input_voltage":0.0,"load_pct":25.0,"output_frequency":60.0,"output_voltage":120.0,"status_flags":34})");
    src.reset();
    pool.join();
}

namespace {

std::unique_ptr<SnmpSource> make_polling_source(asio::thread_pool& pool, config::SnmpPollMode mode,
                                                std::vector<config::SnmpTarget> targets,
                                                std::chrono::milliseconds timeout = 1500ms) {
    config::SnmpConfig cfg;
    cfg.targets = std::move(targets);
    cfg.poll = mode;
    return SnmpSource::with_params(cfg, pool.get_executor(), timeout, 1);
}

std::size_t count_of(const std::vector<std::string>& requests, const std::string& kind) {
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), kind));
}

}  // namespace

TEST(PackedPoll, SameDevicesAndSnapshotsAsPerObjectOnEveryProfile) {
    snmp_test::SnmpSim sim;
    for (const char* name : {"ups-online", "ups-onbattery-low", "ups-depleted", "ups-alarms", "not-ups", "odd-types"})
        sim.add_fixture(name);
    sim.start("ups-online");
    snmp_test::Snmpd agent("snmpd-ups-7", "snmpd-ups-values.txt");

    struct Profile {
        std::optional<std::string> community;  // absent: the snmpd peer
        const char* metrics;
    };
    const Profile profiles[] = {
        {"ups-online",
         R"({"battery_charge":100.0,"battery_runtime_s":720,"battery_voltage":54.5,"input_frequency":49.9,)"
         R"("input_voltage":230.0,"load_pct":38.0,"output_frequency":50.0,"output_voltage":229.0,"status_flags":1,)"
         R"("temperature":31.0})"},
        {"ups-onbattery-low",
         R"({"battery_charge":18.0,"battery_voltage":46.8,"input_frequency":0.0,)"
         R"("input_voltage":0.0,"load_pct":61.0,"output_frequency":50.0,"output_voltage":230.0,"status_flags":38})"},
        {"ups-depleted", R"({"battery_charge":0.0,"battery_runtime_s":0,"status_flags":516})"},
        {"ups-alarms", R"({"load_pct":104.0,"status_flags":73})"},
        {"odd-types", R"({"battery_runtime_s":420,"battery_voltage":54.0,"load_pct":40.0,"status_flags":1})"},
        {std::nullopt,
         R"({"battery_charge":77.0,"battery_runtime_s":1800,"battery_voltage":27.2,"input_frequency":60.0,)"
         R"("input_voltage":0.0,"load_pct":25.0,"output_frequency":60.0,"output_voltage":120.0,"status_flags":34})"},
    };
    // One relay per profile: distinct ports keep host-based uids apart, and each relay's log
    // holds one profile's requests.
    std::vector<std::unique_ptr<snmp_test::CountingRelay>> relays;
    std::vector<config::SnmpTarget> targets;
    for (const auto& p : profiles) {
        relays.push_back(std::make_unique<snmp_test::CountingRelay>(p.community ? sim.port() : agent.port()));
        targets.push_back(target("127.0.0.1", relays.back()->port(), p.community));
    }

    asio::thread_pool pool(2);
    std::vector<model::DeviceDecl> declared[2];
    for (const auto mode : {config::SnmpPollMode::per_object, config::SnmpPollMode::packed}) {
        const bool packed = mode == config::SnmpPollMode::packed;
        SCOPED_TRACE(packed ? "packed" : "per_object");
        auto src = make_polling_source(pool, mode, targets);
        declared[packed] = run(pool, src->devices());
        ASSERT_EQ(declared[packed].size(), std::size(profiles));
        std::vector<std::string> uids;
        for (std::size_t i = 0; i < std::size(profiles); ++i) {
            uids.push_back(declared[packed][i].device_uid);
            const auto requests = relays[i]->log().take();
            if (packed)
                EXPECT_EQ(requests, std::vector<std::string>{"get 6"}) << uids.back();  // the identity and upsOutputSource
            else
                EXPECT_EQ(count_of(requests, "get 1"), requests.size()) << uids.back();
        }
        auto snapshots = poll_all(pool, *src, uids);
        for (std::size_t i = 0; i < std::size(profiles); ++i) {
            SCOPED_TRACE(uids[i]);
            EXPECT_EQ(metrics_text(snapshots[i]), profiles[i].metrics);
            const auto requests = relays[i]->log().take();
            if (packed) {
                EXPECT_EQ(requests, (std::vector<std::string>{"get 12", "getbulk 8"}));
            } else {
                EXPECT_EQ(count_of(requests, "get 1"), 12u);
                EXPECT_EQ(count_of(requests, "get 1") + count_of(requests, "getnext 1"), requests.size());
            }
        }
        src.reset();
    }
    EXPECT_EQ(declared[0], declared[1]);
    pool.join();
}

TEST(PackedPoll, RefusedPackedRequestsFallBackForTheRestOfTheProcess) {
    const std::string online = snmp_test::SnmpSim::read_fixture("ups-online");
    std::string without_temperature;
    {
        std::istringstream in(online);
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with("1.3.6.1.2.1.33.1.2.7.0|")) without_temperature += line + "\n";
    }
    const std::string full_metrics =
        R"({"battery_charge":100.0,"battery_runtime_s":720,"battery_voltage":54.5,"input_frequency":49.9,)"
        R"("input_voltage":230.0,"load_pct":38.0,"output_frequency":50.0,"output_voltage":229.0,"status_flags":1,)"
        R"("temperature":31.0})";
    using Faults = snmp_test::TableAgent::Faults;
    struct Case {
        const char* what;
        std::string records;
        Faults faults;
        const char* reason;
        std::string metrics;
    };
    const Case cases[] = {
        // Room for six objects in an answer: identification fits, the poll does not.
        {"tooBig", online, Faults{6, false, false}, "agent reported error status tooBig", full_metrics},
        // One object the card does not know fails any request that names it.
        {"genErr on one object", without_temperature, Faults{0, true, false},
         "agent reported error status genErr on object 8 (1.3.6.1.2.1.33.1.2.7.0)",
         R"({"battery_charge":100.0,"battery_runtime_s":720,"battery_voltage":54.5,"input_frequency":49.9,)"
         R"("input_voltage":230.0,"load_pct":38.0,"output_frequency":50.0,"output_voltage":229.0,"status_flags":1})"},
        // No GETBULK: the alarm column is walked with GETNEXT in the same poll.
        {"GETBULK refused", online + "1.3.6.1.2.1.33.1.6.2.1.2.1|6|1.3.6.1.2.1.33.1.6.3.8\n", Faults{0, false, true},
         "agent reported error status genErr on object 1 (1.3.6.1.2.1.33.1.6.2.1.2)",
         R"({"battery_charge":100.0,"battery_runtime_s":720,"battery_voltage":54.5,"input_frequency":49.9,)"
         R"("input_voltage":230.0,"load_pct":38.0,"output_frequency":50.0,"output_voltage":229.0,"status_flags":65,)"
         R"("temperature":31.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        snmp_test::TableAgent agent(c.records, c.faults);
        asio::thread_pool pool(2);
        logging::Capture capture;
        auto src = make_polling_source(pool, config::SnmpPollMode::packed, {target("127.0.0.1", agent.port(), "public")});
        auto devices = run(pool, src->devices());
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].device_uid, "snmp:sysname:ups-rack-1");
        EXPECT_EQ(agent.log().take(), std::vector<std::string>{"get 6"});

        EXPECT_EQ(metrics_text(run(pool, src->snapshot(devices[0].device_uid))), c.metrics);
        const auto first = agent.log().take();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front(), "get 12");
        EXPECT_EQ(count_of(first, "get 1"), c.faults.refuse_bulk ? 0u : 12u);

        // From now on one object per request, and nothing more is said about it.
        EXPECT_EQ(metrics_text(run(pool, src->snapshot(devices[0].device_uid))), c.metrics);
        const auto second = agent.log().take();
        EXPECT_EQ(count_of(second, "get 1"), 12u);
        EXPECT_EQ(count_of(second, "get 1") + count_of(second, "getnext 1"), second.size());

        const auto lines = capture.find("SNMP target refused a packed request; reading it one object per request from now on");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logging::Level::info);
        EXPECT_EQ(lines[0].target, "ampvigil::snmp_source");
        EXPECT_EQ(lines[0].get("host"), "127.0.0.1");
        EXPECT_EQ(lines[0].get("addr"), "127.0.0.1:" + std::to_string(agent.port()));
        EXPECT_EQ(lines[0].get("reason"), c.reason);
        src.reset();
        pool.join();
    }
}

TEST(PackedPoll, ATimeoutEndsThePollWithoutFallingBack) {
    snmp_test::TableAgent agent(snmp_test::SnmpSim::read_fixture("ups-online"), {});
    asio::thread_pool pool(2);
    logging::Capture capture;
    auto src = make_polling_source(pool, config::SnmpPollMode::packed, {target("127.0.0.1", agent.port(), "public")}, 300ms);
    auto devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), 1u);
    agent.log().take();

    // A card that stops answering: the packed GET and its one retry, then no snapshot.
    agent.set_silent(true);
    EXPECT_FALSE(run(pool, src->snapshot(devices[0].device_uid)));
    EXPECT_EQ(agent.log().take(), (std::vector<std::string>{"get 12", "get 12"}));

    // Back again: the next poll is packed as before.
    agent.set_silent(false);
    EXPECT_EQ(run(pool, src->snapshot(devices[0].device_uid)).value().status_flags, 0x1u);
    EXPECT_EQ(agent.log().take(), (std::vector<std::string>{"get 12", "getbulk 8"}));
    EXPECT_TRUE(capture.find("SNMP target refused a packed request; reading it one object per request from now on").empty());
    src.reset();
    pool.join();
}

TEST(SnmpPoll, AStatusObjectThatFailsLeavesTheStatusUnknownInBothModes) {
    constexpr const char* kOutputSource = "1.3.6.1.2.1.33.1.4.1.0";  // the UPS-MIB's key
    constexpr const char* kBatteryStatus = "1.3.6.1.2.1.33.1.2.1.0";
    constexpr const char* kAlarmColumn = "1.3.6.1.2.1.33.1.6.2.1.2";
    const std::string online = snmp_test::SnmpSim::read_fixture("ups-online");
    const auto without = [&](const std::string& oid) {
        std::istringstream in(online);
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(oid + "|", 0) != 0) out += line + "\n";
        return out;
    };
    struct Case {
        const char* what;
        std::string records;
        std::vector<std::string> gen_err_on;  // only once identified
        bool known;
    };
    const Case cases[] = {
        {"every object answers", online, {}, true},
        {"the key answers genErr", online, {kOutputSource}, false},
        {"upsBatteryStatus answers genErr", online, {kBatteryStatus}, false},
        {"the alarm column answers genErr", online, {kAlarmColumn}, false},
        // A status object this card does not serve, as its agent says: absent, the status known.
        {"upsBatteryStatus not served", without(kBatteryStatus), {}, true},
    };
    asio::thread_pool pool(2);
    for (const auto mode : {config::SnmpPollMode::per_object, config::SnmpPollMode::packed}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (mode == config::SnmpPollMode::packed ? " (packed)" : " (per object)"));
            // Identified with every object answering; the fault starts with the poll.
            snmp_test::TableAgent::Faults faults;
            faults.gen_err_on = c.gen_err_on;
            snmp_test::TableAgent agent(c.records, faults);
            agent.set_refusing(false);
            auto src = make_polling_source(pool, mode, {target("127.0.0.1", agent.port(), "public")}, 300ms);
            auto devices = run(pool, src->devices());
            ASSERT_EQ(devices.size(), 1u);
            agent.set_refusing(true);
            auto snap = run(pool, src->snapshot(devices[0].device_uid));
            ASSERT_TRUE(snap);
            EXPECT_EQ(snap->status_known, c.known);
            EXPECT_EQ(snap->status_flags, c.known ? 0x1u : 0u);  // online, or nothing claimed
            EXPECT_EQ(snap->battery_charge, 100.0);              // the readings still count
            src.reset();
        }
    }
    pool.join();
}

// A UPS that stops answering in the middle of a poll is given up at its first request that found
// no answer (its try and one resend): nothing after it is asked, no snapshot comes of it, and until
// it answers again it is polled outside the window, beside the polls the window bounds.
TEST(SnmpPoll, AUpsThatHangsIsGivenUpAtItsFirstUnansweredRequest) {
    constexpr const char* kCharge = "1.3.6.1.2.1.33.1.2.4.0";  // upsEstimatedChargeRemaining
    const std::string online = snmp_test::SnmpSim::read_fixture("ups-online");
    snmp_test::TableAgent::Faults faults;
    faults.silent_on = {kCharge};
    snmp_test::TableAgent hangs(online, faults), healthy(online, {});
    asio::thread_pool pool(2);
    for (const auto mode : {config::SnmpPollMode::per_object, config::SnmpPollMode::packed}) {
        SCOPED_TRACE(mode == config::SnmpPollMode::packed ? "packed" : "per object");
        auto src = make_polling_source(pool, mode, {target("127.0.0.1", hangs.port(), "public")}, 300ms);
        auto devices = run(pool, src->devices());
        ASSERT_EQ(devices.size(), 1u);
        const std::size_t bound = src->poll_concurrency();
        hangs.log().take();
        EXPECT_FALSE(run(pool, src->snapshot(devices[0].device_uid)));
        const auto asked = hangs.log().take();
        ASSERT_GE(asked.size(), 2u);
        // The request naming the charge went out twice, and it was the last one.
        EXPECT_EQ(asked[asked.size() - 1], asked[asked.size() - 2]);
        if (mode == config::SnmpPollMode::per_object)
            // sysObjectID, the two status objects, the alarm column's one GETNEXT, the load.
            EXPECT_EQ(asked.size(), 5u + 2u);
        else
            EXPECT_EQ(asked, (std::vector<std::string>{"get 12", "get 12"}));
        // Silent now: its next poll comes on top of those the window bounds.
        EXPECT_EQ(src->poll_concurrency(), bound + 1);
        src.reset();
    }
    // A healthy UPS beside it is not bound by any of this.
    auto src = make_polling_source(pool, config::SnmpPollMode::per_object,
                                   {target("127.0.0.1", healthy.port(), "public")}, 300ms);
    auto devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(run(pool, src->snapshot(devices[0].device_uid)));
    src.reset();
    pool.join();
}
