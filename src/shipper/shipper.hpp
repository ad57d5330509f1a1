// The agent's core: owns the source, the outbox, the cloud client, the identity and the
// optional command processor, and the counters and flags the steps of the run loop share.
// Every step runs on the run loop's strand, one at a time; nothing here needs a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "buffer/buffer.hpp"
#include "client/client.hpp"
#include "command/processor.hpp"
#include "config/identity.hpp"
#include "model/model.hpp"
#include "shipper/settings.hpp"
#include "source/source.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/notify.hpp"

namespace ampvigil::shipper {

// (event type, severity) for each relevant change between two status bit sets, in table order.
std::vector<std::pair<std::uint8_t, std::uint8_t>> detect_status_events(std::uint32_t previous, std::uint32_t current);

// Drains skipped after the streak-th consecutive failed ingest: 0, 1, 3, then 5.
std::uint32_t backoff_skip(std::uint32_t streak);

// What the last drain did, for the status line and the logs.
struct DrainReport {
    bool attempted = false;        // false when the drain was skipped by the back-off or found nothing
    bool failed = false;           // an ingest call failed and ended the drain
    std::size_t batches = 0;       // ingest calls made
    std::size_t offered = 0;       // items in the batches the cloud answered
    std::size_t left = 0;          // items queued when the drain began that no answered batch carried
    std::chrono::steady_clock::duration took{};
    std::chrono::system_clock::time_point finished{};
};

// The outcome of the latest ingest request.
struct Delivery {
    std::chrono::system_clock::time_point at;
    bool ok = false;
};

// What one cycle leaves to report, and its one-line summary for the service manager:
// "2/2 UPS answering · outbox 0 · last delivery 12:00:31Z ok".
struct CycleSummary {
    bool tick_ok = false;
    std::size_t devices_polled = 0;
    std::size_t devices_answering = 0;
    std::optional<std::uint64_t> outbox_depth;
    std::optional<Delivery> last_delivery;
    // Set while collecting offline: the first failed heartbeat of the current outage.
    std::optional<std::chrono::system_clock::time_point> cloud_unreachable_since{};
};
std::string status_line(const CycleSummary& summary);

class Shipper {
public:
    static constexpr std::uint64_t kBatchSize = 100;
    // Batches a drain may send beyond the ones the last tick's own items need: an outage's
    // backlog leaves at up to this many batches per cycle on top of the current items.
    static constexpr std::uint64_t kBacklogBatchesPerDrain = 10;
    static constexpr std::uint32_t kUnknownDeviceRejectLimit = 10;
    static constexpr std::uint32_t kResyncEveryTicks = 20;
    static constexpr std::uint32_t kCommandPollSkips = 10;
    static constexpr std::chrono::seconds kDefaultInterval{30};
    static constexpr std::chrono::seconds kSnapshotLimit{15};

    Shipper(Config config, identity::Identity identity, std::unique_ptr<client::CloudClient> client,
            std::unique_ptr<source::Source> source, std::unique_ptr<buffer::Buffer> buffer,
            std::unique_ptr<command::CommandProcessor> command_processor);

    // Loads the identity or enrolls with the configured code, then assembles the shipper.
    static asio::awaitable<Result<std::unique_ptr<Shipper>>> ensure_enrolled(Config config,
                                                                             std::unique_ptr<source::Source> source,
                                                                             std::unique_ptr<buffer::Buffer> buffer);

    // Declares the devices, fetches the cloud configuration, then cycles until cancelled. With
    // offline collection on, the devices are polled every interval by a round of their own, so
    // that a cloud that hangs delays neither the polls nor the times they carry.
    asio::awaitable<Status> run(util::CancellationToken cancel);

    // One collection tick: heartbeat, then every enabled device polled, items enqueued, all
    // stamped with the tick's start. A failed heartbeat ends it before the polls. With offline
    // collection on, the run loop calls heartbeat() and collect() on paces of their own instead.
    asio::awaitable<Status> tick();
    // Sends the heartbeat, stamped `ts`, and takes in its answer.
    asio::awaitable<Status> heartbeat(std::string ts);
    // Polls every enabled device and queues the samples and status events: all stamped `ts`
    // when given, else each device's with the time its answer came.
    asio::awaitable<void> collect(std::optional<std::string> ts);
    // Queues one item; logs and drops it on failure.
    void enqueue_item(model::IngestItem item);
    // Queues a tick's items in one commit; on failure logs once and drops them all.
    void enqueue_items(std::vector<model::IngestItem> items);
    // Sends the items queued when it began, oldest first, in batches of at most kBatchSize,
    // applying each batch's verdicts; ends at the first failed ingest, after
    // max_drain_batches() batches, or when it has lasted longer than one interval. Never fails.
    asio::awaitable<void> drain();
    // The most batches one drain may send: enough for the last tick's items plus the backlog allowance.
    std::uint64_t max_drain_batches() const;
    asio::awaitable<Status> refresh_config();
    asio::awaitable<Status> sync_devices();
    // The command step of a cycle.
    asio::awaitable<void> process_commands();

    // ---- state shared by the steps (read by tests) ------------------------------------------
    Config config;
    identity::Identity identity;
    std::unique_ptr<client::CloudClient> client;
    std::unique_ptr<command::CommandProcessor> command_processor;
    std::chrono::seconds interval = kDefaultInterval;
    // Shared so that a poll abandoned at its time limit can finish safely on its own.
    std::shared_ptr<source::Source> source;
    std::set<std::string> disabled_devices;
    std::unique_ptr<buffer::Buffer> buffer;
    std::map<std::string, std::uint32_t> last_status;
    std::uint64_t heartbeat_seq = 0;
    std::int64_t applied_config_version = 0;
    std::int64_t seen_config_version = 0;
    std::int64_t refetched_config_version = 0;
    std::uint32_t command_poll_skips = 0;
    std::uint32_t ingest_fail_streak = 0;
    std::uint32_t drain_skip = 0;
    std::uint32_t ticks_since_sync = 0;
    std::size_t last_tick_items = 0;  // samples and events the last tick queued
    DrainReport last_drain;
    bool commands_pending = false;
    bool resync_requested = false;
    // False after a start without the cloud until a device sync succeeds: nothing is sent
    // for devices the cloud has not been told about.
    bool devices_declared = false;
    // Set by a start without the cloud: the configuration is still to be fetched, once the
    // devices are declared (by whichever path), then after each heartbeat until a fetch succeeds.
    bool config_pending = false;
    // With offline collection on: the declaration of every device polled, kept while the outbox
    // holds items of it, so that a device gone since is still declared until they are delivered.
    std::map<std::string, model::DeviceDecl> devices_seen;
    // A hash of `devices_seen` as the outbox last kept it, so that only a change is written; and
    // of the one whose write failed, tried again at the next change or sync, not every round.
    std::size_t kept_devices_hash = 0;
    std::optional<std::size_t> unkept_devices_hash;
    // Whether the latest tick polled the devices (false when a heartbeat failure ended it).
    bool last_tick_polled = false;
    // The first failed heartbeat of the current outage; cleared by the next successful one.
    std::optional<std::chrono::system_clock::time_point> cloud_unreachable_since;
    // Devices the latest tick polled, and how many of them answered.
    std::size_t devices_polled = 0;
    std::size_t devices_answering = 0;
    std::optional<Delivery> last_delivery;
    // Readiness, status and the start of a stop go to the service manager, when there is one.
    util::ServiceNotifier notifier;

    // The time limit of each snapshot call (tests shorten it).
    std::chrono::steady_clock::duration snapshot_limit = kSnapshotLimit;

private:
    struct BatchOutcome {
        std::uint64_t consumed = 0;  // queued items looked at, sent or found corrupt
        std::size_t sent = 0;        // items in the ingest call, 0 when none was made
        bool failed = false;         // the ingest call failed
        bool go_on = false;          // false after a storage failure
    };
    // Peeks the next `limit` items not in `kept`, sends them, applies the verdicts; adds the
    // keys still queued afterwards to `kept`.
    asio::awaitable<BatchOutcome> send_batch(std::uint64_t limit, std::set<std::string>& kept);
    asio::awaitable<void> follow_config_version();
    // After a start without the cloud: declares the devices once a heartbeat got through.
    asio::awaitable<void> declare_devices();
    // sync_devices, followed by the configuration when it is still pending.
    asio::awaitable<Status> declare();
    // Adds to `devices` the remembered declarations of devices gone from the source whose items
    // are still queued, and forgets those of gone devices with nothing queued.
    void keep_declared_while_queued(std::vector<model::DeviceDecl>& devices);
    // With offline collection on: `devices_seen` from the declarations the outbox kept before a
    // restart, and written back to it whenever it changed.
    void recall_kept_devices();
    void keep_seen_devices(bool at_sync = false);
    // Fetches the pending configuration; logs a failure and leaves it pending.
    asio::awaitable<void> fetch_pending_config();
    // The cycles of heartbeat (or tick), declaration, drain, re-sync and commands, until cancelled.
    asio::awaitable<void> cycle(util::CancellationToken cancel);
    // With offline collection on: collect() every interval, until cancelled.
    asio::awaitable<void> collect_every_interval(util::CancellationToken cancel);
    // Sends the status line of the cycle that just ended.
    void report_cycle();
};

}  // namespace ampvigil::shipper
