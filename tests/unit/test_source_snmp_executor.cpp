// Instant commands on SNMP UPSes: the SET of each command, the words for a refused SET, what a
// device supports, the battery-test follow-up, and the executor against snmpd (pass_persist
// script that records every SET and runs a simulated test) and snmpsim writecache records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <asio/thread_pool.hpp>

#include "logging/logging.hpp"
#include "source/snmp/executor.hpp"
#include "source/snmp/snmp_source.hpp"
#include "snmp_test_support.hpp"

using namespace ampvigil;
using namespace ampvigil::source::snmp;
using namespace std::chrono_literals;
using snmp_test::run;

namespace {

const std::vector<std::string> kAllCommands{"beeper.enable",           "beeper.disable",          "beeper.mute",
                                            "test.battery.start.quick", "test.battery.start.deep", "test.battery.stop"};

config::SnmpTarget target(std::uint16_t port, std::string community, std::optional<std::string> write_community) {
    config::SnmpTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.community = std::move(community);
    t.write_community = std::move(write_community);
    return t;
}

// A source over the given targets, identified, with its executor (absent when no target takes
// commands) and the uids of its devices in target order.
struct Commanded {
    std::unique_ptr<SnmpSource> source;
    std::unique_ptr<source::CommandExecutor> executor;
    std::vector<std::string> uids;
};

Commanded commanded(asio::thread_pool& pool, std::vector<config::SnmpTarget> targets,
                    std::chrono::milliseconds timeout = 1500ms) {
    config::SnmpConfig cfg;
    cfg.targets = std::move(targets);
    Commanded c;
    c.source = SnmpSource::with_params(cfg, pool.get_executor(), timeout, 1);
    c.executor = c.source->command_executor();
    for (const auto& d : run(pool, c.source->devices())) c.uids.push_back(d.device_uid);
    return c;
}

std::string outcome(asio::thread_pool& pool, source::CommandExecutor& executor, const std::string& uid,
                    const std::string& name) {
    auto done = run(pool, executor.execute(uid, name));
    return done ? "ok" : done.error().message();
}

void append_line(const std::filesystem::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

TEST(SnmpCommandMapping, EachProfileWritesItsOwnObjectsAndValues) {
    struct Case {
        const Profile& profile;
        const char* name;
        std::string_view object;
        Value value;
    };
    auto oid = [](std::string_view text) { return ObjectId{*parse_oid(text)}; };
    const Profile& ups = ups_mib_profile();
    const Profile& apc = apc_profile();
    const Profile& xups = xups_profile();
    const Case cases[] = {
        {ups, "beeper.enable", "1.3.6.1.2.1.33.1.9.8.0", Integer{2}},
        {ups, "beeper.disable", "1.3.6.1.2.1.33.1.9.8.0", Integer{1}},
        {ups, "beeper.mute", "1.3.6.1.2.1.33.1.9.8.0", Integer{3}},
        // RFC 1628 upsWellKnownTests: 4 upsTestQuickBatteryTest, 5 upsTestDeepBatteryCalibration
        // (3 is the general systems test, which is not a battery test).
        {ups, "test.battery.start.quick", "1.3.6.1.2.1.33.1.7.1.0", oid("1.3.6.1.2.1.33.1.7.7.4")},
        {ups, "test.battery.start.deep", "1.3.6.1.2.1.33.1.7.1.0", oid("1.3.6.1.2.1.33.1.7.7.5")},
        {ups, "test.battery.stop", "1.3.6.1.2.1.33.1.7.1.0", oid("1.3.6.1.2.1.33.1.7.7.2")},
        // upsAdvConfigAlarm timed(1), never(3), mute(4); upsAdvTestDiagnostics and
        // upsAdvTestRuntimeCalibration take 2 to start
        {apc, "beeper.enable", "1.3.6.1.4.1.318.1.1.1.5.2.4.0", Integer{1}},
        {apc, "beeper.disable", "1.3.6.1.4.1.318.1.1.1.5.2.4.0", Integer{3}},
        {apc, "beeper.mute", "1.3.6.1.4.1.318.1.1.1.5.2.4.0", Integer{4}},
        {apc, "test.battery.start.quick", "1.3.6.1.4.1.318.1.1.1.7.2.2.0", Integer{2}},
        {apc, "test.battery.start.deep", "1.3.6.1.4.1.318.1.1.1.7.2.5.0", Integer{2}},
        // XUPS-MIB has no beeper: the UPS-MIB's serves where the card has it; xupsTestStart
        // testBattery(1)
        {xups, "beeper.enable", "1.3.6.1.2.1.33.1.9.8.0", Integer{2}},
        {xups, "beeper.disable", "1.3.6.1.2.1.33.1.9.8.0", Integer{1}},
        {xups, "beeper.mute", "1.3.6.1.2.1.33.1.9.8.0", Integer{3}},
        {xups, "test.battery.start.quick", "1.3.6.1.4.1.534.1.8.1.0", Integer{1}},
    };
    for (const Profile* p : {&ups, &apc, &xups}) {
        const auto n = std::count_if(std::begin(cases), std::end(cases), [&](const Case& c) { return &c.profile == p; });
        EXPECT_EQ(p->commands.sets.size(), static_cast<std::size_t>(n)) << p->name;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile.name) + " " + c.name);
        auto set = command_set(c.profile.commands, c.name);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->object, c.object);
        EXPECT_EQ(set->value, c.value);
        EXPECT_EQ(set->battery_test, std::string_view(c.name).starts_with("test."));
    }
    // What a MIB cannot do is not in its table: neither vendor MIB can stop a battery test.
    for (const Profile* p : {&ups, &apc, &xups})
        for (const char* unknown : {"", "beeper.toggle", "Beeper.mute", "load.off"})
            EXPECT_FALSE(command_set(p->commands, unknown)) << p->name << " " << unknown;
    EXPECT_FALSE(command_set(apc.commands, "test.battery.stop"));
    EXPECT_FALSE(command_set(xups.commands, "test.battery.stop"));
    EXPECT_FALSE(command_set(xups.commands, "test.battery.start.deep"));
}

TEST(SnmpCommandMapping, RefusalsReadAsOperatorWords) {
    struct Case {
        SetReply reply;
        bool test_start;
        bool with_lock;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {{true, 0, 0, 0}, false, false, std::nullopt},
        {{true, 0, 0, 0}, true, true, std::nullopt},
        {{false, 0, 0, 0}, false, false, "no answer from device (timeout)"},
        {{true, 0, 0, kNoSuchInstance}, false, false, "device refused: object not available (noSuchInstance)"},
        {{true, 0, 0, kNoSuchObject}, true, false, "device refused: object not available (noSuchObject)"},
        {{true, set_status::kNoAccess, 1, 0}, false, false, "device refused: read-only community (noAccess)"},
        {{true, set_status::kWrongValue, 1, 0}, false, false, "device refused: value not accepted (wrongValue)"},
        {{true, set_status::kWrongType, 1, 0}, false, false, "device refused: wrong value type (wrongType)"},
        {{true, set_status::kNotWritable, 1, 0}, true, false, "device refused: object not writable (notWritable)"},
        {{true, set_status::kNoCreation, 1, 0}, false, false, "device refused: object does not exist (noCreation)"},
        {{true, set_status::kGenErr, 1, 0}, false, false, "device failed to carry out the command (genErr)"},
        {{true, set_status::kResourceUnavailable, 1, 0}, true, false,
         "device busy: resource unavailable (resourceUnavailable)"},
        {{true, set_status::kCommitFailed, 1, 0}, false, false, "device failed to apply the command (commitFailed)"},
        {{true, set_status::kAuthorizationError, 1, 0}, false, false, "device refused: not authorized (authorizationError)"},
        {{true, set_status::kInconsistentValue, 1, 0}, true, false, "battery test already in progress"},
        {{true, set_status::kInconsistentValue, 2, 0}, true, true, "battery test already in progress"},
        {{true, set_status::kInconsistentValue, 1, 0}, true, true,
         "another manager is starting a battery test (test lock changed)"},
        {{true, set_status::kInconsistentValue, 1, 0}, false, false,
         "device refused: not possible in its present state (inconsistentValue)"},
        {{true, 99, 1, 0}, false, false, "device refused the command (error status 99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason.value_or("accepted"));
        EXPECT_EQ(c.reply.accepted(), !c.reason);
        EXPECT_EQ(set_refusal(c.reply, c.test_start, c.with_lock), c.reason);
    }
}

TEST(SnmpCommandMapping, SupportComesFromWhatIdentificationRead) {
    const std::vector<std::string> beeper{"beeper.enable", "beeper.disable", "beeper.mute"};
    const std::vector<std::string> tests{"test.battery.start.quick", "test.battery.start.deep", "test.battery.stop"};
    const std::vector<std::string> apc_all{"beeper.enable", "beeper.disable", "beeper.mute",
                                           "test.battery.start.quick", "test.battery.start.deep"};
    struct Case {
        const Profile& profile;
        bool takes_commands;
        std::optional<std::int64_t> beeper;
        bool test;
        std::vector<std::string> expected;
    };
    const Profile& ups = ups_mib_profile();
    const Case cases[] = {
        {ups, true, 2, true, kAllCommands},
        {ups, true, 1, false, beeper},
        {ups, true, 3, false, beeper},
        {ups, true, 0, true, tests},  // not a valid audible status
        {ups, true, 4, false, {}},
        {ups, true, std::nullopt, true, tests},
        {ups, true, std::nullopt, false, {}},
        {ups, false, 2, true, {}},  // a read-only target offers nothing whatever the device answers
        {apc_profile(), true, 4, true, apc_all},  // upsAdvConfigAlarm mute(4) is a valid setting
        {apc_profile(), true, 5, true, {"test.battery.start.quick", "test.battery.start.deep"}},
        {xups_profile(), true, std::nullopt, true, {"test.battery.start.quick"}},
        {xups_profile(), true, 2, false, beeper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.profile.name << " " << c.takes_commands << " " << c.beeper.value_or(-1)
                                          << " " << c.test);
        EXPECT_EQ(supported_for(c.profile.commands, c.takes_commands, c.beeper, c.test), c.expected);
    }
}

TEST(SnmpCommandMapping, TestResultsAreLoggedOnceWhenTheTestEnds) {
    using namespace upsmib;
    const TestResult& ups = ups_mib_profile().commands.test_results.at(0);
    for (std::int64_t s : {kTestInProgress, kTestNoTestsInitiated, std::int64_t{0}, std::int64_t{7}})
        EXPECT_FALSE(test_outcome(ups, s)) << s;
    EXPECT_EQ(test_outcome(ups, kTestDonePass), "passed");
    EXPECT_EQ(test_outcome(ups, kTestDoneWarning), "warning");
    EXPECT_EQ(test_outcome(ups, kTestDoneError), "error");
    EXPECT_EQ(test_outcome(ups, kTestAborted), "aborted");
    // The vendor MIBs' own result values: upsAdvTestDiagnosticsResults, upsAdvTestCalibrationResults
    // and xupsTestBatteryStatus.
    const auto& apc = apc_profile().commands;
    ASSERT_EQ(apc.test_results.size(), 2u);
    EXPECT_EQ(test_outcome(apc.test_results[0], 2), "error");
    EXPECT_FALSE(test_outcome(apc.test_results[0], 4));  // testInProgress
    EXPECT_EQ(test_outcome(apc.test_results[1], 1), "passed");
    EXPECT_EQ(test_outcome(apc.test_results[1], 2), "invalid calibration");
    EXPECT_FALSE(test_outcome(apc.test_results[1], 3));  // calibrationInProgress
    EXPECT_FALSE(test_outcome(apc.test_results[1], 6));  // pending
    EXPECT_EQ(test_outcome(xups_profile().commands.test_results.at(0), 2), "passed");
    EXPECT_FALSE(test_outcome(xups_profile().commands.test_results.at(0), 4));  // inProgress
    // Each test start names the object its outcome comes from: a calibration is never followed
    // through the last self-test's result.
    EXPECT_EQ(command_set(apc, "test.battery.start.quick")->result, 0u);
    EXPECT_EQ(command_set(apc, "test.battery.start.deep")->result, 1u);

    logging::Capture capture;
    CommandBook book;
    book.test_results(0, "ups-0", kTestDonePass, "old result");  // nothing followed: nothing logged
    book.follow_test(0);
    book.follow_test(1);
    EXPECT_TRUE(book.following_test(0));
    EXPECT_FALSE(book.following_test(2));
    book.test_results(0, "ups-0", kTestInProgress, std::nullopt);
    book.test_results(0, "ups-0", std::nullopt, std::nullopt);  // an unanswered read is not the end
    EXPECT_TRUE(capture.records().empty());
    book.test_results(0, "ups-0", kTestDoneWarning, "battery weak");
    book.test_results(0, "ups-0", kTestDoneWarning, "battery weak");
    auto lines = capture.find("battery test finished");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::info);
    EXPECT_EQ(lines[0].target, "ampvigil::snmp_source");
    EXPECT_EQ(lines[0].get("device_uid"), "ups-0");
    EXPECT_EQ(lines[0].get("outcome"), "warning");
    EXPECT_EQ(lines[0].get("detail"), "battery weak");
    EXPECT_FALSE(book.following_test(0));

    // A device that never reports a result is given up after a bounded number of polls, while a
    // test in progress is followed however long it runs.
    for (int i = 0; i < 3 * CommandBook::kMaxQuietPolls; ++i) book.test_results(1, "ups-1", kTestInProgress, {});
    EXPECT_TRUE(book.following_test(1));
    for (int i = 0; i < CommandBook::kMaxQuietPolls - 1; ++i) book.test_results(1, "ups-1", kTestNoTestsInitiated, {});
    EXPECT_TRUE(book.following_test(1));
    book.test_results(1, "ups-1", kTestNoTestsInitiated, {});
    EXPECT_FALSE(book.following_test(1));
    EXPECT_EQ(capture.find("battery test result not reported by the device; no longer reading it").size(), 1u);
    EXPECT_EQ(capture.find("battery test finished").size(), 1u);
}

TEST(SnmpdCommands, EachCommandLandsAsItsSetAndATestIsFollowedToItsResult) {
    snmp_test::Snmpd rw("cmd-ups", "snmpd-ups-commands.txt", "private");
    snmp_test::Snmpd ro("plain-ups", "snmpd-ups-values.txt", "private");
    asio::thread_pool pool(2);
    // The second target takes no commands.
    auto c = commanded(pool, {target(rw.port(), "public", "private"), target(ro.port(), "public", std::nullopt)});
    ASSERT_TRUE(c.executor);
    ASSERT_EQ(c.uids, (std::vector<std::string>{"snmp:sysname:cmd-ups", "snmp:sysname:plain-ups"}));
    EXPECT_EQ(run(pool, c.executor->supported_commands(c.uids[0])), kAllCommands);
    EXPECT_TRUE(run(pool, c.executor->supported_commands(c.uids[1])).empty());
    EXPECT_TRUE(run(pool, c.executor->supported_commands("snmp:sysname:nobody")).empty());
    // This one takes commands, but its device answers neither the beeper nor the test object.
    auto neither = commanded(pool, {target(ro.port(), "public", "private")});
    ASSERT_TRUE(neither.executor);
    EXPECT_TRUE(run(pool, neither.executor->supported_commands(neither.uids[0])).empty());

    logging::Capture capture;
    for (const char* name : {"beeper.mute", "beeper.disable", "beeper.enable"})
        EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], name), "ok") << name;
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "test.battery.start.quick"), "ok");
    // The lock read 7 goes with the test in one request; the agent hands them over in order.
    const std::vector<std::string> expected_sets{
        ".1.3.6.1.2.1.33.1.9.8.0 integer 3",
        ".1.3.6.1.2.1.33.1.9.8.0 integer 1",
        ".1.3.6.1.2.1.33.1.9.8.0 integer 2",
        ".1.3.6.1.2.1.33.1.7.2.0 integer 7",
        R"(.1.3.6.1.2.1.33.1.7.1.0 objectid ".1.3.6.1.2.1.33.1.7.7.4")",
    };
    EXPECT_EQ(rw.sets(), expected_sets);
    ASSERT_EQ(capture.find("instant command carried out").size(), 4u);
    EXPECT_EQ(capture.find("instant command carried out")[0].get("command"), "beeper.mute");

    // A second start while the first runs is refused, and nothing reaches the lock.
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "test.battery.start.deep"), "battery test already in progress");
    EXPECT_EQ(rw.sets().size(), expected_sets.size() + 2);  // the new lock value, then the refused test

    // The following polls read the results: in progress once, then passed, logged once.
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[0])));
    EXPECT_TRUE(capture.find("battery test finished").empty());
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[0])));
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[0])));
    auto done = capture.find("battery test finished");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].get("device_uid"), "snmp:sysname:cmd-ups");
    EXPECT_EQ(done[0].get("outcome"), "passed");
    EXPECT_EQ(done[0].get("detail"), "quick test passed");

    // A deep test runs until stopped; the stop is followed to "aborted".
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "test.battery.start.deep"), "ok");
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[0])));
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "test.battery.stop"), "ok");
    EXPECT_EQ(rw.sets().back(), R"(.1.3.6.1.2.1.33.1.7.1.0 objectid ".1.3.6.1.2.1.33.1.7.7.2")");
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[0])));
    done = capture.find("battery test finished");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].get("outcome"), "aborted");
    EXPECT_EQ(done[1].get("detail"), "test aborted by a manager");
    pool.join();
}

TEST(SnmpdCommands, RefusalsMapToReasons) {
    snmp_test::Snmpd agent("cmd-ups", "snmpd-ups-commands.txt", "private");
    asio::thread_pool pool(2);
    // Commands sent with the read community, or with one the agent does not know at all.
    auto read_only = commanded(pool, {target(agent.port(), "public", "public")});
    auto unknown = commanded(pool, {target(agent.port(), "public", "secret")}, 500ms);
    auto writer = commanded(pool, {target(agent.port(), "public", "private")});
    EXPECT_EQ(outcome(pool, *read_only.executor, read_only.uids[0], "beeper.mute"),
              "device refused: read-only community (noAccess)");
    EXPECT_EQ(outcome(pool, *unknown.executor, unknown.uids[0], "beeper.mute"), "no answer from device (timeout)");
    EXPECT_EQ(outcome(pool, *unknown.executor, unknown.uids[0], "test.battery.start.quick"),
              "no answer from device (timeout)");
    EXPECT_TRUE(agent.sets().empty());

    append_line(agent.values_path(), "!set .1.3.6.1.2.1.33.1.9.8.0 wrong-value");
    append_line(agent.values_path(), "!set .1.3.6.1.2.1.33.1.7.1.0 not-writable");
    EXPECT_EQ(outcome(pool, *writer.executor, writer.uids[0], "beeper.mute"),
              "device refused: value not accepted (wrongValue)");
    EXPECT_EQ(outcome(pool, *writer.executor, writer.uids[0], "test.battery.stop"),
              "device refused: object not writable (notWritable)");
    // A device whose identification was never run knows no device.
    EXPECT_EQ(outcome(pool, *writer.executor, "snmp:sysname:elsewhere", "beeper.mute"), "unknown SNMP device");
    pool.join();
}

TEST(SnmpSimCommands, WritecacheRecordsTakeSetsAndRefuseThem) {
    snmp_test::SnmpSim sim;
    const std::string head =
        "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1.7\n1.3.6.1.2.1.1.5.0|4|wc-ups\n1.3.6.1.2.1.33.1.4.1.0|2|3\n";
    // The cache is keyed by object, so the reading community sees what the writing one stored.
    sim.write("wc", head + "1.3.6.1.2.1.33.1.7.1.0|6|1.3.6.1.2.1.33.1.7.7.1\n"
                           "1.3.6.1.2.1.33.1.9.8.0|2:writecache|value=2\n");
    // Muting is refused as a wrong value; upsTestId is a plain record, which takes no SET.
    sim.write("wc-rw", head + "1.3.6.1.2.1.33.1.7.1.0|6|1.3.6.1.2.1.33.1.7.7.1\n"
                              "1.3.6.1.2.1.33.1.9.8.0|2:writecache|value=2,vlist=gt:2:wrongvalue\n");
    sim.write("wc-ro", head + "1.3.6.1.2.1.33.1.9.8.0|2:writecache|value=2,vlist=lt:0:noaccess:gt:-1:noaccess\n");
    sim.start("wc");
    asio::thread_pool pool(2);
    auto writer = commanded(pool, {target(sim.port(), "wc", "wc-rw")});
    auto refused = commanded(pool, {target(sim.port(), "wc", "wc-ro")});
    auto no_write = commanded(pool, {target(sim.port(), "wc", std::nullopt)});
    ASSERT_TRUE(writer.executor);
    ASSERT_TRUE(refused.executor);
    EXPECT_FALSE(no_write.executor);  // no target takes commands: the source offers no executor
    EXPECT_EQ(run(pool, writer.executor->supported_commands(writer.uids[0])), kAllCommands);

    // Read back through the reading community with net-snmp's own tool.
    auto audible = [&] { return snmp_test::snmpget_value(sim.port(), "wc", std::string(upsmib::kConfigAudibleStatus)); };
    EXPECT_EQ(outcome(pool, *writer.executor, writer.uids[0], "beeper.disable"), "ok");
    EXPECT_EQ(audible(), "1");
    EXPECT_EQ(outcome(pool, *writer.executor, writer.uids[0], "beeper.mute"),
              "device refused: value not accepted (wrongValue)");
    EXPECT_EQ(outcome(pool, *refused.executor, refused.uids[0], "beeper.enable"),
              "device refused: read-only community (noAccess)");
    EXPECT_EQ(audible(), "1");
    EXPECT_EQ(outcome(pool, *writer.executor, writer.uids[0], "beeper.enable"), "ok");
    EXPECT_EQ(audible(), "2");
    EXPECT_EQ(outcome(pool, *writer.executor, writer.uids[0], "test.battery.start.quick"),
              "device refused: object not available (noSuchInstance)");
    pool.join();
}

TEST(SnmpSimCommands, VendorMibsTakeCommandsThroughTheirOwnObjects) {
    snmp_test::SnmpSim sim;
    // An APC card: PowerNet only, its beeper policy and both test objects writable; the last
    // self-test passed (ok) and a calibration runs (calibrationInProgress).
    const std::string apc =
        "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.318.1.3.27\n1.3.6.1.2.1.1.5.0|4|apc-ups\n"
        "1.3.6.1.4.1.318.1.1.1.4.1.1.0|2|2\n"
        "1.3.6.1.4.1.318.1.1.1.5.2.4.0|2:writecache|value=1\n"
        "1.3.6.1.4.1.318.1.1.1.7.2.2.0|2:writecache|value=1\n"
        "1.3.6.1.4.1.318.1.1.1.7.2.3.0|2|1\n"
        "1.3.6.1.4.1.318.1.1.1.7.2.5.0|2:writecache|value=1\n"
        "1.3.6.1.4.1.318.1.1.1.7.2.6.0|2|3\n";
    // An Eaton card: XUPS only, no beeper object anywhere; the last battery test passed.
    const std::string xups =
        "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.534.1\n1.3.6.1.2.1.1.5.0|4|xups-ups\n"
        "1.3.6.1.4.1.534.1.4.5.0|2|3\n"
        "1.3.6.1.4.1.534.1.8.1.0|2:writecache|value=2\n"
        "1.3.6.1.4.1.534.1.8.2.0|2|2\n";
    sim.write("apc", apc);
    sim.write("apc-rw", apc);
    sim.write("xups", xups);
    sim.write("xups-rw", xups);
    sim.start("apc");
    asio::thread_pool pool(2);
    auto c = commanded(pool, {target(sim.port(), "apc", "apc-rw"), target(sim.port(), "xups", "xups-rw")});
    ASSERT_TRUE(c.executor);
    ASSERT_EQ(c.uids, (std::vector<std::string>{"snmp:sysname:apc-ups", "snmp:sysname:xups-ups"}));
    EXPECT_EQ(run(pool, c.executor->supported_commands(c.uids[0])),
              (std::vector<std::string>{"beeper.enable", "beeper.disable", "beeper.mute", "test.battery.start.quick",
                                        "test.battery.start.deep"}));
    EXPECT_EQ(run(pool, c.executor->supported_commands(c.uids[1])),
              (std::vector<std::string>{"test.battery.start.quick"}));

    auto read = [&](const std::string& object, const std::string& community = "apc") {
        return snmp_test::snmpget_value(sim.port(), community, object);
    };
    logging::Capture capture;
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "beeper.disable"), "ok");
    EXPECT_EQ(read("1.3.6.1.4.1.318.1.1.1.5.2.4.0"), "3");  // never
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "beeper.mute"), "ok");
    EXPECT_EQ(read("1.3.6.1.4.1.318.1.1.1.5.2.4.0"), "4");
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "test.battery.start.deep"), "ok");
    EXPECT_EQ(read("1.3.6.1.4.1.318.1.1.1.7.2.5.0"), "2");  // performCalibration
    // The calibration is followed through its own result, still in progress: the self-test's
    // "ok" beside it is not its outcome.
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[0])));
    EXPECT_TRUE(capture.find("battery test finished").empty());
    EXPECT_EQ(outcome(pool, *c.executor, c.uids[0], "test.battery.start.quick"), "ok");
    EXPECT_EQ(read("1.3.6.1.4.1.318.1.1.1.7.2.2.0"), "2");  // testDiagnostics
    // What the MIB cannot do is refused before anything is sent.
    EXPECT_FALSE(run(pool, c.executor->execute(c.uids[0], "test.battery.stop")));
    EXPECT_FALSE(run(pool, c.executor->execute(c.uids[1], "beeper.mute")));

    EXPECT_EQ(outcome(pool, *c.executor, c.uids[1], "test.battery.start.quick"), "ok");
    EXPECT_EQ(read("1.3.6.1.4.1.534.1.8.1.0", "xups"), "1");  // testBattery
    // The next poll of each reads its MIB's test result and logs the outcome once.
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[0])));
    ASSERT_TRUE(run(pool, c.source->snapshot(c.uids[1])));
    auto done = capture.find("battery test finished");
    ASSERT_EQ(done.size(), 2u);
    for (const auto& line : done) EXPECT_EQ(line.get("outcome"), "passed") << line.get("device_uid").value_or("");
    pool.join();
}
