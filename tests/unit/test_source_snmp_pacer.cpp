// The window of SNMP requests in flight, driven by a simulated fleet on a simulated clock (fast
// agents, an agent that serves one request at a time so that answers queue, silent agents, a burst
// larger than the window, a two-UPS site), then in front of real clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "snmp_test_support.hpp"
#include "source/snmp/client.hpp"
#include "source/snmp/engine.hpp"
#include "source/snmp/pacer.hpp"
#include "source/snmp/snmp_source.hpp"
#include "util/async.hpp"

using namespace ampvigil;
using namespace ampvigil::source::snmp;
using namespace std::chrono_literals;
using Clock = Pacer::Clock;

namespace {

constexpr auto kTryTimeout = 2000ms;
// A tick waits this long for its polls.
constexpr auto kTickLimit = 15s;

enum class Peer { fast, queueing, silent };

// A fleet of clients, each sending its requests one after another through one window, as a
// poll does. Answering agents answer after their own delay (2 ms unless told), each over a path
// of its own unless told. Queueing agents share one server that takes `service` per request, in
// arrival order, as a simulator process does, and sit behind one address. Silent agents never
// answer, or stop after a number of answers: a request's try and its one resend expire, and the
// client then gives the agent up for the rest of its poll, as the real client does.
class Fleet {
public:
    Fleet(std::size_t ceiling, Clock::duration service) : pacer_(ceiling), service_(service) {}

    struct Client : Pacer::Waiter, std::enable_shared_from_this<Client> {
        Fleet* fleet = nullptr;
        Peer peer = Peer::fast;
        Clock::duration delay = 2ms;
        int answers_left = -1;  // silent after this many answers; -1: never
        Pacer::Path* path = nullptr;
        std::uint64_t ticket = 0;
        int left = 0;
        Clock::time_point sent{};
        Clock::time_point done{};
        bool answered_before = false;
        bool aside = false;
        bool gave_up = false;
        void granted() override { fleet->sent(*this, true); }
    };

    struct Options {
        Clock::duration delay = 2ms;
        int answers_before_silence = -1;  // a `fast` agent that falls silent after this many answers
        std::string path{};               // empty: a path of its own (queueing agents: the server's)
    };

    void add(Peer peer, int requests) { add(peer, requests, Options{}); }
    void add(Peer peer, int requests, const Options& options) {
        auto c = std::make_shared<Client>();
        c->fleet = this;
        c->peer = peer;
        c->delay = options.delay;
        c->answers_left = options.answers_before_silence;
        std::string path = options.path;
        if (path.empty()) path = peer == Peer::queueing ? "server" : "agent-" + std::to_string(clients_.size());
        c->path = &pacer_.path(path);
        c->ticket = pacer_.next_ticket();
        c->left = requests;
        clients_.push_back(c);
    }

    // Starts every client at once and runs until every request has ended.
    void run() {
        for (auto& c : clients_) at(now_, [this, c] { next(*c); });
        while (!events_.empty()) {
            auto e = events_.top();
            events_.pop();
            now_ = e.when;
            e.what();
        }
    }

    Pacer& pacer() { return pacer_; }
    Clock::duration last_answer() const { return last_answer_ - kStart; }
    // Polls of agents that kept answering which ended after the tick's limit, and the last end.
    std::size_t late_polls() const {
        return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) {
            return !c->gave_up && c->done - kStart > kTickLimit;
        }));
    }
    std::size_t given_up() const {
        return static_cast<std::size_t>(
            std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->gave_up; }));
    }
    std::size_t most_in_flight = 0;
    std::size_t most_waiting = 0;
    bool over_window = false;           // a request was sent while the window was full
    std::vector<std::uint64_t> queued_grants;  // tickets of waiting requests, in the order served
    std::size_t answers = 0, late_answers = 0, expiries = 0;
    std::size_t smallest_window = SIZE_MAX;

private:
    static constexpr Clock::time_point kStart = Clock::time_point{} + 1h;

    struct Event {
        Clock::time_point when;
        std::uint64_t seq;
        std::function<void()> what;
        bool operator>(const Event& o) const { return when != o.when ? when > o.when : seq > o.seq; }
    };
    void at(Clock::time_point when, std::function<void()> what) { events_.push(Event{when, ++seq_, std::move(what)}); }

    void next(Client& c) {
        if (c.left == 0) {
            c.done = now_;
            return;
        }
        --c.left;
        if (pacer_.try_acquire(c.ticket)) return sent(c, false);
        pacer_.wait(c.ticket, c.weak_from_this());
        most_waiting = std::max(most_waiting, pacer_.waiting());
    }

    void sent(Client& c, bool waited) {
        if (waited) queued_grants.push_back(c.ticket);
        most_in_flight = std::max(most_in_flight, pacer_.in_flight());
        if (pacer_.in_flight() > pacer_.window()) over_window = true;
        c.sent = now_;
        auto self = c.shared_from_this();
        const bool silent = c.peer == Peer::silent || c.answers_left == 0;
        if (silent) {
            at(now_ + kTryTimeout, [this, self] { expire(*self, false); });
            at(now_ + 2 * kTryTimeout, [this, self] { expire(*self, true); });
        } else if (c.peer == Peer::queueing) {
            server_free_ = std::max(server_free_, now_) + service_;
            at(server_free_, [this, self] { answer(*self); });
        } else {
            at(now_ + c.delay, [this, self] { answer(*self); });
        }
    }

    void answer(Client& c) {
        ++answers;
        if (c.answers_left > 0) --c.answers_left;
        last_answer_ = now_;
        if (now_ - c.sent >= kTryTimeout / 2) ++late_answers;
        c.answered_before = true;
        pacer_.answered(*c.path, c.sent, now_, kTryTimeout, false);
        end(c);
    }

    // The first expiry of a try that does not look like congestion sets the request aside; the
    // last one gives the agent up for the rest of the poll.
    void expire(Client& c, bool last) {
        ++expiries;
        if (!last) {
            c.aside = !pacer_.expired(*c.path, c.sent, now_, kTryTimeout, c.answered_before);
            if (c.aside) pacer_.set_aside();
            return;
        }
        c.gave_up = true;
        c.left = 0;
        if (!c.aside) return end(c);
        pacer_.end_aside();
        next(c);
    }

    void end(Client& c) {
        pacer_.release();
        smallest_window = std::min(smallest_window, pacer_.window());
        next(c);
    }

    Pacer pacer_;
    Clock::duration service_;
    Clock::time_point server_free_{};
    Clock::time_point now_ = kStart;
    Clock::time_point last_answer_ = kStart;
    std::uint64_t seq_ = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace

TEST(SnmpWindow, AdaptsToFastSlowAndSilentAgents) {
    struct Case {
        const char* name;
        std::size_t ceiling;
        Clock::duration service;  // of the queueing agents' server; zero: fast agents
        int agents, silent;       // silent agents are spread evenly among the others
        int requests;             // per agent
        std::size_t window_at_least, window_at_most;  // at the end
    };
    const Case cases[] = {
        // Quick answers: the window opens up to the ceiling and stays there.
        {"fast agents", 64, 0ms, 300, 0, 5, 64, 64},
        // One server at 2 ms a request: answers queue, the window settles well below the
        // ceiling and no answer comes near the timeout.
        {"queueing agents", 256, 2ms, 1000, 0, 3, Pacer::kFloor, 150},
        // Silent agents among quick ones do not close the window: the quick answers show no queue.
        {"silent agents among fast", 64, 0ms, 300, 30, 3, 64, 64},
        // Silent agents among queueing ones neither close the window below its floor nor keep
        // the answering agents waiting: their resends run outside the window.
        {"silent agents among queueing", 256, 2ms, 1000, 100, 3, Pacer::kFloor, 150},
    };
    for (const auto& c : cases) {
        Fleet fleet(c.ceiling, c.service);
        const Peer others = c.service > 0ms ? Peer::queueing : Peer::fast;
        for (int i = 0; i < c.agents; ++i)
            fleet.add(c.silent && i % (c.agents / c.silent) == 0 ? Peer::silent : others, c.requests);
        fleet.run();
        const int answering = c.agents - c.silent;
        EXPECT_EQ(fleet.answers, static_cast<std::size_t>(answering * c.requests)) << c.name;
        // A silent agent's poll ends at its first request that found no answer.
        EXPECT_EQ(fleet.expiries, static_cast<std::size_t>(2 * c.silent)) << c.name;
        EXPECT_EQ(fleet.given_up(), static_cast<std::size_t>(c.silent)) << c.name;
        EXPECT_FALSE(fleet.over_window) << c.name;
        EXPECT_LE(fleet.most_in_flight, c.ceiling) << c.name;
        EXPECT_EQ(fleet.pacer().in_flight(), 0u) << c.name;
        EXPECT_GE(fleet.pacer().window(), c.window_at_least) << c.name;
        EXPECT_LE(fleet.pacer().window(), c.window_at_most) << c.name;
        EXPECT_GE(fleet.smallest_window, std::min(Pacer::kFloor, c.ceiling)) << c.name;
        EXPECT_EQ(fleet.late_answers, 0u) << c.name;
        if (c.service > 0ms) {
            // The server is kept busy: the last answer comes little later than its work takes,
            // plus, with silent agents, the tries that held a slot before they expired.
            const auto work = c.service * answering * c.requests;
            const auto held = c.silent ? kTryTimeout * c.silent * c.requests / Pacer::kFloor : Clock::duration{};
            EXPECT_LT(fleet.last_answer(), work * 5 / 4 + held) << c.name;
        }
    }
}

// More requests at once than the window holds: the first fill it, the others wait and are
// served in ticket order; a two-UPS site never waits.
TEST(SnmpWindow, BurstsQueueInTicketOrderAndSmallSitesNeverWait) {
    struct Case {
        const char* name;
        std::size_t ceiling;
        int agents, requests;
        std::size_t most_in_flight;  // expected
        bool waits;
    };
    const Case cases[] = {
        {"burst of 100 single requests, ceiling 16", 16, 100, 1, 16, true},
        {"burst of 40 polls of 14 requests, ceiling 4", 4, 40, 14, 4, true},
        {"two UPSes polled one object at a time", Pacer::kDefaultCeiling, 2, 14, 2, false},
        {"two UPSes with a ceiling of 1", 1, 2, 14, 1, true},
    };
    for (const auto& c : cases) {
        Fleet fleet(c.ceiling, 0ms);
        for (int i = 0; i < c.agents; ++i) fleet.add(Peer::fast, c.requests);
        fleet.run();
        EXPECT_EQ(fleet.answers, static_cast<std::size_t>(c.agents * c.requests)) << c.name;
        EXPECT_EQ(fleet.most_in_flight, c.most_in_flight) << c.name;
        EXPECT_FALSE(fleet.over_window) << c.name;
        EXPECT_EQ(!fleet.queued_grants.empty(), c.waits) << c.name;
        // Waiting requests are served lowest ticket first (each agent sends one at a time, so a
        // ticket may come back later for its agent's next request, never ahead of an earlier one
        // still waiting).
        if (c.requests == 1)
            EXPECT_TRUE(std::is_sorted(fleet.queued_grants.begin(), fleet.queued_grants.end())) << c.name;
        EXPECT_EQ(fleet.pacer().in_flight(), 0u) << c.name;
        EXPECT_EQ(fleet.pacer().waiting(), 0u) << c.name;
    }
}

// A try that times out halves the window when it looks like a queue: the agent's own answers were
// queueing, or most of the fleet's are. An agent that answered quickly and then fell silent is a
// silent UPS, not a queue. Once per round trip: answers in flight at the cut do not cut again.
TEST(SnmpWindow, TimeoutsCutOncePerRoundTripWhenThePathQueues) {
    enum class Signal { expired_silent, expired_answered_before, answered_after_resend, answered, fleet_queues };
    struct Step {
        const char* what;
        Signal signal;
        const char* path;
        Clock::duration sent, now;  // from t0
        std::size_t window;         // after the step
    };
    const Step steps[] = {
        {"a silent agent's try, while the others answer quickly", Signal::expired_silent, "quick", 300ms, 2300ms, 64},
        {"an agent that answered quickly falls silent: no cut", Signal::expired_answered_before, "quick", 310ms,
         2310ms, 64},
        {"an agent whose answers queued stops answering: halved", Signal::expired_answered_before, "queued", 320ms,
         2320ms, 32},
        {"a request sent before that cut: no second cut", Signal::expired_answered_before, "queued", 330ms, 2330ms, 32},
        {"a request sent after it: cut again", Signal::expired_answered_before, "queued", 2325ms, 4325ms, 16},
        {"a late answer after a resend tells nothing", Signal::answered_after_resend, "quick", 4330ms, 6200ms, 16},
        {"a late first answer: cut by a quarter", Signal::answered, "quick", 4330ms, 6200ms, 12},
        {"most answers of the fleet now queue: held", Signal::fleet_queues, "queued", 6300ms, 6490ms, 12},
        {"then even a silent agent's try is taken for congestion", Signal::expired_silent, "new", 6500ms, 8500ms,
         Pacer::kFloor},
    };
    Pacer pacer(64);
    const auto t0 = Clock::time_point{} + 1h;
    auto& quick = pacer.path("quick");
    auto& queued = pacer.path("queued");
    for (int i = 0; i < 200; ++i) pacer.answered(quick, t0, t0 + 2ms, kTryTimeout, false);
    ASSERT_EQ(pacer.window(), 64u);
    // The queued path answered once at once, then 190 ms late: queueing, short of a cut.
    pacer.answered(queued, t0, t0 + 2ms, kTryTimeout, false);
    for (int i = 0; i < 8; ++i) pacer.answered(queued, t0 + 10ms, t0 + 200ms, kTryTimeout, false);
    for (int i = 0; i < 20; ++i) pacer.answered(quick, t0 + 10ms, t0 + 12ms, kTryTimeout, false);
    ASSERT_EQ(pacer.window(), 64u);
    for (const auto& step : steps) {
        auto& path = pacer.path(step.path);
        const auto sent = t0 + step.sent, now = t0 + step.now;
        switch (step.signal) {
            case Signal::expired_silent: pacer.expired(path, sent, now, kTryTimeout, false); break;
            case Signal::expired_answered_before: pacer.expired(path, sent, now, kTryTimeout, true); break;
            case Signal::answered_after_resend: pacer.answered(path, sent, now, kTryTimeout, true); break;
            case Signal::answered: pacer.answered(path, sent, now, kTryTimeout, false); break;
            case Signal::fleet_queues:
                for (int i = 0; i < 10; ++i) pacer.answered(path, sent, now, kTryTimeout, false);
                break;
        }
        EXPECT_EQ(pacer.window(), step.window) << step.what;
    }
}

// Fleets as sites lay them out, each UPS polled one object at a time (12 requests): near and far
// UPSes side by side keep the window open and every poll within the tick, while a real queue (one
// server at 2 ms a request) still closes it; a UPS that answers and then hangs costs only its own
// poll.
TEST(SnmpWindow, MixedFleetsJudgeQueueingPerPath) {
    struct Group {
        Peer peer;
        int count;
        Fleet::Options options;
    };
    struct Case {
        const char* name;
        Clock::duration service;  // of the queueing agents' server
        std::vector<Group> groups;
        std::size_t window_at_least, window_at_most;  // at the end
        Clock::duration pass_under;                  // the last answer
    };
    const Fleet::Options lan{2ms}, remote{250ms}, branch{100ms};
    const Fleet::Options hangs{100ms, 1};  // answers its first request, then nothing
    const Case cases[] = {
        {"one LAN UPS and 50 at 250 ms", 0ms, {{Peer::fast, 1, lan}, {Peer::fast, 50, remote}}, 51, 256, 6s},
        {"100 LAN UPSes and 100 at 250 ms", 0ms, {{Peer::fast, 100, lan}, {Peer::fast, 100, remote}}, 200, 256, 6s},
        {"50 at 250 ms alone", 0ms, {{Peer::fast, 50, remote}}, 50, 256, 6s},
        {"a LAN UPS beside 300 behind a 2-ms-per-request server", 2ms,
         {{Peer::fast, 1, lan}, {Peer::queueing, 300, {}}}, Pacer::kFloor, 150, 12s},
        {"300 at 100 ms with 8 that answer once and hang among them", 0ms,
         {{Peer::fast, 100, branch}, {Peer::fast, 4, hangs}, {Peer::fast, 100, branch}, {Peer::fast, 4, hangs},
          {Peer::fast, 100, branch}},
         128, 256, 8s},
        {"the 8 that hang first, then 292 at 100 ms", 0ms, {{Peer::fast, 8, hangs}, {Peer::fast, 292, branch}}, 128,
         256, 8s},
    };
    for (const auto& c : cases) {
        Fleet fleet(256, c.service);
        int agents = 0, hanging = 0;
        for (const auto& g : c.groups) {
            for (int i = 0; i < g.count; ++i) fleet.add(g.peer, 12, g.options);
            agents += g.count;
            if (g.options.answers_before_silence >= 0) hanging += g.count;
        }
        fleet.run();
        EXPECT_EQ(fleet.late_polls(), 0u) << c.name;
        EXPECT_EQ(fleet.late_answers, 0u) << c.name;
        EXPECT_EQ(fleet.given_up(), static_cast<std::size_t>(hanging)) << c.name;
        // Each hanging UPS: one answer, then one request given up after its try and its resend.
        EXPECT_EQ(fleet.answers, static_cast<std::size_t>((agents - hanging) * 12 + hanging)) << c.name;
        EXPECT_EQ(fleet.expiries, static_cast<std::size_t>(2 * hanging)) << c.name;
        EXPECT_GE(fleet.pacer().window(), c.window_at_least) << c.name;
        EXPECT_LE(fleet.pacer().window(), c.window_at_most) << c.name;
        EXPECT_LT(fleet.last_answer(), c.pass_under) << c.name;
        EXPECT_FALSE(fleet.over_window) << c.name;
        EXPECT_EQ(fleet.pacer().in_flight(), 0u) << c.name;
    }
}

// Slow start runs up to a ceiling set above the default one.
TEST(SnmpWindow, SlowStartRunsUpToAHigherCeiling) {
    Pacer pacer;
    pacer.set_ceiling(1000);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 1000; ++i) pacer.answered(t0, t0 + 2ms, kTryTimeout, false);
    EXPECT_EQ(pacer.window(), 1000u);
}

// The configured ceiling bounds the window at once, and a ceiling below the floor is the floor.
TEST(SnmpWindow, CeilingBoundsTheWindow) {
    struct Case {
        std::size_t ceiling, window;
    };
    for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{5, 5}, Case{16, 16}, Case{1000, Pacer::kInitialWindow}}) {
        Pacer pacer(Pacer::kDefaultCeiling);
        pacer.set_ceiling(c.ceiling);
        EXPECT_EQ(pacer.window(), c.window) << c.ceiling;
        std::size_t taken = 0;
        while (pacer.try_acquire(1)) ++taken;
        EXPECT_EQ(taken, c.window) << c.ceiling;
    }
}

// Turns of polls and identifications: no more under way than the window has slots, served in the
// order asked, and more of them as the window grows.
TEST(SnmpWindow, TurnsFollowTheWindow) {
    struct Recorder : Pacer::Waiter {
        Recorder(std::vector<int>& log, int id) : log(log), id(id) {}
        void granted() override { log.push_back(id); }
        std::vector<int>& log;
        int id;
    };
    struct Case {
        const char* name;
        std::size_t ceiling;
        int quick_answers;  // after the queue forms
        int ended;          // turns ended after that
        std::vector<int> granted;
    };
    const Case cases[] = {
        {"full window: ended turns admit the waiters in order", 64, 0, 2, {0, 1}},
        {"a growing window admits waiters without any turn ending", 64, 3, 0, {0, 1, 2}},
        {"at the ceiling nothing grows", 16, 3, 1, {0}},
    };
    const auto t0 = Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        Pacer pacer(c.ceiling);
        std::size_t taken = 0;
        while (pacer.try_turn()) ++taken;
        EXPECT_EQ(taken, std::min<std::size_t>(Pacer::kInitialWindow, c.ceiling)) << c.name;
        std::vector<int> granted;
        for (int i = 0; i < 4; ++i) pacer.wait_turn(std::make_unique<Recorder>(granted, i));
        for (int i = 0; i < c.quick_answers; ++i) pacer.answered(t0, t0 + 2ms, kTryTimeout, false);
        for (int i = 0; i < c.ended; ++i) pacer.end_turn();
        EXPECT_EQ(granted, c.granted) << c.name;
        EXPECT_EQ(pacer.turns(), pacer.window()) << c.name;
    }
}

// ---- the window in front of real clients ------------------------------------------------------

namespace {

// An agent that answers every GET with 42 after `delay`, and notes the most requests it held
// unanswered at once.
class DelayingAgent {
public:
    explicit DelayingAgent(std::chrono::milliseconds delay) : delay_(delay) {
        socket_.set_receive_timeout(2ms);
        thread_ = std::thread([this] { serve(); });
    }
    ~DelayingAgent() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.port(); }
    std::size_t most_outstanding() const { return most_outstanding_; }

private:
    struct Pending {
        Clock::time_point due;
        std::string reply;
        sockaddr_in to;
    };
    void serve() {
        std::vector<Pending> pending;
        while (!stop_) {
            if (auto datagram = socket_.receive()) {
                if (auto req = snmp_test::parse_request(datagram->first)) {
                    pending.push_back(Pending{Clock::now() + delay_,
                                              snmp_test::response_message("public", req->request_id, req->name,
                                                                          snmp_test::ber_int(42)),
                                              datagram->second});
                    most_outstanding_ = std::max<std::size_t>(most_outstanding_, pending.size());
                }
            }
            const auto now = Clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                socket_.send_to(it->reply, it->to);
                it = pending.erase(it);
            }
        }
    }
    snmp_test::UdpSocket socket_;
    std::chrono::milliseconds delay_;
    std::atomic<std::size_t> most_outstanding_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// Twelve clients of one engine with a ceiling of 3, against an agent that takes 150 ms per
// answer and a timeout of 300 ms without retry: never more than 3 requests reach the agent at
// once, and the requests that wait a second for their slot do not time out.
TEST(SnmpWindow, ClientsWaitForASlotWithoutTimingOut) {
    DelayingAgent agent(150ms);
    asio::thread_pool pool(2);
    Engine engine(pool.get_executor(), 3);
    const auto target = SocketAddress::resolve("127.0.0.1", agent.port()).value();
    auto answers = snmp_test::run(
        pool, asio::co_spawn(
                  engine.strand(),
                  [&]() -> asio::awaitable<std::vector<int>> {
                      auto poll = [&]() -> asio::awaitable<int> {
                          auto client = Client::open(engine, ClientOptions{target, "public",
                                                                           target.unspecified_of_family(), 300ms, 0});
                          if (!client) co_return -1;
                          int answered = 0;
                          const Oid name{{1, 3, 6, 1, 2, 1, 1, 2, 0}};
                          for (int i = 0; i < 2; ++i)
                              if (auto value = co_await (*client)->get(name); value && value_as_int(*value) == 42)
                                  ++answered;
                          co_return answered;
                      };
                      std::vector<asio::awaitable<int>> polls;
                      for (int i = 0; i < 12; ++i) polls.push_back(poll());
                      co_return co_await ampvigil::util::when_all(std::move(polls), engine.strand());
                  },
                  asio::use_awaitable));
    EXPECT_EQ(answers, std::vector<int>(12, 2));
    EXPECT_EQ(agent.most_outstanding(), 3u);
    EXPECT_EQ(engine.pacer()->in_flight(), 0u);
    pool.join();
}

// A two-UPS site sends exactly the requests it sent before the window existed, in the same
// order, whatever the ceiling: the window never holds a request back when it has room, and with
// a ceiling of 1 the two polls take turns without losing or adding a request.
TEST(SnmpWindow, TwoUpsSiteSendsTheSameRequests) {
    snmp_test::SnmpSim sim;
    // Two profiles: their distinct sysNames keep the two devices apart.
    const char* profiles[] = {"ups-online", "ups-alarms"};
    for (const char* name : profiles) sim.add_fixture(name);
    sim.start("ups-online");
    std::vector<std::unique_ptr<snmp_test::CountingRelay>> relays;
    config::SnmpConfig cfg;
    for (const char* name : profiles) {
        relays.push_back(std::make_unique<snmp_test::CountingRelay>(sim.port()));
        config::SnmpTarget t;
        t.host = "127.0.0.1";
        t.port = relays.back()->port();
        t.community = name;
        cfg.targets.push_back(t);
    }
    // The objects of one poll as this agent has always asked for them: the probe, the two
    // status objects, the alarm column (one GETNEXT per row and one past it), the nine
    // measurements; packed, one GET of all twelve and one GETBULK of the column.
    std::vector<std::string> per_object(3, "get 1");
    const std::vector<std::string> packed{"get 12", "getbulk 8"};
    asio::thread_pool pool(2);
    for (const auto mode : {config::SnmpPollMode::per_object, config::SnmpPollMode::packed}) {
        std::vector<std::string> seen[2];  // per relay, with the default ceiling then a ceiling of 1
        for (const std::uint32_t ceiling : {config::kDefaultSnmpMaxInFlight, 1u}) {
            SCOPED_TRACE(std::string(mode == config::SnmpPollMode::packed ? "packed" : "per_object") + ", ceiling " +
                         std::to_string(ceiling));
            cfg.poll = mode;
            cfg.max_in_flight = ceiling;
            auto src = source::snmp::SnmpSource::with_params(cfg, pool.get_executor(), 1500ms, 1);
            auto devices = snmp_test::run(pool, src->devices());
            ASSERT_EQ(devices.size(), 2u);
            for (auto& relay : relays) relay->log().take();
            auto polls = snmp_test::run(pool, [&]() -> asio::awaitable<std::vector<std::optional<source::Snapshot>>> {
                std::vector<asio::awaitable<std::optional<source::Snapshot>>> ops;
                for (const auto& d : devices) ops.push_back(src->snapshot(d.device_uid));
                co_return co_await ampvigil::util::when_all(std::move(ops));
            }());
            for (std::size_t i = 0; i < 2; ++i) {
                ASSERT_TRUE(polls[i].has_value());
                const auto requests = relays[i]->log().take();
                if (mode == config::SnmpPollMode::packed) {
                    EXPECT_EQ(requests, packed);
                } else {
                    // The head and tail are fixed; the alarm walk in between has one GETNEXT per row.
                    ASSERT_GE(requests.size(), 13u);
                    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 3), per_object);
                    EXPECT_EQ(std::count(requests.begin(), requests.end(), "get 1"), 12);
                    EXPECT_EQ(std::vector<std::string>(requests.end() - 9, requests.end()),
                              std::vector<std::string>(9, "get 1"));
                }
                if (seen[i].empty())
                    seen[i] = requests;
                else
                    EXPECT_EQ(requests, seen[i]) << "the ceiling changed the requests";
            }
            src.reset();
        }
    }
    pool.join();
}
