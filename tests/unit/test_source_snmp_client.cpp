// The SNMP client against hand-made agents: forged and malformed replies, walks, many sockets,
// and where the library's own log lines go.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "logging/logging.hpp"
#include "source/snmp/client.hpp"
#include "source/snmp/engine.hpp"
#include "source/snmp/reads.hpp"
#include "source/snmp/snmp_source.hpp"
#include "snmp_test_support.hpp"

using namespace ampvigil;
using namespace ampvigil::source::snmp;
using namespace std::chrono_literals;
using snmp_test::run;

namespace {

// sysObjectID.0, which a standard agent answers; the closing 0 is the instance of a scalar. Most
// tests here ask for this name, and the scripted agents answer it with whatever value the test
// needs.
const std::vector<std::uint32_t> kSysObjectId{1, 3, 6, 1, 2, 1, 1, 2, 0};

SocketAddress loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
    return SocketAddress::resolve(ip, port).value();
}

// `retries` counts resends, not tries: 0 sends a request once, 1 sends it up to twice. No deadline
// is set here; the test that needs one adds it afterwards.
ClientOptions options_for(std::uint16_t port, std::chrono::milliseconds timeout, unsigned retries) {
    auto target = loopback(port);
    return ClientOptions{target, "public", target.unspecified_of_family(), timeout, retries};
}

// What one get produced, in comparable form.
std::string describe(const Result<Value>& r) {
    // Every failure becomes the same word, so tests that care about the reason look at the error
    // message themselves.
    if (!r) return "error";
    if (auto n = value_as_int(*r)) return "int " + std::to_string(*n);
    if (auto s = value_as_string(*r)) return "text " + *s;
    // Reached by values that are neither number nor text, such as an IP address.
    return "other";
}

// Runs `body` on the engine's strand, where clients live.
template <class F>
auto on_strand(asio::thread_pool& pool, const Engine& engine, F body) {
    // `body` is a parameter and so lives until `run` returns. The coroutine made from a lambda
    // uses that lambda's captures after each suspension, so the lambda must not be destroyed
    // earlier.
    return run(pool, asio::co_spawn(engine.strand(), body(), asio::use_awaitable));
}

}  // namespace

TEST(SnmpClientPeerCheck, RepliesFromOtherAddressesOrWithOtherIdsAreIgnored) {
    // Bound to a second loopback address, so its packets reach the client with a source other than
    // the agent's.
    snmp_test::UdpSocket forger("127.0.0.2");
    snmp_test::ScriptedAgent agent([&](snmp_test::UdpSocket& self, const snmp_test::ParsedRequest& req,
                                       const sockaddr_in& from, int n) {
        // A forged answer with the right request id, sent from another address, always comes first.
        forger.send_to(snmp_test::response_message("public", req.request_id, req.name, snmp_test::ber_int(666)), from);
        // Only the first request gets a genuine answer, and it comes last of three. The result can
        // be 42 only if both 666 (wrong address, right id) and 777 (right address, wrong id) were
        // passed over without ending the wait.
        if (n == 0) {
            self.send_to(snmp_test::response_message("public", req.request_id + 1, req.name, snmp_test::ber_int(777)), from);
            self.send_to(snmp_test::response_message("public", req.request_id, req.name, snmp_test::ber_int(42)), from);
        }
    });
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor());
    auto outcome = on_strand(pool, engine, [&]() -> asio::awaitable<std::vector<std::string>> {
        // With no retries, the second get fails after a single wait of 300 ms.
        auto client = Client::open(engine, options_for(agent.port(), 300ms, 0));
        if (!client) co_return std::vector<std::string>{"open failed: " + client.error().report()};
        // Named values only inside co_await expressions: g++ 12 destroys brace-initialised
        // temporaries there twice.
        const Oid name{kSysObjectId};
        auto first = co_await (*client)->get(name);
        auto second = co_await (*client)->get(name);  // only the forger answers
        // The second get must end in an error. "int 666" here would mean that the forged reply was
        // accepted.
        co_return std::vector<std::string>{describe(first), describe(second)};
    });
    EXPECT_EQ(outcome, (std::vector<std::string>{"int 42", "error"}));
    pool.join();
}

// A request is sent once more after its first try times out; it fails as timed out only
// when no try is answered. The resend asks for the same objects in the same order, packed ones
// too: the client takes a sent request's objects out of the library's copy and puts them back for
// the resend.
TEST(SnmpClientRetries, TheRetryIsSentAndItsAnswerCounts) {
    struct Case {
        int answer_from_try;  // 0-based; -1: never
        bool packed;          // one GET of three objects, else a GET of one
        std::string expected;
        int tries_seen;
    };
    // With one retry each row sees two tries. In the rows with 1 the first try is met with silence
    // and the second is answered; in the rows with -1 both go unanswered and the request times
    // out.
    const Case cases[] = {{1, false, "int 42", 2}, {-1, false, "timed out", 2}, {1, true, "int 42 int 42 int 42", 2},
                          {-1, true, "timed out", 2}};
    // Three objects from different subtrees, so a resend that lost or swapped one would show in
    // the comparison of names.
    const std::vector<std::vector<std::uint32_t>> packed_names{
        kSysObjectId, {1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0}, {1, 3, 6, 1, 2, 1, 33, 1, 4, 1, 0}};
    for (const auto& c : cases) {
        const auto asked = c.packed ? packed_names : std::vector<std::vector<std::uint32_t>>{kSysObjectId};
        // Atomic because the agent's callback counts while the test's own code runs elsewhere; the
        // mutex below guards the recorded names for the same reason.
        std::atomic<int> tries{0};
        std::mutex seen_mutex;
        std::vector<std::vector<std::vector<std::uint32_t>>> names_per_try;
        snmp_test::ScriptedAgent agent([&](snmp_test::UdpSocket& self, const snmp_test::ParsedRequest& req,
                                           const sockaddr_in& from, int n) {
            ++tries;
            {
                std::lock_guard lock(seen_mutex);
                names_per_try.push_back(req.names);
            }
            // Staying silent makes the client wait out its 300 ms and, if it has a try left, send
            // again.
            if (n != c.answer_from_try) return;
            snmp_test::VarBindList rows;
            // One row for each name asked, in the order asked, so a packed request comes back as
            // three times 42.
            for (const auto& name : req.names) rows.emplace_back(name, snmp_test::ber_int(42));
            self.send_to(snmp_test::response_message("public", req.request_id, rows, 0, 0), from);
        });
        asio::thread_pool pool(2);
        Engine engine(pool.get_executor());
        auto outcome = on_strand(pool, engine, [&]() -> asio::awaitable<std::string> {
            auto client = Client::open(engine, options_for(agent.port(), 300ms, 1));
            if (!client) co_return "open failed: " + client.error().report();
            std::vector<Oid> oids;
            for (const auto& name : asked) oids.push_back(Oid{name});
            auto reply = co_await (*client)->get_many(std::move(oids));
            // A timeout gets its own word, so that a request failing for some other reason cannot
            // pass for one.
            if (!reply && reply.error().message() == kTimedOut) co_return std::string("timed out");
            if (!reply) co_return reply.error().report();
            // A refusal is an answer that did arrive and is kept inside the reply, apart from the
            // errors of a request without a usable answer.
            if (reply->refused) co_return "refused: " + *reply->refused;
            std::string out;
            for (const auto& value : reply->values) out += (out.empty() ? "" : " ") + describe(value);
            co_return out;
        });
        const std::string label = std::string(c.packed ? "packed" : "single") + ", answered from try " +
                                  std::to_string(c.answer_from_try);
        EXPECT_EQ(outcome, c.expected) << label;
        EXPECT_EQ(tries.load(), c.tries_seen) << label;
        // Compares the names of each try with those asked for, order included, so the resend is
        // held to the same list as the first send.
        for (const auto& names : names_per_try) EXPECT_EQ(names, asked) << label;
        pool.join();
    }
}

// A request that found no answer within its tries gives the agent up: later requests of the client
// fail at once without being sent. A request asked past the client's deadline is not sent either.
TEST(SnmpClientRetries, GivenUpAfterATimeoutAndNothingSentPastTheDeadline) {
    struct Case {
        const char* name;
        bool agent_answers;
        // Counted from just before the client is opened; a negative value is a deadline that has
        // already passed.
        std::optional<std::chrono::milliseconds> deadline_in;  // from the open; none: no deadline
        std::vector<std::string> expected;  // the outcomes of two gets in a row
        int tries_seen;
        bool gave_up, out_of_time;
    };
    // The counts tell who was asked. The silent agent sees the first get twice, once with its
    // retry, and the second get not at all. With the deadline ahead, each get is answered at its
    // first try, which makes 2 again. Past the deadline nothing is sent, so the count is 0
    // although the agent would answer.
    const Case cases[] = {
        {"silent agent", false, std::nullopt, {"timed out", "timed out"}, 2, true, false},
        {"deadline ahead", true, 10000ms, {"int 42", "int 42"}, 2, false, false},
        {"deadline passed", true, -1ms, {"out of time", "out of time"}, 0, false, true},
    };
    for (const auto& c : cases) {
        std::atomic<int> tries{0};
        snmp_test::ScriptedAgent agent([&](snmp_test::UdpSocket& self, const snmp_test::ParsedRequest& req,
                                           const sockaddr_in& from, int) {
            ++tries;
            if (c.agent_answers)
                self.send_to(snmp_test::response_message("public", req.request_id, req.name, snmp_test::ber_int(42)),
                             from);
        });
        asio::thread_pool pool(2);
        Engine engine(pool.get_executor());
        // Set inside the coroutine, as the client does not outlive it, and read once `on_strand`
        // has returned.
        bool gave_up = false, out_of_time = false;
        auto outcome = on_strand(pool, engine, [&]() -> asio::awaitable<std::vector<std::string>> {
            auto options = options_for(agent.port(), 300ms, 1);
            // Set before the open, because the options are handed to the client there.
            if (c.deadline_in) options.deadline = std::chrono::steady_clock::now() + *c.deadline_in;
            auto client = Client::open(engine, options);
            if (!client) co_return std::vector<std::string>{"open failed: " + client.error().report()};
            std::vector<std::string> out;
            // Both gets use the same client on purpose: giving up is remembered by the client, so
            // a new one would ask the agent again.
            const Oid name{kSysObjectId};
            for (int i = 0; i < 2; ++i) {
                auto reply = co_await (*client)->get(name);
                out.push_back(reply ? describe(reply) : std::string(reply.error().message()));
                // Puts the short word of the table in place of the client's own timeout text.
                // Other messages, such as "out of time", are compared as they are.
                if (!reply && reply.error().message() == kTimedOut) out.back() = "timed out";
            }
            gave_up = (*client)->gave_up();
            out_of_time = (*client)->out_of_time();
            co_return out;
        });
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(tries.load(), c.tries_seen) << c.name;
        EXPECT_EQ(gave_up, c.gave_up) << c.name;
        EXPECT_EQ(out_of_time, c.out_of_time) << c.name;
        pool.join();
    }
}

// A client's retry clock follows each request: one sent well after an answered one still times
// out, after its own timeout and not before.
TEST(SnmpClientRetries, EachRequestTimesOutOnItsOwnClock) {
    snmp_test::ScriptedAgent agent([&](snmp_test::UdpSocket& self, const snmp_test::ParsedRequest& req,
                                       const sockaddr_in& from, int n) {
        // Only the first request is answered, so the second has to run into its timeout.
        if (n == 0)
            self.send_to(snmp_test::response_message("public", req.request_id, req.name, snmp_test::ber_int(42)), from);
    });
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor());
    struct Outcome {
        std::vector<std::string> seen;
        std::chrono::milliseconds took{};
    };
    auto second_request = [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto client = Client::open(engine, options_for(agent.port(), 300ms, 0));
        if (!client) {
            out.seen.push_back("open failed");
            co_return out;
        }
        const Oid name{kSysObjectId};
        auto first = co_await (*client)->get(name);
        out.seen.push_back(describe(first));
        // The pause takes up 200 ms of a 300 ms timeout. A clock still running from the first
        // request would end the second after about 100 ms, which the lower bound at the end would
        // catch.
        asio::steady_timer pause(engine.strand(), 200ms);
        co_await pause.async_wait(asio::use_awaitable);
        // Taken after the pause, so that `took` covers the second request alone.
        const auto sent = std::chrono::steady_clock::now();
        auto second = co_await (*client)->get(name);
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        out.seen.push_back(!second && second.error().message() == kTimedOut ? "timed out" : describe(second));
        co_return out;
    };
    // Started with a future instead of `on_strand`, because a request that never times out should
    // fail the test after 5 s and not hang it.
    auto done = asio::co_spawn(engine.strand(), second_request(), asio::use_future);
    if (done.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the second request never timed out";
        // The coroutine is still waiting here, and joining alone would wait for it. Stopping the
        // pool first drops the outstanding work.
        pool.stop();
        pool.join();
        return;
    }
    const Outcome outcome = done.get();
    EXPECT_EQ(outcome.seen, (std::vector<std::string>{"int 42", "timed out"}));
    // Only the lower bound is checked, since a busy machine may deliver the timeout late but never
    // early.
    EXPECT_GE(outcome.took, 300ms);
    pool.join();
}

TEST(SnmpClientReplies, DecodingTable) {
    struct Case {
        const char* what;
        // Builds the whole reply message from the request, because a reply needs the request's id
        // to be accepted.
        std::function<std::string(const snmp_test::ParsedRequest&)> reply;  // empty: no answer
        const char* expected;
    };
    using namespace snmp_test;
    // Makes a reply function for one value. It captures by value, since the function is kept in
    // the table and called long after `answer` has returned.
    auto answer = [](std::string value, int status = 0) {
        return [value, status](const ParsedRequest& r) { return response_message("public", r.request_id, r.name, value, status); };
    };
    // Numbers arrive as one kind whatever their wire type; 5000000000 does not fit 32 bits and
    // must come through whole. Text loses the blanks around it. The row with an error status also
    // carries a value of 1, which must not be used, and a valid value under another object's name
    // is an error as well.
    const Case cases[] = {
        {"integer", answer(ber_int(-7)), "int -7"},
        {"gauge", answer(ber_int(87, 0x42)), "int 87"},
        {"counter64", answer(ber_int(5000000000LL, 0x46)), "int 5000000000"},
        {"octet string", answer(tlv(0x04, "  rack-2 ")), "text rack-2"},
        {"ip address", answer(tlv(0x40, std::string("\x0a\x00\x00\x01", 4))), "other"},
        {"error status", answer(ber_int(1), 5), "error"},
        {"noSuchObject", answer(tlv(0x80, "")), "error"},
        {"noSuchInstance", answer(tlv(0x81, "")), "error"},
        {"endOfMibView", answer(tlv(0x82, "")), "error"},
        {"null value", answer(tlv(0x05, "")), "error"},
        {"another object named",
         [](const ParsedRequest& r) { return response_message("public", r.request_id, {1, 3, 6, 1, 2, 1, 1, 5, 0}, ber_int(1)); },
         "error"},
        {"garbage", [](const ParsedRequest&) { return std::string("\x30\x03\x02\x01", 4); }, "error"},
        {"no answer", nullptr, "error"},
    };
    // Tells the agent's callback which row is being run; it is set before the request goes out.
    std::atomic<std::size_t> current{0};
    ScriptedAgent agent([&](UdpSocket& self, const ParsedRequest& req, const sockaddr_in& from, int) {
        const auto& c = cases[current.load()];
        // Without a reply function nothing is sent, and the client fails after its single try of
        // 150 ms.
        if (c.reply) self.send_to(c.reply(req), from);
    });
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        current = i;
        auto got = on_strand(pool, engine, [&]() -> asio::awaitable<std::string> {
            // A client for each row, because one that has given its agent up would fail the
            // following rows without sending anything.
            auto client = Client::open(engine, options_for(agent.port(), 150ms, 0));
            if (!client) co_return "open failed";
            const Oid name{kSysObjectId};
            auto got = co_await (*client)->get(name);
            co_return describe(got);
        });
        EXPECT_EQ(got, cases[i].expected) << cases[i].what;
    }
    pool.join();
}

TEST(SnmpClientWalk, SubtreeEndAndFailures) {
    using namespace snmp_test;
    // The alarm table's column that names each alarm; the same column is walked directly and then
    // read through `read_alarms`.
    const std::vector<std::uint32_t> root{1, 3, 6, 1, 2, 1, 33, 1, 6, 2, 1, 2};
    // The name of row `i` in that column: the root with one more number at the end.
    auto under = [&](std::uint32_t i) {
        auto o = root;
        o.push_back(i);
        return o;
    };
    // An alarm is reported as an object id whose last number identifies it, so `alarm(8)` comes
    // out of `read_alarms` as 8.
    auto alarm = [](std::uint32_t n) { return ber_oid({1, 3, 6, 1, 2, 1, 33, 1, 6, 3, n}); };
    // Ways a subtree can end or go wrong. An agent that does not move forward has to be
    // recognised, or a walk that simply follows the names could go on for ever.
    enum class Mode { proper, repeats, goes_back, end_of_view, error_status };
    std::atomic<Mode> mode{Mode::proper};
    ScriptedAgent agent([&](UdpSocket& self, const ParsedRequest& req, const sockaddr_in& from, int) {
        auto reply = [&](const std::vector<std::uint32_t>& name, const std::string& v, int status = 0) {
            self.send_to(response_message("public", req.request_id, name, v, status), from);
        };
        // The agent keeps no position: it picks its reply from the name asked, so walking the
        // column a second time gives the same rows.
        const bool at_root = req.name == root;
        switch (mode.load()) {
            case Mode::proper:  // two rows, then the next column
                // Rows 1 and 4 leave a gap, which is normal in a table. The third reply names an
                // object outside the root; it ends the walk and is not counted, which leaves 2
                // rows.
                if (at_root) reply(under(1), alarm(8));
                else if (req.name == under(1)) reply(under(4), alarm(3));
                else reply({1, 3, 6, 1, 2, 1, 33, 1, 6, 2, 1, 3, 1}, ber_int(5, 0x43));
                break;
            case Mode::repeats:
                // The first reply is a valid row. The same name again does not come after the one
                // just asked for, so the walk fails.
                reply(under(1), alarm(8));
                break;
            case Mode::goes_back:
                // After row 5 comes row 2. Names have to increase, so this is an error even though
                // the name lies under the root.
                if (at_root) reply(under(5), alarm(8));
                else reply(under(2), alarm(2));
                break;
            case Mode::end_of_view:
                // The end of the agent's view is a regular end, so the row read before it is kept.
                if (at_root) reply(under(1), alarm(1));
                else reply(req.name, tlv(0x82, ""));
                break;
            case Mode::error_status:
                // An error status fails the walk instead of passing for an empty table.
                reply(req.name, tlv(0x05, ""), 5);
                break;
        }
    });
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor());
    struct Case {
        Mode mode;
        const char* walk;
        // Reporting an empty list after a failed walk would claim that the UPS has no alarm, hence
        // the optional.
        std::optional<std::vector<std::uint32_t>> alarms;  // none: unknown, not "no alarm"
    };
    // The alarms are listed in row order and not sorted: row 1 holds 8 and row 4 holds 3, which
    // gives {8, 3}.
    const Case cases[] = {
        {Mode::proper, "2 rows", std::vector<std::uint32_t>{8, 3}},
        {Mode::repeats, "error", std::nullopt},
        {Mode::goes_back, "error", std::nullopt},
        {Mode::end_of_view, "1 rows", std::vector<std::uint32_t>{1}},
        {Mode::error_status, "error", std::nullopt},
    };
    for (const auto& c : cases) {
        mode = c.mode;
        using Outcome = std::pair<std::string, std::optional<std::vector<std::uint32_t>>>;
        auto [walk, alarms] = on_strand(pool, engine, [&]() -> asio::awaitable<Outcome> {
            auto client = Client::open(engine, options_for(agent.port(), 300ms, 0));
            if (!client) co_return Outcome{"open failed", std::nullopt};
            const Oid root_oid{root};
            auto rows = co_await (*client)->walk(root_oid);
            std::string w = rows ? std::to_string(rows->size()) + " rows" : "error";
            std::optional<std::string> refused;
            // Reads the alarms with the same client and the same agent behaviour, so a failed walk
            // has to show as an absent list here.
            auto active = co_await read_alarms(**client, ups_mib_profile(), false, refused);
            co_return std::make_pair(w, active);
        });
        EXPECT_EQ(walk, c.walk) << static_cast<int>(c.mode);
        EXPECT_EQ(alarms, c.alarms) << static_cast<int>(c.mode);
    }
    pool.join();
}

TEST(SnmpClientSockets, MoreThan1023OpenClientsKeepWorking) {
    using namespace snmp_test;
    ScriptedAgent agent([](UdpSocket& self, const ParsedRequest& req, const sockaddr_in& from, int) {
        self.send_to(response_message("public", req.request_id, req.name, ber_int(7)), from);
    });
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor());
    auto got = on_strand(pool, engine, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::unique_ptr<Client>> clients;
        // `select` with its usual fd_set handles descriptors up to 1023 only. With 1100 clients
        // open at once, some sockets are bound to lie above that.
        for (int i = 0; i < 1100; ++i) {
            auto c = Client::open(engine, options_for(agent.port(), 1000ms, 1));
            if (!c) co_return std::vector<std::string>{"open " + std::to_string(i) + " failed: " + c.error().report()};
            // Keeping the clients in the vector keeps their sockets open; a client dropped in the
            // loop would free its socket for the next one.
            clients.push_back(std::move(*c));
        }
        const Oid name{kSysObjectId};
        // The newest client is asked first, as it is the likeliest to hold a high descriptor. The
        // oldest is asked next, to show that it still works with all the others open.
        auto last = co_await clients.back()->get(name);
        auto first = co_await clients.front()->get(name);
        co_return std::vector<std::string>{describe(last), describe(first)};
    });
    EXPECT_EQ(got, (std::vector<std::string>{"int 7", "int 7"}));
    pool.join();
}

// A v1/v2c client's session and socket are kept for the next client of the same target and the
// same options, and for no other: a second client to another target or with another community
// sends from a socket of its own. The next client of a target takes only its own answers, not the
// late answer to the request of the client before it.
TEST(SnmpClientSockets, ASessionOutlivesItsClientForTheSameTargetOnly) {
    using namespace snmp_test;
    struct Case {
        const char* name;
        bool second_to_other_agent;
        const char* second_community;
        // The agent holds back its answer to the first request, so that it arrives while the
        // second client is waiting for its own.
        bool first_answered_late;  // after the first client's request timed out
        bool same_socket;
        std::vector<std::string> expected;  // the two clients' gets
    };
    const Case cases[] = {
        {"same target", false, "public", false, true, {"int 1", "int 2"}},
        {"same target, the first answer late", false, "public", true, true, {"error", "int 2"}},
        {"another community", false, "private", false, false, {"int 1", "int 2"}},
        {"another target", true, "public", false, false, {"int 1", "int 2"}},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::vector<std::uint16_t> ports;  // the source port of each request, over both agents
        // Both agents run this one script, so the request count and the ports cover the two
        // together. That shared state is what the mutex is for.
        auto script = [&](UdpSocket& self, const ParsedRequest& req, const sockaddr_in& from, int) {
            // The number of this request, starting at 1, is also the value sent back. "int 2"
            // therefore proves that the second client got the answer to its own request.
            std::size_t n = 0;
            {
                std::lock_guard lock(mutex);
                ports.push_back(ntohs(from.sin_port));
                n = ports.size();
            }
            // The first client gives up at 500 ms and the second asks about 20 ms later, waiting
            // until roughly 1020 ms. The late answer leaves at 650 ms, in the middle of that wait,
            // and must be ignored although it arrives on the same socket. The lock is released
            // before the sleep.
            if (n == 1 && c.first_answered_late) std::this_thread::sleep_for(650ms);  // past the first's timeout
            self.send_to(response_message("public", req.request_id, req.name, ber_int(static_cast<std::int64_t>(n))),
                         from);
        };
        ScriptedAgent first_agent(script), second_agent(script);
        asio::thread_pool pool(2);
        Engine engine(pool.get_executor());
        auto got = on_strand(pool, engine, [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            const Oid name{kSysObjectId};
            {
                // The inner block destroys the first client before the second is opened. While it
                // lived, its session would still be in use and could not be handed on.
                auto first = Client::open(engine, options_for(first_agent.port(), 500ms, 0));
                if (!first) co_return std::vector<std::string>{"open failed: " + first.error().report()};
                out.push_back(describe(co_await (*first)->get(name)));
            }
            // The first client's waits end as cancelled, and then its session is handed back.
            asio::steady_timer settle(engine.strand(), 20ms);
            co_await settle.async_wait(asio::use_awaitable);
            // Timeout and retries equal the first client's, so a row differs only in the port or
            // the community that it changes.
            auto options = options_for(c.second_to_other_agent ? second_agent.port() : first_agent.port(), 500ms, 0);
            options.community = c.second_community;
            auto second = Client::open(engine, options);
            if (!second) co_return std::vector<std::string>{"open failed: " + second.error().report()};
            out.push_back(describe(co_await (*second)->get(name)));
            co_return out;
        });
        EXPECT_EQ(got, c.expected) << c.name;
        std::lock_guard lock(mutex);
        // No retries are allowed, so exactly two requests arrive. The ASSERT also protects the two
        // indexed reads below.
        ASSERT_EQ(ports.size(), 2u) << c.name;
        // The source port seen by the agents stands for the client's socket: equal ports mean that
        // the socket was reused.
        EXPECT_EQ(ports[0] == ports[1], c.same_socket) << c.name;
        pool.join();
    }
}

TEST(SnmpClientOpen, FailureIsLoggedAndIdentificationFallsBackToTheHost) {
    asio::thread_pool pool(1);
    config::SnmpConfig cfg;
    config::SnmpTarget t;
    // A client socket may not be connected to the broadcast address: opening the client fails.
    t.host = "255.255.255.255";
    t.port = 1161;
    cfg.targets = {t};
    // No reply can come here, so the short timeout and the lack of retries only keep the test
    // quick should the open succeed after all.
    auto src = SnmpSource::with_params(cfg, pool.get_executor(), 100ms, 0);
    // Placed before the first call, since only lines logged while it exists can be found in it.
    logging::Capture capture;
    auto devices = run(pool, src->devices());

    // The target is still declared when its agent cannot be asked, so one unreachable host does
    // not vanish from the device list.
    ASSERT_EQ(devices.size(), 1u);
    // With nothing read from the agent, the uid is made from the configured host and port.
    EXPECT_EQ(devices[0].device_uid, "snmp:host:255.255.255.255:1161");
    EXPECT_EQ(devices[0].identity_method, 6);
    EXPECT_EQ(devices[0].ip, "255.255.255.255");
    auto warnings = capture.find("SNMP client init failed");
    // Exactly one warning is expected, so the failure may not be logged a second time on the way
    // up.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logging::Level::warn);
    EXPECT_EQ(warnings[0].target, "ampvigil::snmp_source");
    EXPECT_EQ(warnings[0].get("addr"), "255.255.255.255:1161");
    // The error text has to say which step failed. On a mismatch the whole text is printed.
    EXPECT_NE(warnings[0].get("error").value_or("").find("connecting to agent"), std::string::npos)
        << warnings[0].get("error").value_or("");

    // A poll of that uid opens a client too, fails the same way and yields nothing.
    capture.clear();
    EXPECT_FALSE(run(pool, src->snapshot("snmp:host:255.255.255.255:1161")));
    EXPECT_EQ(capture.find("SNMP client init failed").size(), 1u);
    pool.join();
}

TEST(SnmpLibraryLog, GoesToTheAgentLoggerNotStandardError) {
    asio::thread_pool pool(1);
    // Nothing is asked of the engine. It only has to exist while the library logs, as the
    // library's lines are expected to go to the agent's logger by then.
    Engine engine(pool.get_executor());
    logging::Capture capture;
    // Standard error is captured around the two calls only, so that output from elsewhere in the
    // test cannot get into the comparison.
    testing::internal::CaptureStderr();
    snmp_log(LOG_WARNING, "library warning for the test\n");
    snmp_log(LOG_DEBUG, "library chatter\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    auto lines = capture.find("libsnmp message");
    // Both lines must arrive, the debug one too: the level is carried over and nothing is filtered
    // out on the way.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].target, "ampvigil::snmp_source");
    EXPECT_EQ(lines[0].level, logging::Level::warn);
    // The line break that ends a library message is removed.
    EXPECT_EQ(lines[0].get("text"), "library warning for the test");
    EXPECT_EQ(lines[1].level, logging::Level::debug);
    pool.join();
}

TEST(SnmpClientPacked, GetManyAnswersEachObjectAsItsOwnGetWould) {
    using namespace snmp_test;
    // Four objects asked for in one request. Replies are matched to them by position, and each row
    // of the table disturbs that match in a different way.
    const std::vector<std::vector<std::uint32_t>> names{
        kSysObjectId, {1, 3, 6, 1, 2, 1, 1, 5, 0}, {1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0}, {1, 3, 6, 1, 2, 1, 33, 1, 4, 1, 0}};
    struct Case {
        const char* what;
        std::function<std::string(const ParsedRequest&)> reply;  // empty: no answer
        // One entry for each object when the reply is usable, otherwise a single entry for the
        // whole request.
        std::vector<std::string> values;                         // or the refusal, or "error"
    };
    // Copies its arguments into the returned function, which is called after they are gone.
    const auto answer = [](VarBindList varbinds, int status = 0, int index = 0) {
        return [=](const ParsedRequest& r) { return response_message("public", r.request_id, varbinds, status, index); };
    };
    // In the first row the third value comes under the second object's name, so position 3 is an
    // error while positions 1 and 4 keep their values. Error indexes count from 1, so index 2
    // points at names[1], which ends in 5.0. Three values for four objects refuse the whole reply,
    // even though those three are good by themselves.
    const Case cases[] = {
        {"a value, an exception, another object named, a string",
         answer({{names[0], ber_int(7)}, {names[1], tlv(0x81, "")}, {names[1], ber_int(3)}, {names[3], tlv(0x04, " x ")}}),
         {"int 7", "error", "error", "text x"}},
        {"tooBig", answer({}, 1), {"refused: agent reported error status tooBig"}},
        {"genErr naming the second object",
         answer({{names[0], tlv(0x05, "")}, {names[1], tlv(0x05, "")}, {names[2], tlv(0x05, "")}, {names[3], tlv(0x05, "")}}, 5, 2),
         {"refused: agent reported error status genErr on object 2 (1.3.6.1.2.1.1.5.0)"}},
        {"fewer objects than asked", answer({{names[0], ber_int(7)}, {names[1], ber_int(3)}, {names[2], ber_int(1)}}),
         {"refused: reply carries 3 values for 4 objects"}},
        {"no answer", nullptr, {"error"}},
    };
    std::atomic<std::size_t> current{0};
    // The number of objects in the latest request, as the agent saw it.
    std::atomic<std::size_t> asked{0};
    ScriptedAgent agent([&](UdpSocket& self, const ParsedRequest& req, const sockaddr_in& from, int) {
        asked = req.names.size();
        const auto& c = cases[current.load()];
        if (c.reply) self.send_to(c.reply(req), from);
    });
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        current = i;
        auto got = on_strand(pool, engine, [&]() -> asio::awaitable<std::vector<std::string>> {
            // A new client for each row, so that nothing one row did to its client reaches the
            // next.
            auto client = Client::open(engine, options_for(agent.port(), 150ms, 0));
            if (!client) co_return std::vector<std::string>{"open failed"};
            std::vector<Oid> oids;
            for (const auto& n : names) oids.push_back(Oid{n});
            auto reply = co_await (*client)->get_many(std::move(oids));
            // No answer at all is a failed result; a refusal is a successful one with its reason
            // set, so the two are tested in turn.
            if (!reply) co_return std::vector<std::string>{"error"};
            if (reply->refused) co_return std::vector<std::string>{"refused: " + *reply->refused};
            std::vector<std::string> out;
            for (const auto& v : reply->values) out.push_back(describe(v));
            co_return out;
        });
        EXPECT_EQ(got, cases[i].values) << cases[i].what;
        // All four objects must have travelled in one request, also where the agent refused it.
        // Were a refused request split up inside `get_many`, a smaller count would show here.
        EXPECT_EQ(asked.load(), names.size()) << cases[i].what;
    }
    pool.join();
}

TEST(SnmpClientPacked, BulkWalkCollectsTheColumnOverSeveralRequests) {
    using namespace snmp_test;
    // Twenty alarm rows, then the next column and an object past the table.
    std::string records;
    // Each record holds a name, a type and a value, separated by bars. The name and the value of
    // row i both end in i, which lets the order check below compare the two against the row's
    // place.
    for (int i = 1; i <= 20; ++i)
        records += "1.3.6.1.2.1.33.1.6.2.1.2." + std::to_string(i) + "|6|1.3.6.1.2.1.33.1.6.3." + std::to_string(i) + "\n";
    // Ends the column: a walk has to stop at this name and leave it out of the rows.
    records += "1.3.6.1.2.1.33.1.6.2.1.3.1|67|10\n";
    const std::vector<std::uint32_t> root{1, 3, 6, 1, 2, 1, 33, 1, 6, 2, 1, 2};
    struct Case {
        const char* what;
        TableAgent::Faults faults;
        // The most rows asked for in one request. The agent logs it, so "getbulk 8" shows that the
        // number was passed on.
        std::uint32_t repetitions;
        std::string outcome;
        std::vector<std::string> requests;
    };
    // With 8 at a time, the requests bring 8, 8 and 4 rows, and the third also meets the next
    // column, so no fourth is needed. With 30, one reply holds all 20 rows and the end of the
    // column. A refusal ends the walk after one request, without another attempt.
    const Case cases[] = {
        {"three requests", {}, 8, "20 rows", {"getbulk 8", "getbulk 8", "getbulk 8"}},
        {"one request with room to spare", {}, 30, "20 rows", {"getbulk 30"}},
        {"refused", {0, false, true}, 8,
         "refused: agent reported error status genErr on object 1 (1.3.6.1.2.1.33.1.6.2.1.2)", {"getbulk 8"}},
    };
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor());
    for (const auto& c : cases) {
        // An agent for each row, so that its log starts empty and holds the requests of that row
        // only.
        TableAgent agent(records, c.faults);
        auto got = on_strand(pool, engine, [&]() -> asio::awaitable<std::string> {
            auto client = Client::open(engine, options_for(agent.port(), 1000ms, 0));
            if (!client) co_return "open failed";
            const Oid root_oid{root};
            auto walked = co_await (*client)->walk_bulk(root_oid, c.repetitions);
            if (!walked) co_return "error: " + walked.error().report();
            if (walked->refused) co_return "refused: " + *walked->refused;
            for (std::size_t i = 0; i < walked->rows.size(); ++i) {
                // A value of another type gives null here and is reported as a row out of order,
                // the same as a wrong number.
                const auto* alarm = std::get_if<ObjectId>(&walked->rows[i].second);
                // `i` counts from 0 and the table's rows from 1, hence i + 1. This catches rows
                // lost or repeated where two replies meet, for example between rows 8 and 9.
                if (!alarm || alarm->oid.arcs.back() != i + 1 || walked->rows[i].first.arcs.back() != i + 1)
                    co_return "row " + std::to_string(i) + " out of order";
            }
            co_return std::to_string(walked->rows.size()) + " rows";
        });
        EXPECT_EQ(got, c.outcome) << c.what;
        // The log shows how the rows were fetched, which the row count alone cannot: 20 rows could
        // also have come one by one.
        EXPECT_EQ(agent.log().take(), c.requests) << c.what;
    }
    pool.join();
}
