// The shipper's steps against real rooms: the in-memory outbox, the mock source and the cloud
// emulator over TLS; a scripted source only where a case needs one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "buffer/sqlite.hpp"
#include "cloud_emulator_support.hpp"
#include "coro_support.hpp"
#include "logging/logging.hpp"
#include "outbox_fixture.hpp"
#include "test_support.hpp"
#include "shipper/shipper.hpp"
#include "source/mock.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

using namespace ampvigil;
using namespace std::chrono_literals;
using ampvigil::testing::CloudEmulator;
using shipper::Shipper;

namespace {

using ampvigil::testing::run;
void run_void(std::function<asio::awaitable<void>()> make) {
    run<int>([&]() -> asio::awaitable<int> {
        co_await make();
        co_return 0;
    });
}

// In a script, a poll that answers but could not read the status.
constexpr std::uint32_t kStatusUnread = 0xFFFFFFFFu;

// A source whose devices answer from a script: a queue of flag values per device, an optional
// delay, and a count of polls.
class ScriptedSource : public source::Source {
public:
    struct Device {
        std::deque<std::optional<std::uint32_t>> flags;  // nullopt: no snapshot
        std::chrono::milliseconds delay{0};
    };
    std::map<std::string, Device> devices_by_uid;
    std::vector<std::string> order;
    std::shared_ptr<std::atomic<int>> polls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
    // Polls under way now and at most; `concurrency` is what the source says it serves at once.
    std::shared_ptr<std::atomic<int>> under_way = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> most_under_way = std::make_shared<std::atomic<int>>(0);
    std::size_t concurrency = std::numeric_limits<std::size_t>::max();

    std::size_t poll_concurrency() const override { return concurrency; }

    void add(const std::string& uid, std::vector<std::optional<std::uint32_t>> flags, std::chrono::milliseconds delay = 0ms) {
        order.push_back(uid);
        devices_by_uid[uid] = Device{{flags.begin(), flags.end()}, delay};
    }

    asio::awaitable<std::vector<model::DeviceDecl>> devices() override {
        std::vector<model::DeviceDecl> out;
        for (const auto& uid : order) out.push_back({uid, 1, 1});
        co_return out;
    }

    asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string uid) override {
        ++*polls;
        auto finished_count = finished;
        auto now_under_way = under_way, most = most_under_way;
        *most = std::max(most->load(), ++*now_under_way);
        auto& dev = devices_by_uid.at(uid);
        std::optional<std::uint32_t> flags;
        if (!dev.flags.empty()) {
            flags = dev.flags.front();
            if (dev.flags.size() > 1) dev.flags.pop_front();
        }
        if (dev.delay > 0ms) {
            asio::steady_timer t(co_await asio::this_coro::executor, dev.delay);
            co_await t.async_wait(asio::use_awaitable);
        }
        ++*finished_count;
        --*now_under_way;
        if (!flags) co_return std::nullopt;
        source::Snapshot s;
        if (*flags == kStatusUnread)
            s.status_known = false;
        else
            s.status_flags = *flags;
        s.load_pct = 10.0;
        co_return s;
    }
};

class ShipperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto missing = ampvigil::testing::cloud_emulator_missing()) return;
        emulator_ = new CloudEmulator({"--agent", "agent-1:client-1:secret-1", "--heartbeat-interval-s", "7"});
        ::setenv("SSL_CERT_FILE", emulator_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete emulator_;
        emulator_ = nullptr;
    }
    void SetUp() override {
        AMPVIGIL_REQUIRE_CLOUD_EMULATOR();
        emulator_->clear_faults();
        emulator_->control("DELETE", "requests");
        // A test that changed the cloud's configuration and then failed must not leak it.
        emulator_->control("POST", "config", {{"config_version", 1}, {"heartbeat_interval_s", 7}, {"devices", json::Value::array()}});
    }

    std::unique_ptr<Shipper> make(std::unique_ptr<source::Source> src = std::make_unique<source::MockSource>(),
                                  std::uint64_t max_events = 10000, const std::filesystem::path& buffer_file = {}) {
        auto buffer = buffer_file.empty() ? buffer::SqliteBuffer::open_in_memory(max_events, 5000)
                                          : buffer::SqliteBuffer::open(buffer_file, max_events, 5000);
        EXPECT_TRUE(buffer.ok());
        auto client = std::make_unique<client::CloudClient>(emulator_->url());
        client->set_credentials({"client-1", "secret-1"});
        shipper::Config cfg;
        cfg.cloud_url = emulator_->url();
        cfg.version = "0.1.0";
        return std::make_unique<Shipper>(cfg, identity::Identity{"agent-1", "client-1", "secret-1"}, std::move(client),
                                         std::move(src), std::move(*buffer), nullptr);
    }

    static std::vector<buffer::BufferedItem> queued(Shipper& s) {
        auto items = s.buffer->peek_batch(100000);
        EXPECT_TRUE(items.ok());
        return items.ok() ? *items : std::vector<buffer::BufferedItem>{};
    }

    // Queues `count` on-battery events of one device, one by one; their keys in queue order.
    static std::vector<std::string> queue_events(Shipper& s, int count, const std::string& device = "mock-online") {
        std::vector<std::string> keys;
        for (int i = 0; i < count; ++i) {
            model::IngestItem item;
            item.kind = model::kKindEvent;
            item.idempotency_key = util::new_ulid();
            item.device_uid = device;
            item.ts_device = "2026-03-01T10:15:42Z";
            item.type = model::kEventOnBattery;
            item.severity = model::kSeverityWarning;
            item.payload = json::Value{{"from", 1}, {"to", 34}};
            keys.push_back(item.idempotency_key);
            s.enqueue_item(std::move(item));
        }
        return keys;
    }

    // The item keys of each ingest request the cloud saw (failed ones included), in order.
    static std::vector<std::vector<std::string>> ingest_keys() {
        std::vector<std::vector<std::string>> batches;
        for (const auto& r : emulator_->requests()) {
            if (r["path"] != "/v1/ingest") continue;
            auto body = json::parse_value(r["body"].get<std::string>());
            EXPECT_TRUE(body.ok());
            if (!body.ok()) continue;
            batches.emplace_back();
            for (const auto& item : (*body)["items"]) batches.back().push_back(item["idempotency_key"].get<std::string>());
        }
        return batches;
    }
    static std::vector<std::size_t> sizes_of(const std::vector<std::vector<std::string>>& batches) {
        std::vector<std::size_t> sizes;
        for (const auto& b : batches) sizes.push_back(b.size());
        return sizes;
    }
    static std::vector<std::string> joined(const std::vector<std::vector<std::string>>& batches) {
        std::vector<std::string> all;
        for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
        return all;
    }

    static std::vector<std::string> keys_of_queue(Shipper& s) {
        std::vector<std::string> keys;
        for (const auto& item : queued(s)) keys.push_back(item.idempotency_key);
        return keys;
    }

    static Status tick(Shipper& s) {
        return run<Status>([&] { return s.tick(); });
    }
    static Status heartbeat(Shipper& s) {
        return run<Status>([&] { return s.heartbeat(util::now_rfc3339()); });
    }
    static void collect(Shipper& s) {
        run_void([&] { return s.collect(std::nullopt); });
    }
    static void drain(Shipper& s) {
        run_void([&] { return s.drain(); });
    }
    static Status sync(Shipper& s) {
        return run<Status>([&] { return s.sync_devices(); });
    }
    // Runs the loop until `done` holds (checked from a second task on the same runtime) or the
    // loop ends by itself.
    static Status run_until(Shipper& s, std::function<bool()> done) {
        util::CancellationToken cancel;
        return run<Status>([&]() -> asio::awaitable<Status> {
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    while (!done() && !cancel.is_cancelled()) {
                        t.expires_after(2ms);
                        co_await t.async_wait(asio::use_awaitable);
                    }
                    cancel.cancel();
                },
                asio::detached);
            auto outcome = co_await s.run(cancel);
            cancel.cancel();
            co_return outcome;
        });
    }

    static CloudEmulator* emulator_;
};
CloudEmulator* ShipperTest::emulator_ = nullptr;

}  // namespace

TEST(StatusEvents, TransitionsYieldEventsInTableOrder) {
    using E = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    struct Case {
        std::uint32_t from, to;
        E events;
    };
    const Case cases[] = {
        {0x1, 0x22, {{1, 2}}},
        {0x22, 0x1, {{2, 1}}},
        {0x0, 0x24E, {{1, 2}, {3, 3}, {5, 2}, {9, 2}, {4, 3}}},
        {0x204, 0x0, {}},
        {0x8, 0x0, {}},
        {0x40, 0x0, {{10, 1}}},
        {0x0, 0x1 | 0x10 | 0x20 | 0x80 | 0x100, {}},
        {0x2, 0x2, {}},
        {0x46, 0x200, {{2, 1}, {10, 1}, {4, 3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(shipper::detect_status_events(c.from, c.to), c.events) << c.from << "->" << c.to;
}

TEST(DrainBackoff, SkipGrowsToFive) {
    const std::pair<std::uint32_t, std::uint32_t> table[] = {{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 5}, {5, 5},
                                                             {6, 5}, {7, 5}, {1000, 5}, {UINT32_MAX, 5}};
    for (auto [streak, skip] : table) EXPECT_EQ(shipper::backoff_skip(streak), skip) << streak;
}

TEST_F(ShipperTest, TickSendsHeartbeatAndQueuesOneSamplePerDevice) {
    auto s = make();
    s->commands_pending = true;
    ASSERT_TRUE(tick(*s).ok());
    EXPECT_EQ(s->heartbeat_seq, 1u);
    EXPECT_EQ(s->seen_config_version, 1);
    EXPECT_TRUE(s->commands_pending);  // a "false" reply never clears it
    auto items = queued(*s);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].device_uid, "mock-online");
    EXPECT_EQ(items[1].device_uid, "mock-onbattery");
    EXPECT_EQ(items[0].ts_device, items[1].ts_device);
    EXPECT_EQ(json::write_compact(items[0].payload["metrics"]),
              R"({"battery_charge":100.0,"input_voltage":230.0,"load_pct":38.0,"status_flags":1})");
    EXPECT_EQ(items[0].payload["kind"], 1);

    ASSERT_TRUE(tick(*s).ok());  // same flags again: samples coalesce, no events
    auto again = queued(*s);
    ASSERT_EQ(again.size(), 2u);
    auto beats = emulator_->control("GET", "heartbeats");
    ASSERT_GE(beats.size(), 2u);
    const auto& last = beats[beats.size() - 1]["body"];
    EXPECT_EQ(last["seq"], 1);
    EXPECT_EQ(last["agent"]["buffer_depth"], 2);
    EXPECT_TRUE(last["agent"]["last_error"].is_null());
    EXPECT_EQ(last["agent"]["version"], "0.1.0");
    EXPECT_EQ(last["ts_device"], again[0].ts_device);
}

TEST_F(ShipperTest, FailedHeartbeatPollsNothingAndRepeatsTheSequenceNumber) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("ups-a", {0x1});
    auto polls = src->polls;
    auto s = make(std::move(src));
    emulator_->fault("/v1/heartbeat", {{"status", 503}});
    auto failed = tick(*s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain()[0], "heartbeat");
    EXPECT_EQ(failed.error().chain()[1], "POST /v1/heartbeat status");
    EXPECT_EQ(s->heartbeat_seq, 0u);
    EXPECT_EQ(*polls, 0);
    EXPECT_TRUE(queued(*s).empty());
    ASSERT_TRUE(tick(*s).ok());
    auto beats = emulator_->control("GET", "heartbeats");
    EXPECT_EQ(beats[beats.size() - 1]["body"]["seq"], 0);
}

// With offline collection on, the run loop sends heartbeats and collects on paces of their own;
// here the two steps one after the other, as a stretch of failed heartbeats sees them.
TEST_F(ShipperTest, FailedHeartbeatsLeaveCollectionAlone) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("ups-a", {0x1, 0x22, 0x1, 0x1});
    auto polls = src->polls;
    auto s = make(std::move(src));
    s->config.offline_collection = true;
    emulator_->fault("/v1/heartbeat", {{"status", 503}, {"times", 3}});
    for (int i = 0; i < 3; ++i) {
        auto failed = heartbeat(*s);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().chain()[0], "heartbeat");
        EXPECT_EQ(failed.error().chain()[1], "POST /v1/heartbeat status");
        EXPECT_EQ(s->heartbeat_seq, 0u);  // counts heartbeats that got through
        collect(*s);
        EXPECT_TRUE(s->last_tick_polled);
    }
    EXPECT_EQ(*polls, 3);
    ASSERT_TRUE(s->cloud_unreachable_since.has_value());
    EXPECT_EQ(s->last_status.at("ups-a"), 0x1u);
    // The change of the second round, then the third round's sample (it replaced the older ones
    // and went to the back) and its change, each at the time of its own read.
    auto items = queued(*s);
    std::vector<std::pair<int, std::string>> shape;
    for (const auto& it : items)
        shape.emplace_back(it.kind, it.kind == model::kKindEvent ? json::write_compact(it.payload["payload"]) : "");
    EXPECT_EQ(shape, (std::vector<std::pair<int, std::string>>{{model::kKindEvent, R"({"from":1,"to":34})"},
                                                               {model::kKindTelemetry, ""},
                                                               {model::kKindEvent, R"({"from":34,"to":1})"}}));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_LE(items[0].ts_device, items[1].ts_device);
    EXPECT_EQ(items[1].ts_device, items[2].ts_device);

    ASSERT_TRUE(heartbeat(*s).ok());
    EXPECT_FALSE(s->cloud_unreachable_since.has_value());
    EXPECT_EQ(s->heartbeat_seq, 1u);
    auto beats = emulator_->control("GET", "heartbeats");
    EXPECT_EQ(beats[beats.size() - 1]["body"]["seq"], 0);
    EXPECT_EQ(beats[beats.size() - 1]["body"]["agent"]["buffer_depth"], 3);
}

TEST_F(ShipperTest, StatusChangesBecomeEventsAfterTheBaseline) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("ups-a", {0x22, 0x22, 0x1, std::nullopt, 0x24E});
    auto s = make(std::move(src));
    ASSERT_TRUE(tick(*s).ok());  // baseline already on battery: no event
    ASSERT_TRUE(tick(*s).ok());
    auto items = queued(*s);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(tick(*s).ok());  // 0x22 -> 0x1: back on utility
    ASSERT_TRUE(tick(*s).ok());  // no answer: baseline kept
    ASSERT_TRUE(tick(*s).ok());  // 0x1 -> 0x24E: five events
    items = queued(*s);
    std::vector<std::pair<int, int>> events;
    std::vector<std::string> payloads;
    for (const auto& it : items) {
        if (it.kind != model::kKindEvent) continue;
        events.emplace_back(it.payload["type"].get<int>(), it.payload["severity"].get<int>());
        payloads.push_back(json::write_compact(it.payload["payload"]));
        EXPECT_FALSE(it.payload.contains("metrics"));
    }
    using namespace model;
    EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{kEventOnUtility, kSeverityInfo},
                                                        {kEventOnBattery, kSeverityWarning},
                                                        {kEventLowBattery, kSeverityCritical},
                                                        {kEventReplaceBattery, kSeverityWarning},
                                                        {kEventOverload, kSeverityWarning},
                                                        {kEventFault, kSeverityCritical}}));
    EXPECT_EQ(payloads[0], R"({"from":34,"to":1})");
    EXPECT_EQ(payloads[1], R"({"from":1,"to":590})");
    EXPECT_EQ(s->last_status.at("ups-a"), 0x24Eu);
}

// A status that could not be read yields no event and leaves the last read status as the
// baseline; the poll's sample still goes out, with status_flags 0.
TEST_F(ShipperTest, UnreadStatusYieldsNoEventsAndKeepsTheBaseline) {
    using namespace model;
    constexpr auto U = kStatusUnread;
    struct Event {
        int type;
        std::uint32_t from, to;
        bool operator==(const Event&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<std::optional<std::uint32_t>> polls;
        std::vector<Event> events;
        std::optional<std::uint32_t> baseline;
    };
    const Case cases[] = {
        {"on battery and low, then the status lost for three polls",
         {0x1, 0x26, U, U, U, 0x26},
         {{kEventOnBattery, 0x1, 0x26}, {kEventLowBattery, 0x1, 0x26}},
         0x26},
        {"lost while on battery, read again back on utility",
         {0x26, U, U, 0x1},
         {{kEventOnUtility, 0x26, 0x1}},
         0x1},
        {"lost across the change itself", {0x1, U, 0x26}, {{kEventOnBattery, 0x1, 0x26}, {kEventLowBattery, 0x1, 0x26}}, 0x26},
        {"no answer and an unread status mixed", {0x26, std::nullopt, U, std::nullopt, 0x26}, {}, 0x26},
        {"never read: no baseline", {U, U}, {}, std::nullopt},
        {"the first read status is the baseline, whatever came before", {U, 0x26, 0x26}, {}, 0x26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = std::make_unique<ScriptedSource>();
        src->add("ups-a", c.polls);
        auto s = make(std::move(src));
        for (const auto& poll : c.polls) {
            ASSERT_TRUE(tick(*s).ok());
            if (!poll) continue;
            // The newest sample is this poll's: an unread status goes out as 0.
            auto items = queued(*s);
            auto sample = std::find_if(items.rbegin(), items.rend(),
                                       [](const auto& it) { return it.kind == kKindTelemetry; });
            ASSERT_NE(sample, items.rend());
            EXPECT_EQ(sample->payload["metrics"]["status_flags"].get<std::uint32_t>(), *poll == U ? 0u : *poll);
        }
        std::vector<Event> events;
        for (const auto& it : queued(*s))
            if (it.kind == kKindEvent)
                events.push_back({it.payload["type"].get<int>(), it.payload["payload"]["from"].get<std::uint32_t>(),
                                  it.payload["payload"]["to"].get<std::uint32_t>()});
        EXPECT_EQ(events, c.events);
        if (c.baseline)
            EXPECT_EQ(s->last_status.at("ups-a"), *c.baseline);
        else
            EXPECT_FALSE(s->last_status.count("ups-a"));
    }
}

TEST_F(ShipperTest, OverdueSnapshotIsAbandonedWithoutHoldingUpTheTick) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("slow", {0x1}, 3000ms);
    src->add("fast", {0x1});
    auto finished = src->finished;
    auto s = make(std::move(src));
    s->snapshot_limit = 200ms;
    int finished_when_tick_returned = -1;
    auto ticked = run<Status>([&]() -> asio::awaitable<Status> {
        auto r = co_await s->tick();
        finished_when_tick_returned = *finished;
        co_return r;
    });
    ASSERT_TRUE(ticked.ok());
    // Only the fast device's poll had finished when the tick returned; the slow one was left
    // running and yields nothing.
    EXPECT_EQ(finished_when_tick_returned, 1);
    auto items = queued(*s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].device_uid, "fast");
    EXPECT_FALSE(s->last_status.count("slow"));
    EXPECT_EQ(Shipper::kSnapshotLimit, std::chrono::seconds(15));
}

TEST_F(ShipperTest, TickStartsNoMorePollsAtOnceThanTheSourceServes) {
    auto src = std::make_unique<ScriptedSource>();
    for (const char* uid : {"ups-a", "ups-b", "ups-c", "ups-d", "ups-e"}) src->add(uid, {0x1}, 20ms);
    src->concurrency = 2;
    auto most = src->most_under_way;
    auto s = make(std::move(src));
    ASSERT_TRUE(tick(*s).ok());
    EXPECT_EQ(*most, 2);
    // Every device was polled all the same, and its sample queued in device order.
    std::vector<std::string> uids;
    for (const auto& item : queued(*s)) uids.push_back(item.device_uid);
    EXPECT_EQ(uids, (std::vector<std::string>{"ups-a", "ups-b", "ups-c", "ups-d", "ups-e"}));
}

TEST_F(ShipperTest, DisabledDevicesAreNotPolledAndConfigIsApplied) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("ups-a", {0x1});
    src->add("ups-b", {0x1});
    auto polls = src->polls;
    auto s = make(std::move(src));
    emulator_->control("POST", "config", {{"config_version", 4}, {"heartbeat_interval_s", 0},
                                          {"devices", {{{"device_uid", "ups-b"}, {"enabled", true}},
                                                       {{"device_uid", "ups-b"}, {"enabled", false}}}}});
    logging::Capture capture;
    ASSERT_TRUE(run<Status>([&] { return s->refresh_config(); }).ok());
    EXPECT_EQ(s->interval, std::chrono::seconds(30));  // 0 keeps the interval
    EXPECT_EQ(s->disabled_devices, (std::set<std::string>{"ups-b"}));
    EXPECT_EQ(s->applied_config_version, 4);
    EXPECT_EQ(s->seen_config_version, 4);
    auto applied = capture.find("applied cloud config");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].get("heartbeat_interval_s"), "0");
    EXPECT_EQ(applied[0].get("disabled_devices"), "1");
    ASSERT_TRUE(tick(*s).ok());
    EXPECT_EQ(*polls, 1);
    auto items = queued(*s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].device_uid, "ups-a");

    emulator_->control("POST", "config", {{"config_version", 5}, {"heartbeat_interval_s", 9}, {"devices", json::Value::array()}});
    ASSERT_TRUE(run<Status>([&] { return s->refresh_config(); }).ok());
    EXPECT_EQ(s->interval, std::chrono::seconds(9));
    EXPECT_TRUE(s->disabled_devices.empty());
    emulator_->fault("/v1/config", {{"status", 500}});
    auto failed = run<Status>([&] { return s->refresh_config(); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "GET /v1/config");
    EXPECT_EQ(s->applied_config_version, 5);
}

TEST_F(ShipperTest, DrainDeliversTheWholeQueueOldestFirstInBatchesOfAHundred) {
    auto s = make();
    ASSERT_TRUE(sync(*s).ok());
    queue_events(*s, 250);
    ASSERT_TRUE(tick(*s).ok());  // the current samples of both mock devices, behind the backlog
    auto first = keys_of_queue(*s);
    ASSERT_EQ(first.size(), 252u);
    emulator_->control("DELETE", "requests");
    drain(*s);  // one cycle
    EXPECT_TRUE(queued(*s).empty());
    auto batches = ingest_keys();
    EXPECT_EQ(sizes_of(batches), (std::vector<std::size_t>{100, 100, 52}));
    EXPECT_EQ(joined(batches), first);
    EXPECT_EQ(s->last_drain.batches, 3u);
    EXPECT_EQ(s->last_drain.offered, 252u);
    EXPECT_EQ(s->last_drain.left, 0u);
    EXPECT_FALSE(s->last_drain.failed);
    drain(*s);  // empty outbox: no request
    EXPECT_EQ(ingest_keys().size(), 3u);
}

TEST_F(ShipperTest, FailedSecondBatchEndsTheDrainAndCountsOnce) {
    auto s = make();
    ASSERT_TRUE(sync(*s).ok());
    auto keys = queue_events(*s, 250);
    emulator_->control("DELETE", "requests");
    logging::Capture capture;
    emulator_->fault("/v1/ingest", {{"delay_s", 0}});  // the first call passes untouched
    emulator_->fault("/v1/ingest", {{"status", 500}, {"times", 1}});
    drain(*s);
    EXPECT_EQ(ingest_keys().size(), 2u);
    EXPECT_EQ(capture.find("drain ingest failed; leaving batch and backing off").size(), 1u);
    EXPECT_EQ(s->ingest_fail_streak, 1u);
    EXPECT_EQ(s->drain_skip, 0u);
    EXPECT_TRUE(s->last_drain.failed);
    EXPECT_EQ(s->last_drain.left, 150u);
    EXPECT_EQ(keys_of_queue(*s), std::vector<std::string>(keys.begin() + 100, keys.end()));

    // A second failure in a row skips one drain; then the rest leaves, oldest first.
    emulator_->fault("/v1/ingest", {{"status", 500}, {"times", 1}});
    drain(*s);
    EXPECT_EQ(s->ingest_fail_streak, 2u);
    EXPECT_EQ(s->drain_skip, 1u);
    emulator_->control("DELETE", "requests");
    drain(*s);  // skipped
    EXPECT_TRUE(ingest_keys().empty());
    drain(*s);
    auto batches = ingest_keys();
    EXPECT_EQ(sizes_of(batches), (std::vector<std::size_t>{100, 50}));
    EXPECT_EQ(joined(batches), std::vector<std::string>(keys.begin() + 100, keys.end()));
    EXPECT_TRUE(queued(*s).empty());
    EXPECT_EQ(s->ingest_fail_streak, 0u);
}

TEST_F(ShipperTest, ItemsAVerdictKeepsAreNotOfferedTwiceInOneDrain) {
    auto s = make();
    ASSERT_TRUE(sync(*s).ok());
    auto keys = queue_events(*s, 250);
    emulator_->control("DELETE", "requests");
    // No decision for any item: all of them stay at the front of the queue.
    emulator_->fault("/v1/ingest", {{"verdict", {{"status", 0}}}, {"times", 10}});
    drain(*s);
    auto batches = ingest_keys();
    EXPECT_EQ(sizes_of(batches), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(joined(batches), keys);
    EXPECT_EQ(keys_of_queue(*s), keys);
    emulator_->clear_faults();
    drain(*s);  // the next drain offers them again
    EXPECT_TRUE(queued(*s).empty());
}

TEST_F(ShipperTest, DrainIsBoundedPerCycle) {
    auto src = std::make_unique<ScriptedSource>();
    for (int i = 0; i < 150; ++i) src->add(fmt::format("ups-{:03}", i), {0x1});
    auto s = make(std::move(src));
    ASSERT_TRUE(sync(*s).ok());
    // Without a tick, the allowance alone: ten batches.
    queue_events(*s, 1250, "ups-000");
    EXPECT_EQ(s->max_drain_batches(), 10u);
    emulator_->control("DELETE", "requests");
    drain(*s);
    EXPECT_EQ(sizes_of(ingest_keys()), std::vector<std::size_t>(10, 100));
    EXPECT_EQ(queued(*s).size(), 250u);
    EXPECT_EQ(s->last_drain.left, 250u);

    // After a tick of 150 samples: two batches for them plus the ten.
    queue_events(*s, 1000, "ups-000");
    ASSERT_TRUE(tick(*s).ok());
    EXPECT_EQ(s->last_tick_items, 150u);
    EXPECT_EQ(s->max_drain_batches(), 12u);
    auto before = keys_of_queue(*s);
    ASSERT_EQ(before.size(), 1400u);
    emulator_->control("DELETE", "requests");
    drain(*s);
    auto batches = ingest_keys();
    EXPECT_EQ(sizes_of(batches), std::vector<std::size_t>(12, 100));
    EXPECT_EQ(joined(batches), std::vector<std::string>(before.begin(), before.begin() + 1200));
    EXPECT_EQ(keys_of_queue(*s), std::vector<std::string>(before.begin() + 1200, before.end()));
}

TEST_F(ShipperTest, DrainStartsNoBatchAfterOneInterval) {
    auto s = make();
    ASSERT_TRUE(sync(*s).ok());
    queue_events(*s, 500);
    s->interval = 3s;
    emulator_->control("DELETE", "requests");
    // Each call takes 2 s: the second starts within the interval, a third would not.
    emulator_->fault("/v1/ingest", {{"delay_s", 2}, {"times", 10}});
    drain(*s);
    emulator_->clear_faults();
    EXPECT_EQ(sizes_of(ingest_keys()), (std::vector<std::size_t>{100, 100}));
    EXPECT_EQ(queued(*s).size(), 300u);
    EXPECT_FALSE(s->last_drain.failed);
    EXPECT_EQ(s->last_drain.left, 300u);
    EXPECT_GE(s->last_drain.took, 4s);
    EXPECT_EQ(s->ingest_fail_streak, 0u);
}

TEST_F(ShipperTest, ATicksItemsAreQueuedTogetherOrNotAtAll) {
    ampvigil::testing::TempDir dir;
    auto path = dir / "buffer.db";
    auto src = std::make_unique<ScriptedSource>();
    src->add("ups-a", {0x1, 0x22, 0x22});
    src->add("ups-b", {0x1, 0x1, 0x22});
    auto s = make(std::move(src), 10000, path);
    ASSERT_TRUE(tick(*s).ok());  // baseline: two samples
    auto baseline = keys_of_queue(*s);
    ASSERT_EQ(baseline.size(), 2u);

    // The second tick's event cannot be stored: its samples, which would have replaced the
    // baseline ones, are dropped with it.
    outbox_test::RawDb raw(path);
    raw.exec(fmt::format("CREATE TRIGGER fail BEFORE INSERT ON outbox WHEN new.kind = {} "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         model::kKindEvent));
    logging::Capture capture;
    ASSERT_TRUE(tick(*s).ok());
    auto w = capture.find("failed to enqueue the tick's items; dropping them");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].get("count"), "3");
    EXPECT_THAT(*w[0].get("error"), ::testing::HasSubstr("refused"));
    EXPECT_EQ(keys_of_queue(*s), baseline);

    // Once storage works again a tick queues in the usual order: each device's sample, then its events.
    raw.exec("DROP TRIGGER fail");
    ASSERT_TRUE(tick(*s).ok());
    std::vector<std::pair<std::string, int>> order;
    for (const auto& item : queued(*s)) order.emplace_back(item.device_uid, item.kind);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, int>>{{"ups-a", model::kKindTelemetry},
                                                                {"ups-b", model::kKindTelemetry},
                                                                {"ups-b", model::kKindEvent}}));
}

TEST_F(ShipperTest, FailedIngestBacksOffAndSuccessResets) {
    auto s = make();
    ASSERT_TRUE(sync(*s).ok());
    ASSERT_TRUE(tick(*s).ok());
    logging::Capture capture;
    emulator_->fault("/v1/ingest", {{"status", 500}, {"times", 100}});
    // Failures in cycles 1, 2, 4 and 8; the cycles between them are skipped.
    auto warnings = [&] {
        std::vector<std::pair<std::string, std::string>> seen;
        for (const auto& r : capture.find("drain ingest failed; leaving batch and backing off")) {
            seen.emplace_back(*r.get("streak"), *r.get("skip"));
            EXPECT_EQ(r.get("error"), "POST /v1/ingest status");
        }
        return seen;
    };
    std::vector<std::size_t> ingest_cycles;
    for (std::size_t cycle = 1; cycle <= 13; ++cycle) {
        auto before = warnings().size();
        drain(*s);
        if (warnings().size() > before) ingest_cycles.push_back(cycle);
    }
    EXPECT_EQ(warnings(), (std::vector<std::pair<std::string, std::string>>{{"1", "0"}, {"2", "1"}, {"3", "3"}, {"4", "5"}}));
    EXPECT_EQ(ingest_cycles, (std::vector<std::size_t>{1, 2, 4, 8}));
    EXPECT_EQ(queued(*s).size(), 2u);
    emulator_->clear_faults();
    drain(*s);  // the sixth cycle after the fourth failure tries again and succeeds
    EXPECT_EQ(s->ingest_fail_streak, 0u);
    EXPECT_EQ(s->drain_skip, 0u);
    EXPECT_TRUE(queued(*s).empty());
    ASSERT_TRUE(tick(*s).ok());
    capture.clear();
    emulator_->fault("/v1/ingest", {{"status", 500}});
    drain(*s);
    EXPECT_EQ(warnings(), (std::vector<std::pair<std::string, std::string>>{{"1", "0"}}));
}

TEST_F(ShipperTest, VerdictsDecideWhatStays) {
    struct Case {
        json::Value verdict;
        std::size_t left;
        const char* warning;
    };
    const Case cases[] = {
        {{{"status", model::kResultAccepted}}, 0, nullptr},
        {{{"status", model::kResultDuplicate}}, 0, nullptr},
        {{{"status", 0}}, 1, nullptr},
        {{{"status", 7}}, 1, nullptr},
        {{{"status", model::kResultRejected}}, 0, "unspecified"},
        {{{"status", model::kResultRejected}, {"reason", "bad_metric"}}, 0, "bad_metric"},
    };
    for (const auto& c : cases) {
        auto src = std::make_unique<ScriptedSource>();
        src->add("ups-a", {0x1});
        auto s = make(std::move(src));
        ASSERT_TRUE(tick(*s).ok());
        logging::Capture capture;
        emulator_->fault("/v1/ingest", {{"verdict", c.verdict}});
        drain(*s);
        EXPECT_EQ(queued(*s).size(), c.left) << c.verdict;
        auto w = capture.find("cloud permanently rejected item; dropping");
        ASSERT_EQ(w.size(), c.warning ? 1u : 0u) << c.verdict;
        if (c.warning) EXPECT_EQ(w[0].get("reason"), c.warning);
        EXPECT_FALSE(s->resync_requested);
    }
}

TEST_F(ShipperTest, UnknownDeviceIsCountedAndDroppedAtTheTenthReject) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("undeclared", {0x1});
    auto s = make(std::move(src));
    ASSERT_TRUE(tick(*s).ok());
    logging::Capture capture;
    for (int i = 1; i <= 9; ++i) {
        drain(*s);
        EXPECT_TRUE(s->resync_requested);
        s->resync_requested = false;
        ASSERT_EQ(queued(*s).size(), 1u) << i;
    }
    EXPECT_TRUE(capture.find("device still unknown after repeated rejects; dropping item").empty());
    drain(*s);
    EXPECT_TRUE(queued(*s).empty());
    auto w = capture.find("device still unknown after repeated rejects; dropping item");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].get("count"), "10");
}

TEST_F(ShipperTest, CorruptRowsAreDroppedAndTheRestSent) {
    auto s = make();
    ASSERT_TRUE(sync(*s).ok());
    ASSERT_TRUE(tick(*s).ok());
    ASSERT_TRUE(s->buffer->enqueue({"corrupt-1", model::kKindEvent, "mock-online", "x", json::Value(nullptr)}).ok());
    ASSERT_TRUE(s->buffer->enqueue({"corrupt-2", model::kKindEvent, "mock-online", "x", json::Value{{"kind", "one"}}}).ok());
    logging::Capture capture;
    drain(*s);
    auto w = capture.find("dropping corrupt buffered items");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].get("count"), "2");
    EXPECT_TRUE(queued(*s).empty());

    ASSERT_TRUE(s->buffer->enqueue({"corrupt-3", model::kKindEvent, "mock-online", "x", json::Value(nullptr)}).ok());
    emulator_->control("DELETE", "requests");
    drain(*s);
    EXPECT_TRUE(queued(*s).empty());
    for (const auto& r : emulator_->requests()) EXPECT_NE(r["path"], "/v1/ingest");
}

TEST_F(ShipperTest, DeviceSyncDeclaresEverythingAndFailsWithContext) {
    auto s = make();
    logging::Capture capture;
    ASSERT_TRUE(sync(*s).ok());
    auto declared = emulator_->control("GET", "devices")["agent-1"];
    EXPECT_TRUE(declared.contains("mock-online"));
    EXPECT_TRUE(declared.contains("mock-onbattery"));
    EXPECT_EQ(capture.find("syncing devices").at(0).get("count"), "2");
    emulator_->fault("/v1/devices", {{"status", 502}});
    auto failed = sync(*s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain()[0], "put_devices");
    EXPECT_EQ(failed.error().chain()[1], "PUT /v1/devices status");
}

namespace {

class NullExecutor : public source::CommandExecutor {
public:
    asio::awaitable<std::vector<std::string>> supported_commands(std::string) override {
        co_return std::vector<std::string>{};
    }
    asio::awaitable<Status> execute(std::string, std::string) override { co_return Status{}; }
};

std::size_t count_requests(CloudEmulator& emulator, const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : emulator.requests())
        if (r["method"] == method && r["path"] == path) ++n;
    return n;
}

}  // namespace

TEST_F(ShipperTest, CommandStepPollsEveryEleventhCycleOrWhenPending) {
    auto s = make();
    s->command_processor = std::make_unique<command::CommandProcessor>("agent-1", "key", std::make_unique<NullExecutor>());
    std::vector<int> fetched_in;
    for (int cycle = 1; cycle <= 25; ++cycle) {
        auto before = count_requests(*emulator_, "GET", "/v1/commands");
        run_void([&] { return s->process_commands(); });
        if (count_requests(*emulator_, "GET", "/v1/commands") > before) fetched_in.push_back(cycle);
        if (cycle == 14) s->commands_pending = true;  // the very next step polls and restarts the count
    }
    EXPECT_EQ(fetched_in, (std::vector<int>{11, 15}));
    EXPECT_FALSE(s->commands_pending);
    EXPECT_EQ(s->command_poll_skips, 10u);

    // Without a processor the flag is still cleared and the count restarted, but nothing is fetched.
    s->command_processor.reset();
    s->commands_pending = true;
    auto before = count_requests(*emulator_, "GET", "/v1/commands");
    run_void([&] { return s->process_commands(); });
    EXPECT_FALSE(s->commands_pending);
    EXPECT_EQ(s->command_poll_skips, 0u);
    EXPECT_EQ(count_requests(*emulator_, "GET", "/v1/commands"), before);
}

TEST_F(ShipperTest, RunLoopResyncsEveryTwentyCyclesAndStopsWhenCancelled) {
    auto s = make();
    // The configuration endpoint fails throughout, so the interval stays at the 0 s set here.
    s->interval = std::chrono::seconds(0);
    emulator_->fault("/v1/config", {{"status", 500}, {"times", 1000}});
    logging::Capture capture;
    auto status = run_until(*s, [&] { return s->heartbeat_seq >= 45; });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(capture.find("initial GET /v1/config failed; using default interval").size(), 1u);
    // The heartbeats report version 1 against 0 applied: one refetch (failing), then no more.
    EXPECT_EQ(capture.find("refetch of /v1/config failed").size(), 1u);
    EXPECT_EQ(count_requests(*emulator_, "GET", "/v1/config"), 2u);
    // The initial sync, then one after every 20 cycles.
    EXPECT_EQ(count_requests(*emulator_, "PUT", "/v1/devices"), 3u);
    auto stops = capture.find("shutdown requested; stopping run loop").size() +
                 capture.find("shutdown requested during interval; stopping").size();
    EXPECT_EQ(stops, 1u);
    EXPECT_GE(s->heartbeat_seq, 45u);
    EXPECT_LT(s->heartbeat_seq, 60u);
}

// A start while the cloud refuses: with offline collection the loop runs, polls and queues,
// declares the devices once a heartbeat gets through and only then sends; without it the run
// ends with the failed sync.
TEST_F(ShipperTest, StartWithoutTheCloud) {
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline collection" : "default");
        emulator_->clear_faults();
        emulator_->control("DELETE", "requests");
        auto src = std::make_unique<ScriptedSource>();
        src->add("ups-new", {0x1, 0x22, 0x1});
        auto s = make(std::move(src));
        s->config.offline_collection = offline;
        s->interval = std::chrono::seconds(0);
        // The start's sync and the first declaration after a heartbeat fail; three heartbeats too.
        emulator_->fault("/v1/devices", {{"status", 502}, {"times", 2}});
        emulator_->fault("/v1/heartbeat", {{"status", 503}, {"times", 3}});
        logging::Capture capture;
        auto status = run_until(*s, [&] { return s->last_delivery && s->last_delivery->ok; });
        if (!offline) {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().chain()[0], "put_devices");
            EXPECT_EQ(count_requests(*emulator_, "POST", "/v1/heartbeat"), 0u);
            continue;
        }
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(capture.find("cloud unreachable at start; collecting offline until a heartbeat gets through").size(),
                  1u);
        EXPECT_EQ(capture.find("device declaration failed; will retry after the next heartbeat").size(), 1u);
        // Requests in order: the failed sync, three failed heartbeats (no ingest, no config),
        // a heartbeat whose declaration fails, then one whose declaration succeeds.
        std::vector<std::string> seen;
        for (const auto& r : emulator_->requests()) {
            const std::string path = r["path"].get<std::string>();
            if (path != "/oauth/token") seen.push_back(r["method"].get<std::string>() + " " + path);
        }
        const std::vector<std::string> expected_start = {
            "PUT /v1/devices",    "POST /v1/heartbeat", "POST /v1/heartbeat", "POST /v1/heartbeat",
            "POST /v1/heartbeat", "PUT /v1/devices",    "POST /v1/heartbeat", "PUT /v1/devices",
            "GET /v1/config",     "POST /v1/ingest"};
        ASSERT_GE(seen.size(), expected_start.size());
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + expected_start.size()), expected_start);
        // The changes seen while the cloud was away reached it.
        std::vector<std::string> events;
        for (const auto& r : emulator_->control("GET", "telemetry")) {
            const auto& item = r["item"];
            if (item["device_uid"] == "ups-new" && item["kind"] == model::kKindEvent)
                events.push_back(json::write_compact(item["payload"]));
        }
        EXPECT_EQ(events, (std::vector<std::string>{R"({"from":1,"to":34})", R"({"from":34,"to":1})"}));
    }
}

namespace {

std::int64_t seconds_of(const json::Value& ts) {
    auto at = util::parse_rfc3339(ts.get<std::string>());
    EXPECT_TRUE(at.has_value()) << ts;
    return at ? at->seconds : 0;
}

}  // namespace

// With offline collection on, a heartbeat that hangs holds up neither the polls nor the times
// they carry: the devices are read every interval through it, and a change is stamped when it
// was read, not when the cycle began.
TEST_F(ShipperTest, HangingHeartbeatNeitherDelaysNorShiftsCollection) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("ups-hung-beat", {0x1, 0x1, 0x22});  // on battery from the third poll on
    auto polls = src->polls;
    auto s = make(std::move(src));
    s->config.offline_collection = true;
    emulator_->control("POST", "config", {{"config_version", 2}, {"heartbeat_interval_s", 1}, {"devices", json::Value::array()}});
    emulator_->fault("/v1/heartbeat", {{"delay_s", 5}, {"times", 1}});
    int polls_when_answered = -1;
    auto status = run_until(*s, [&] {
        if (s->heartbeat_seq >= 1 && polls_when_answered < 0) polls_when_answered = *polls;
        return s->heartbeat_seq >= 1 && s->last_delivery && s->last_delivery->ok;
    });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(s->interval, 1s);
    // Polled about once a second through the 5 s the heartbeat took.
    EXPECT_GE(polls_when_answered, 4);
    EXPECT_LE(polls_when_answered, 7);

    std::optional<std::int64_t> hung_since;
    for (const auto& r : emulator_->requests()) {
        if (r["path"] != "/v1/heartbeat") continue;
        auto body = json::parse_value(r["body"].get<std::string>());
        ASSERT_TRUE(body.ok());
        hung_since = seconds_of((*body)["ts_device"]);
        break;
    }
    ASSERT_TRUE(hung_since.has_value());
    std::vector<std::int64_t> event_offsets;
    for (const auto& r : emulator_->control("GET", "telemetry")) {
        const auto& item = r["item"];
        if (item["device_uid"] == "ups-hung-beat" && item["kind"] == model::kKindEvent)
            event_offsets.push_back(seconds_of(item["ts_device"]) - *hung_since);
    }
    // The change to battery, read at the third poll, about 2 s into the heartbeat's wait.
    ASSERT_EQ(event_offsets.size(), 1u);
    EXPECT_GE(event_offsets[0], 1);
    EXPECT_LE(event_offsets[0], 4);
}

// A device that goes away while the cloud is unreachable stays in the declaration while the
// outbox holds items of it, so that they are delivered, not rejected as of an unknown device.
// With offline collection off, the declaration is the source's devices as they are.
TEST_F(ShipperTest, GoneDeviceStaysDeclaredWhileItsItemsAreQueued) {
    for (bool offline : {true, false}) {
        SCOPED_TRACE(offline ? "offline collection" : "default");
        emulator_->clear_faults();
        emulator_->control("DELETE", "requests");
        const std::string kept = offline ? "gone-a-on" : "gone-a-off", gone = offline ? "gone-b-on" : "gone-b-off";
        auto src = std::make_unique<ScriptedSource>();
        src->add(kept, {0x1, 0x22});
        src->add(gone, {0x1, 0x22});
        auto* scripted = src.get();
        auto s = make(std::move(src));
        s->config.offline_collection = offline;
        emulator_->fault("/v1/devices", {{"status", 502}});
        ASSERT_FALSE(sync(*s).ok());  // a start without the cloud
        collect(*s);
        collect(*s);  // both on battery: an event each
        scripted->order = {kept};  // the other one unplugged
        collect(*s);

        ASSERT_TRUE(sync(*s).ok());
        std::set<std::string> declared;
        const auto declarations = emulator_->control("GET", "devices");
        for (const auto& entry : declarations["agent-1"].items()) declared.insert(entry.key());
        drain(*s);
        std::set<std::string> delivered;
        for (const auto& r : emulator_->control("GET", "telemetry")) {
            const auto uid = r["item"]["device_uid"].get<std::string>();
            if (uid == kept || uid == gone) delivered.insert(uid);
        }
        if (!offline) {
            EXPECT_EQ(declared, (std::set<std::string>{kept}));
            EXPECT_EQ(delivered, (std::set<std::string>{kept}));
            // The gone device's items, rejected as of an unknown device, wait for the reject limit.
            EXPECT_FALSE(queued(*s).empty());
            continue;
        }
        EXPECT_EQ(declared, (std::set<std::string>{kept, gone}));
        EXPECT_EQ(delivered, (std::set<std::string>{kept, gone}));
        EXPECT_TRUE(queued(*s).empty());
        // Delivered, the gone device is declared no more.
        ASSERT_TRUE(sync(*s).ok());
        EXPECT_EQ(emulator_->control("GET", "devices")["agent-1"].size(), 1u);
        EXPECT_FALSE(s->devices_seen.count(gone));
    }
}

// The declarations of devices with queued items outlive the agent: a device polled while the
// cloud was unreachable and gone by the time the agent restarts is still declared at the first
// sync after the restart, and its items are delivered.
TEST_F(ShipperTest, GoneDeviceIsDeclaredAfterARestartWhileItsItemsAreQueued) {
    ampvigil::testing::TempDir dir;
    const auto path = dir / "buffer.db";
    emulator_->clear_faults();
    emulator_->control("DELETE", "requests");
    {
        auto src = std::make_unique<ScriptedSource>();
        src->add("restart-kept", {0x1, 0x22});
        src->add("restart-gone", {0x1, 0x22});
        auto s = make(std::move(src), 10000, path);
        s->config.offline_collection = true;
        emulator_->fault("/v1/devices", {{"status", 502}});
        ASSERT_FALSE(sync(*s).ok());  // a start without the cloud
        collect(*s);
        collect(*s);  // both on battery: an event each
    }
    emulator_->clear_faults();
    auto src = std::make_unique<ScriptedSource>();
    src->add("restart-kept", {0x22});  // the other one unplugged while the agent was down
    auto s = make(std::move(src), 10000, path);
    s->config.offline_collection = true;
    ASSERT_TRUE(run_until(*s, [&] { return s->last_delivery && s->last_delivery->ok && queued(*s).empty(); }).ok());

    const auto declarations = emulator_->control("GET", "devices");
    EXPECT_TRUE(declarations["agent-1"].contains("restart-gone")) << declarations.dump();
    std::set<std::string> event_devices;
    for (const auto& r : emulator_->control("GET", "telemetry"))
        if (r["item"]["kind"] == model::kKindEvent) event_devices.insert(r["item"]["device_uid"].get<std::string>());
    EXPECT_TRUE(event_devices.count("restart-gone"));
    EXPECT_TRUE(event_devices.count("restart-kept"));
}

// After a start without the cloud the configuration is fetched once the devices are declared,
// also when the declaration came from the periodic re-sync in a cycle whose heartbeat failed, and
// whatever config_version the later heartbeats report.
TEST_F(ShipperTest, ConfigurationFollowsTheFirstDeclarationAfterAnOfflineStart) {
    auto src = std::make_unique<ScriptedSource>();
    src->add("ups-a", {0x1});
    src->add("ups-b", {0x1});
    auto s = make(std::move(src));
    s->config.offline_collection = true;
    s->interval = std::chrono::seconds(0);
    emulator_->control("POST", "config", {{"config_version", 0}, {"heartbeat_interval_s", 0},
                                          {"devices", {{{"device_uid", "ups-b"}, {"enabled", false}}}}});
    emulator_->fault("/v1/devices", {{"status", 502}, {"times", 1}});
    // Failing heartbeats through the twentieth cycle's re-sync and a few beyond.
    emulator_->fault("/v1/heartbeat", {{"status", 503}, {"times", Shipper::kResyncEveryTicks + 3}});
    auto status = run_until(*s, [&] { return s->heartbeat_seq >= 3; });
    ASSERT_TRUE(status.ok());
    std::vector<std::string> seen;
    for (const auto& r : emulator_->requests()) {
        const std::string path = r["path"].get<std::string>();
        if (path != "/oauth/token") seen.push_back(r["method"].get<std::string>() + " " + path);
    }
    // The re-sync's declaration, at once the configuration, then the heartbeats that still fail.
    const std::vector<std::string> after_resync = {"PUT /v1/devices", "GET /v1/config", "POST /v1/heartbeat"};
    const auto resync = std::find(seen.begin() + 1, seen.end(), "PUT /v1/devices");
    ASSERT_GE(std::distance(resync, seen.end()), 3);
    EXPECT_EQ(std::vector<std::string>(resync, resync + 3), after_resync);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "PUT /v1/devices"), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /v1/config"), 1);
    EXPECT_EQ(std::count(seen.begin(), resync, "POST /v1/heartbeat"), static_cast<std::ptrdiff_t>(Shipper::kResyncEveryTicks));
    EXPECT_FALSE(s->config_pending);
    EXPECT_EQ(s->disabled_devices, (std::set<std::string>{"ups-b"}));
}

namespace {

// The outbox, but refusing to keep device declarations (a full disk, say).
class DeclarationsRefused final : public buffer::Buffer {
public:
    explicit DeclarationsRefused(std::unique_ptr<buffer::Buffer> inner) : inner_(std::move(inner)) {}
    Status enqueue(buffer::BufferedItem item) override { return inner_->enqueue(std::move(item)); }
    Status enqueue_many(std::vector<buffer::BufferedItem> items) override { return inner_->enqueue_many(std::move(items)); }
    Status enqueue_stored(std::vector<buffer::StoredItem> items) override {
        return inner_->enqueue_stored(std::move(items));
    }
    Result<std::vector<buffer::BufferedItem>> peek_batch(std::uint64_t limit) override { return inner_->peek_batch(limit); }
    Result<std::vector<buffer::StoredItem>> peek_stored(std::uint64_t limit) override { return inner_->peek_stored(limit); }
    Status remove(const std::vector<std::string>& keys) override { return inner_->remove(keys); }
    Result<std::vector<buffer::RejectCount>> record_rejects(const std::vector<std::string>& keys) override {
        return inner_->record_rejects(keys);
    }
    Result<std::uint64_t> depth() override { return inner_->depth(); }
    Result<std::vector<std::string>> device_uids() override { return inner_->device_uids(); }
    Status keep_declarations(const std::vector<model::DeviceDecl>&) override { return Error("database or disk is full"); }
    Result<std::vector<model::DeviceDecl>> kept_declarations() override { return inner_->kept_declarations(); }

private:
    std::unique_ptr<buffer::Buffer> inner_;
};

}  // namespace

// With offline collection, declarations the outbox refuses to keep are tried again when the
// devices change or at a device sync, not at every collection round with a warning each time.
TEST_F(ShipperTest, AFailedKeepOfTheDeclarationsIsTriedAgainAtAChangeOrASyncOnly) {
    auto src = std::make_unique<ScriptedSource>();
    auto* script = src.get();
    src->add("keep-a", {0x1, 0x1, 0x1, 0x1, 0x1});
    auto s = make(std::move(src));
    s->config.offline_collection = true;
    s->buffer = std::make_unique<DeclarationsRefused>(std::move(s->buffer));
    logging::Capture capture;
    const auto warnings = [&] { return capture.find("could not keep the device declarations in the outbox").size(); };
    collect(*s);
    EXPECT_EQ(warnings(), 1u);
    collect(*s);
    collect(*s);
    EXPECT_EQ(warnings(), 1u) << "the same devices, the same failure: not again each round";
    script->add("keep-b", {0x1, 0x1});
    collect(*s);
    EXPECT_EQ(warnings(), 2u) << "a change is tried";
    ASSERT_TRUE(sync(*s).ok());
    EXPECT_EQ(warnings(), 3u) << "so is a sync";
    collect(*s);
    EXPECT_EQ(warnings(), 3u);
}
