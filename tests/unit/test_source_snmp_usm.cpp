// The SNMP source over SNMPv3 (USM) against real agents on loopback: net-snmp's snmpd with
// users of every security level and snmpsim with a v3 user and context names. The same data
// read over v2c is the reference for every v3 result.
#include <gtest/gtest.h>

#include <thread>

#include <asio/thread_pool.hpp>

#include "logging/logging.hpp"
#include "source/snmp/snmp_source.hpp"
#include "source/snmp/usm.hpp"
#include "snmp_v3_test_support.hpp"
#include "util/async.hpp"

using namespace ampvigil;
using namespace std::chrono_literals;
using config::SnmpAuthProto;
using config::SnmpPrivProto;
using config::SnmpSecurityLevel;
using source::snmp::SnmpSource;
using snmp_test::AgentUser;
using snmp_test::run;

namespace {

// The tests count log records by these two texts. They have to stay in step with what the source
// logs: a changed wording would leave the check for no warnings in the first test passing on
// nothing.
constexpr const char* kWarn = "SNMP v3 target failing";
constexpr const char* kRecovered = "SNMP v3 target recovered";

// The community is a parameter because the simulator test uses it to select a data file. The
// version is left at the config default.
config::SnmpTarget v2c(std::uint16_t port, std::string community = "public") {
    config::SnmpTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.community = std::move(community);
    return t;
}

config::SnmpTarget v3(std::uint16_t port, std::string user, SnmpSecurityLevel level,
                      std::optional<SnmpAuthProto> auth = std::nullopt, std::optional<std::string> auth_key = std::nullopt,
                      std::optional<SnmpPrivProto> priv = std::nullopt, std::optional<std::string> priv_key = std::nullopt,
                      std::string context = "") {
    config::SnmpTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.version = config::SnmpVersion::v3;
    // Built before user is moved into the v3 block below; after that move the string could no
    // longer be relied on. Log assertions depend on this form: user "a" gives the name "ups-a".
    t.name = "ups-" + user;
    t.v3 = config::SnmpV3{std::move(user), level, auth, std::move(auth_key), priv, std::move(priv_key), std::move(context)};
    return t;
}

// The source runs its work on the pool's executor, so the pool has to outlive it; the tests
// declare the pool first. Tests with a target that fails or restarts pass 500ms so that unanswered
// requests give up sooner than with the default.
std::unique_ptr<SnmpSource> make_source(asio::thread_pool& pool, std::vector<config::SnmpTarget> targets,
                                        std::chrono::milliseconds timeout = 1500ms) {
    config::SnmpConfig cfg;
    cfg.targets = std::move(targets);
    return SnmpSource::with_params(cfg, pool.get_executor(), timeout, 1);
}

// What one target yields, kept together so that a v3 result can be compared with its v2c
// reference. The snapshot is empty when the poll failed.
struct Reading {
    model::DeviceDecl device;
    std::optional<source::Snapshot> snapshot;
};

// Identification and one poll of a source with a single target.
Reading read_one(asio::thread_pool& pool, const config::SnmpTarget& target) {
    // A new source for each call, so a v3 reading can't profit from anything an earlier v2c
    // reading left in a source.
    auto src = make_source(pool, {target});
    auto devices = run(pool, src->devices());
    // Thrown rather than asserted, because the gtest ASSERT macros return without a value and
    // can't be used in a function that returns one. It also protects the devices[0] accesses
    // below.
    if (devices.size() != 1) throw std::runtime_error("expected one device");
    Reading r{devices[0], run(pool, src->snapshot(devices[0].device_uid))};
    return r;
}

// Polls the given devices together in one tick. Callers index the result by position, so entry i
// has to belong to uids[i].
std::vector<std::optional<source::Snapshot>> poll_all(asio::thread_pool& pool, SnmpSource& src,
                                                      const std::vector<std::string>& uids) {
    // The coroutine reaches src and uids through the lambda object, not through copies in its own
    // frame. That object is a temporary that lives until the whole return expression is done, so
    // the captures hold while run waits for the result. Storing the awaitable and running it later
    // would break this.
    return run(pool, [&]() -> asio::awaitable<std::vector<std::optional<source::Snapshot>>> {
        std::vector<asio::awaitable<std::optional<source::Snapshot>>> ops;
        // An asio awaitable does not start until it is awaited, so this loop only collects the
        // polls and when_all sets them going. Each uid refers into the caller's vector, which
        // outlives the wait.
        for (const auto& uid : uids) ops.push_back(src.snapshot(uid));
        co_return co_await util::when_all(std::move(ops));
    }());
}

// The tests repeat these names and passwords as literals in their v3 targets, so a change here has
// to be made there too. The two users with privacy differ in both protocols, covering SHA-256 with
// AES and MD5 with DES.
const std::vector<AgentUser> kAgentUsers = {
    {"sha256aes", "SHA-256", "auth-pass-256", "AES", "priv-pass-aes", "priv"},
    {"md5des", "MD5", "auth-pass-md5", "DES", "priv-pass-des", "priv"},
    {"shaauth", "SHA", "auth-pass-sha", "", "", "auth"},
    {"anonymous", "", "", "", "", "noauth"},
};

}  // namespace

// One agent serves both protocol versions, so any difference between a v3 reading and the
// reference comes from the way it was read, not from the data.
TEST(SnmpV3Source, EverySecurityLevelReadsWhatV2cReads) {
    snmp_test::SnmpdV3 agent("snmpd-v3-ups", "snmpd-ups-values.txt", kAgentUsers);
    asio::thread_pool pool(2);
    const Reading reference = read_one(pool, v2c(agent.port()));
    // The reference is pinned to known values first. Without that, two failed polls would compare
    // equal as empty snapshots and the test would pass without having read anything.
    ASSERT_EQ(reference.device.device_uid, "snmp:sysname:snmpd-v3-ups");
    ASSERT_TRUE(reference.snapshot);
    ASSERT_EQ(reference.snapshot->status_flags, 34u);
    ASSERT_EQ(reference.snapshot->battery_voltage, 27.2);

    const auto port = agent.port();
    const config::SnmpTarget targets[] = {
        v3(port, "sha256aes", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256, "auth-pass-256", SnmpPrivProto::aes,
           "priv-pass-aes"),
        v3(port, "md5des", SnmpSecurityLevel::auth_priv, SnmpAuthProto::md5, "auth-pass-md5", SnmpPrivProto::des,
           "priv-pass-des"),
        v3(port, "shaauth", SnmpSecurityLevel::auth_no_priv, SnmpAuthProto::sha, "auth-pass-sha"),
        v3(port, "anonymous", SnmpSecurityLevel::no_auth_no_priv),
    };
    // Opened after the v2c reading, so the check for no warnings below concerns the v3 targets.
    logging::Capture capture;
    for (const auto& t : targets) {
        SCOPED_TRACE(t.v3->user);
        const Reading r = read_one(pool, t);
        // The v3 targets carry a configured name and the v2c target has none, yet the declarations
        // must still compare equal.
        EXPECT_EQ(r.device, reference.device);
        EXPECT_EQ(r.snapshot, reference.snapshot);
    }
    EXPECT_TRUE(capture.find(kWarn).empty());
    pool.join();
}

// The same file is selected in two ways: over v2c by the community, over v3 by the context name.
// Equal readings for four different files show that the context reaches the agent; if it were
// dropped, the v3 readings could not follow the file.
TEST(SnmpV3Source, SimulatorServesTheContextNamedDataFile) {
    snmp_test::SnmpSimV3 sim;
    // The UPS-MIB, and the two vendor MIBs (recordings of an APC and an Eaton card).
    const char* const files[] = {"ups-online", "ups-onbattery-low", "rec-apc-smart1500", "rec-eaton-xups"};
    for (const char* file : files) sim.add_fixture(file);
    sim.start({"simuser", "SHA256", "sim-auth-key", "AES", "sim-priv-key"}, "ups-online");
    asio::thread_pool pool(2);
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const Reading reference = read_one(pool, v2c(sim.port(), file));
        ASSERT_TRUE(reference.snapshot);
        ASSERT_TRUE(reference.snapshot->load_pct);  // a UPS read through its MIB, not an empty one
        const Reading r = read_one(pool, v3(sim.port(), "simuser", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256,
                                            "sim-auth-key", SnmpPrivProto::aes, "sim-priv-key", file));
        EXPECT_EQ(r.device, reference.device);
        EXPECT_EQ(r.snapshot, reference.snapshot);
    }
    pool.join();
}

// Each case: a healthy v3 target and a failing one polled together, tick after tick. The healthy
// one answers every tick, the failing one is reported once with its reason and recovers once
// the agent is fixed. No password appears in any log line, at any level.
TEST(SnmpV3Source, FailuresAreReportedOnceAndRecover) {
    // The healthy agent is shared by the cases below, while the source, pool and log capture are
    // created anew in each one, so the log counts start from zero.
    const AgentUser good{"good", "SHA-256", "good-auth-pass", "AES", "good-priv-pass", "priv"};
    snmp_test::SnmpdV3 healthy("healthy-ups", "snmpd-ups-values.txt", {good});
    const auto healthy_target = v3(healthy.port(), "good", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256,
                                   "good-auth-pass", SnmpPrivProto::aes, "good-priv-pass");

    // The agent's user, and the credentials the agent is fixed to match.
    const AgentUser agent_user{"u", "SHA-256", "agent-auth-pass", "AES", "agent-priv-pass", "priv"};
    const AgentUser ours{"u", "SHA-256", "our-auth-pass", "AES", "our-priv-pass", "priv"};
    enum class Peer { agent, silent };
    // One way to fail and the repair that ends it. The target's configuration stays the same
    // throughout; only the agent side changes between broken and fixed.
    struct Case {
        const char* name;
        Peer peer;
        // Not used for the silent peer, which has no agent until the repair.
        AgentUser broken;  // what the agent has while the target fails
        AgentUser fixed;   // what it has afterwards
        // A function because the port is known only once the agent or socket exists. It is a plain
        // function pointer, so the lambdas in the table can't capture anything.
        config::SnmpTarget (*target)(std::uint16_t port);
        // Compared for equality with the logged field, so a changed wording in the source has to
        // be repeated here.
        const char* reason;
    };
    // A broken agent differs from the target in a single respect, so only one reason can apply. In
    // the first case the auth passwords differ while the privacy passwords match.
    const Case cases[] = {
        {"wrong auth key", Peer::agent, {"u", "SHA-256", "agent-auth-pass", "AES", "our-priv-pass", "priv"}, ours,
         [](std::uint16_t p) {
             return v3(p, "u", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256, "our-auth-pass", SnmpPrivProto::aes,
                       "our-priv-pass");
         },
         "authentication failed (wrong auth key or protocol)"},
        {"wrong privacy key", Peer::agent, {"u", "SHA-256", "our-auth-pass", "AES", "agent-priv-pass", "priv"}, ours,
         [](std::uint16_t p) {
             // Engine-id discovery needs no keys and therefore succeeds here. The mismatch shows
             // only afterwards, as silence, which is why the expected reason names likely causes
             // instead of a definite one.
             return v3(p, "u", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256, "our-auth-pass", SnmpPrivProto::aes,
                       "our-priv-pass");
         },
         "no answer to requests although the agent answered engine-id discovery (likely a wrong privacy key or "
         "protocol, or a context the agent does not serve)"},
        {"unknown user", Peer::agent, agent_user, {"ghost", "SHA-256", "our-auth-pass", "AES", "our-priv-pass", "priv"},
         [](std::uint16_t p) {
             // Here the target's user is the odd one out: the agent knows "u" but not "ghost", and
             // the repair gives the agent that user.
             return v3(p, "ghost", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256, "our-auth-pass",
                       SnmpPrivProto::aes, "our-priv-pass");
         },
         "unknown user"},
        {"security level the user lacks", Peer::agent, {"u", "SHA-256", "our-auth-pass", "", "", "auth"}, ours,
         [](std::uint16_t p) {
             // The auth password matches, but the agent's user has no privacy protocol, so a
             // request at auth_priv asks for more than the user supports.
             return v3(p, "u", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256, "our-auth-pass", SnmpPrivProto::aes,
                       "our-priv-pass");
         },
         "security level not supported for this user"},
        {"silent target", Peer::silent, {}, ours,
         [](std::uint16_t p) {
             return v3(p, "u", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256, "our-auth-pass", SnmpPrivProto::aes,
                       "our-priv-pass");
         },
         "engine-id discovery failed: request timed out"},
    };
    // Covers the passwords of both sides. A password added to a case has to be added here as well,
    // or the log scan will not look for it.
    const std::vector<std::string> secrets = {"our-auth-pass", "our-priv-pass", "good-auth-pass", "good-priv-pass",
                                              "agent-auth-pass", "agent-priv-pass"};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only one of the two is filled at first. Both are declared before the source, so the peer
        // is still there while the source is being destroyed.
        std::optional<snmp_test::UdpSocket> silent;
        std::optional<snmp_test::SnmpdV3> agent;
        std::uint16_t port = 0;
        if (c.peer == Peer::silent) {
            // The socket holds the port but nothing answers on it, so requests run into the
            // timeout. A closed port could instead be refused at once, which would be a different
            // failure.
            silent.emplace();
            port = silent->port();
        } else {
            agent.emplace("failing-ups", "snmpd-ups-values.txt", std::vector<AgentUser>{c.broken});
            port = agent->port();
        }
        logging::Capture capture;
        asio::thread_pool pool(2);
        // The order matters: the healthy target is index 0 and the failing one index 1 in the
        // devices, uids and snapshots below.
        auto src = make_source(pool, {healthy_target, c.target(port)}, 500ms);
        auto devices = run(pool, src->devices());
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].device_uid, "snmp:sysname:healthy-ups");
        // A target that can't be identified still gets a device, with a uid made from host and
        // port instead of the system name.
        EXPECT_EQ(devices[1].device_uid, "snmp:host:127.0.0.1:" + std::to_string(port));
        // Taken once and kept for the whole case. After the repair the failing device is still
        // polled under its host-based uid, so that uid must go on working although the agent could
        // now give its name.
        const std::vector<std::string> uids{devices[0].device_uid, devices[1].device_uid};
        for (int tick = 0; tick < 3; ++tick) {
            auto snaps = poll_all(pool, *src, uids);
            EXPECT_TRUE(snaps[0]) << "tick " << tick;
            EXPECT_FALSE(snaps[1]) << "tick " << tick;
        }
        // The capture is older than the source, so this count spans identification and the three
        // ticks: repeated failures, one warning.
        auto warnings = capture.find(kWarn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, logging::Level::warn);
        EXPECT_EQ(warnings[0].get("host"), "127.0.0.1");
        // Derived from the target because the user is not the same in all cases: "ups-ghost" for
        // the unknown user, "ups-u" for the others.
        EXPECT_EQ(warnings[0].get("name"), "ups-" + c.target(port).v3->user);
        EXPECT_EQ(warnings[0].get("reason"), c.reason);

        // The agent is fixed.
        if (c.peer == Peer::silent) {
            // The socket has to release the port first, because the agent must bind the same one:
            // the running source keeps the port it was configured with.
            silent.reset();
            agent.emplace("failing-ups", "snmpd-ups-values.txt", std::vector<AgentUser>{c.fixed}, port);
        } else {
            agent->replace({c.fixed});
        }
        bool recovered = false;
        // Recovery may take several polls, but five is the limit. The healthy target must keep
        // answering meanwhile.
        for (int tick = 0; tick < 5 && !recovered; ++tick) {
            auto snaps = poll_all(pool, *src, uids);
            EXPECT_TRUE(snaps[0]) << "tick " << tick;
            recovered = snaps[1].has_value();
        }
        ASSERT_TRUE(recovered);
        EXPECT_EQ(run(pool, src->snapshot(uids[1])).value().status_flags, 34u);
        // Still the one warning from before the repair: neither the polls up to the recovery nor
        // the extra one above may add another.
        EXPECT_EQ(capture.find(kWarn).size(), 1u);
        EXPECT_EQ(capture.find(kRecovered).size(), 1u);

        for (const auto& record : capture.records()) {
            // Message, field names and field values are joined into one line, so a password is
            // found wherever it was logged.
            std::string line = record.message;
            for (const auto& f : record.fields) line += " " + f.name + "=" + f.value;
            for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        src.reset();
        pool.join();
    }
}

// An agent that restarts between polls comes back with its engine boot counter raised and its
// clock reset. The poll that meets the restart may fail (the target is then reported once);
// the next ones answer again, and the recovery is reported once.
TEST(SnmpV3Source, EngineRebootBetweenPollsRecovers) {
    snmp_test::SnmpdV3 agent("rebooting-ups", "snmpd-ups-values.txt", kAgentUsers);
    asio::thread_pool pool(2);
    // This source is kept across the restarts, unlike the one in read_one, so it meets the
    // restarted agent with what it learned before.
    auto src = make_source(pool, {v3(agent.port(), "sha256aes", SnmpSecurityLevel::auth_priv, SnmpAuthProto::sha256,
                                     "auth-pass-256", SnmpPrivProto::aes, "priv-pass-aes")},
                           500ms);
    auto devices = run(pool, src->devices());
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].device_uid, "snmp:sysname:rebooting-ups");
    // A successful poll before the first restart, so the source has already exchanged data with
    // the engine as it was.
    ASSERT_TRUE(run(pool, src->snapshot(devices[0].device_uid)));
    logging::Capture capture;
    // The second round shows that a source which has already recovered once can do it again.
    for (int reboot = 0; reboot < 2; ++reboot) {
        SCOPED_TRACE(reboot);
        agent.restart();
        std::optional<source::Snapshot> snap;
        // Stops at the first snapshot and allows up to three failed polls before it.
        for (int poll = 0; poll < 4 && !snap; ++poll) snap = run(pool, src->snapshot(devices[0].device_uid));
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->status_flags, 34u);
        EXPECT_LE(capture.find(kWarn).size(), 1u);
        // Together with the limit above this leaves two outcomes: no warning and no recovery if
        // the first poll got through, or exactly one of each if it did not.
        EXPECT_EQ(capture.find(kWarn).size(), capture.find(kRecovered).size());
        // Makes the counts apply to a single restart; otherwise one warning in each round would
        // add up to two and break the limit.
        capture.clear();
    }
    pool.join();
}

// No agent is needed: the source is only constructed, never asked for devices or snapshots, so
// port 161 is not polled. The capture comes first because targets are dropped during construction.
TEST(SnmpV3Source, UnusableCredentialsSkipTheTargetWithAReason) {
    asio::thread_pool pool(1);
    logging::Capture capture;
    // Seven characters, one below the minimum of eight. The next target has an auth key of eleven,
    // so there only the four-character privacy key can be the reason.
    auto short_auth = v3(161, "a", SnmpSecurityLevel::auth_no_priv, SnmpAuthProto::sha, "short7!");
    auto short_priv = v3(161, "b", SnmpSecurityLevel::auth_priv, SnmpAuthProto::md5, "long-enough", SnmpPrivProto::des,
                         "tiny");
    // The v3 helper fills in the block, so a v3 target without one is made from a v2c target by
    // changing its version.
    auto no_block = v2c(161);
    no_block.version = config::SnmpVersion::v3;
    auto fine = v3(161, "c", SnmpSecurityLevel::no_auth_no_priv);
    auto src = make_source(pool, {short_auth, short_priv, no_block, fine});
    // The usable target was configured last and is now at index 0: a bad target is left out
    // without taking the others down.
    ASSERT_EQ(src->targets().size(), 1u);
    EXPECT_EQ(src->targets()[0].usm->name, "c");

    const auto skipped = capture.find("SNMP v3 target skipped: unusable credentials");
    // The indices below rely on the skips being logged in the order of the configured targets.
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0].get("name"), "ups-a");
    EXPECT_EQ(skipped[0].get("reason"), "auth_key is shorter than 8 characters, which USM forbids");
    EXPECT_EQ(skipped[1].get("reason"), "priv_key is shorter than 8 characters, which USM forbids");
    EXPECT_EQ(skipped[2].get("reason"), "the `v3` block is missing");
    for (const auto& r : capture.records()) {
        for (const auto& f : r.fields) EXPECT_EQ(f.value.find("short7!"), std::string::npos);
        for (const auto& f : r.fields) EXPECT_EQ(f.value.find("tiny"), std::string::npos);
    }
    pool.join();
}

TEST(SnmpV3Usm, ReportsAreClassifiedByTheirCounter) {
    using source::snmp::UsmProblem;
    // The first six are the USM statistics counters 1.3.6.1.6.3.15.1.1.N.0, where N decides the
    // result: 5 gives wrong_digest. N = 9 has the right prefix but no problem of its own. The OID
    // under 11.2.1 ends in 3, 0 just like unknown_user, so looking at the last numbers alone would
    // misclassify it. The empty OID must be accepted without reading any element.
    const std::pair<std::vector<std::uint32_t>, UsmProblem> cases[] = {
        {{1, 3, 6, 1, 6, 3, 15, 1, 1, 1, 0}, UsmProblem::unsupported_level},
        {{1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0}, UsmProblem::not_in_time_window},
        {{1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0}, UsmProblem::unknown_user},
        {{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0}, UsmProblem::unknown_engine_id},
        {{1, 3, 6, 1, 6, 3, 15, 1, 1, 5, 0}, UsmProblem::wrong_digest},
        {{1, 3, 6, 1, 6, 3, 15, 1, 1, 6, 0}, UsmProblem::decryption_error},
        {{1, 3, 6, 1, 6, 3, 15, 1, 1, 9, 0}, UsmProblem::other_report},
        {{1, 3, 6, 1, 6, 3, 11, 2, 1, 3, 0}, UsmProblem::other_report},  // snmpUnknownPDUHandlers
        {{}, UsmProblem::other_report},
    };
    for (const auto& [oid, problem] : cases) EXPECT_EQ(source::snmp::classify_report(oid), problem) << oid.size();
}
