// Collection: the heartbeat, and the devices polled concurrently with a time limit each, their
// samples and events enqueued.
#include <algorithm>
#include <chrono>
#include <limits>

#include "logging/logging.hpp"
#include "shipper/shipper.hpp"
#include "util/async.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::shipper {
namespace {

constexpr const char* kTarget = "ampvigil::shipper";

// One poll's answer and when it came.
struct Reading {
    std::optional<source::Snapshot> snapshot;
    std::string read_at;
};

// Keeps the source alive for as long as the poll runs, even when the round has stopped
// waiting for it.
asio::awaitable<Reading> poll(std::shared_ptr<source::Source> source, std::string uid) {
    auto snapshot = co_await source->snapshot(std::move(uid));
    co_return Reading{std::move(snapshot), util::now_rfc3339()};
}

model::IngestItem event_item(const std::string& uid, const std::string& ts, std::uint8_t type, std::uint8_t severity,
                             std::uint32_t from, std::uint32_t to) {
    model::IngestItem item;
    item.kind = model::kKindEvent;
    item.idempotency_key = util::new_ulid();
    item.device_uid = uid;
    item.ts_device = ts;
    item.type = type;
    item.severity = severity;
    json::Value payload = json::Value::object();
    payload["from"] = from;
    payload["to"] = to;
    item.payload = std::move(payload);
    return item;
}

}  // namespace

std::vector<std::pair<std::uint8_t, std::uint8_t>> detect_status_events(std::uint32_t prev, std::uint32_t cur) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> events;
    auto set = [&](std::uint32_t bit) { return (cur & bit) && !(prev & bit); };
    auto cleared = [&](std::uint32_t bit) { return (prev & bit) && !(cur & bit); };
    if (set(source::STATUS_ON_BATTERY)) events.emplace_back(model::kEventOnBattery, model::kSeverityWarning);
    if (cleared(source::STATUS_ON_BATTERY)) events.emplace_back(model::kEventOnUtility, model::kSeverityInfo);
    if (set(source::STATUS_LOW_BATTERY)) events.emplace_back(model::kEventLowBattery, model::kSeverityCritical);
    if (set(source::STATUS_REPLACE_BATTERY)) events.emplace_back(model::kEventReplaceBattery, model::kSeverityWarning);
    if (set(source::STATUS_OVERLOAD)) events.emplace_back(model::kEventOverload, model::kSeverityWarning);
    if (cleared(source::STATUS_OVERLOAD)) events.emplace_back(model::kEventOverloadCleared, model::kSeverityInfo);
    if (set(source::STATUS_FAULT)) events.emplace_back(model::kEventFault, model::kSeverityCritical);
    return events;
}

asio::awaitable<Status> Shipper::tick() {
    std::string ts = util::now_rfc3339();
    last_tick_polled = false;
    auto beat = co_await heartbeat(ts);
    if (!beat) co_return beat;
    co_await collect(std::move(ts));
    co_return beat;
}

asio::awaitable<Status> Shipper::heartbeat(std::string ts) {
    std::uint64_t depth = 0;
    if (auto d = buffer->depth()) depth = *d;

    model::HeartbeatRequest request;
    request.seq = heartbeat_seq;
    request.ts_device = std::move(ts);
    request.agent.version = config.version;
    request.agent.buffer_depth =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::uint32_t>::max()));
    auto reply = co_await client->heartbeat(request);
    if (!reply) {
        if (!cloud_unreachable_since) cloud_unreachable_since = std::chrono::system_clock::now();
        co_return std::move(reply).error().context("heartbeat");
    }
    cloud_unreachable_since.reset();
    seen_config_version = reply->config_version;
    commands_pending = commands_pending || reply->commands_pending;
    ++heartbeat_seq;
    co_return Status{};
}

asio::awaitable<void> Shipper::collect(std::optional<std::string> ts) {
    std::vector<std::string> uids;
    for (auto& device : co_await source->devices()) {
        if (!disabled_devices.count(device.device_uid)) uids.push_back(device.device_uid);
        if (config.offline_collection) devices_seen[device.device_uid] = std::move(device);
    }
    if (config.offline_collection) keep_seen_devices();

    // The polls run on this strand, so they interleave but never run in parallel; as many start
    // at once as the source serves, the others as earlier ones finish. Each has until the limit,
    // counted from now: one that overruns it is abandoned without delaying the others, and one
    // not started by then is not polled this round.
    const auto poll_started = std::chrono::steady_clock::now();
    // Named, not temporaries in the awaited expression: g++ 12 mishandles those in a coroutine.
    auto start_poll = [source = source, polled = std::make_shared<const std::vector<std::string>>(uids)](
                          std::size_t i) { return poll(source, (*polled)[i]); };
    auto polling = util::when_all_within<Reading>(uids.size(), std::move(start_poll), source->poll_concurrency(),
                                                  snapshot_limit);
    auto answers = co_await std::move(polling);
    AV_DEBUG(kTarget, "devices polled", logging::field("count", uids.size()),
             logging::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - poll_started)
                                      .count()));

    devices_polled = uids.size();
    devices_answering = static_cast<std::size_t>(
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a && a->snapshot; }));
    std::vector<model::IngestItem> items;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (!answers[i] || !answers[i]->snapshot) continue;
        const source::Snapshot& snap = *answers[i]->snapshot;
        const std::string& uid = uids[i];
        // One time for the whole round, or the time this device's values were read.
        const std::string& read_at = ts ? *ts : answers[i]->read_at;

        model::IngestItem sample;
        sample.kind = model::kKindTelemetry;
        sample.idempotency_key = util::new_ulid();
        sample.device_uid = uid;
        sample.ts_device = read_at;
        sample.metrics = snap.to_metrics();
        items.push_back(std::move(sample));

        // A status that could not be read says nothing about a change: no events, and the last
        // status that was read stays the baseline for the next poll.
        if (!snap.status_known) continue;
        if (auto it = last_status.find(uid); it != last_status.end()) {
            for (auto [type, severity] : detect_status_events(it->second, snap.status_flags))
                items.push_back(event_item(uid, read_at, type, severity, it->second, snap.status_flags));
        }
        last_status[uid] = snap.status_flags;
    }
    last_tick_items = items.size();
    last_tick_polled = true;
    enqueue_items(std::move(items));
}

namespace {

buffer::StoredItem to_row(model::IngestItem item) {
    buffer::StoredItem row;
    row.payload = model::stored_text(item);
    row.idempotency_key = std::move(item.idempotency_key);
    row.kind = item.kind;
    row.device_uid = std::move(item.device_uid);
    row.ts_device = std::move(item.ts_device);
    return row;
}

}  // namespace

void Shipper::enqueue_item(model::IngestItem item) {
    std::vector<buffer::StoredItem> rows;
    rows.push_back(to_row(std::move(item)));
    if (auto s = buffer->enqueue_stored(std::move(rows)); !s)
        AV_WARN(kTarget, "failed to enqueue telemetry item", logging::field("error", s.error().message()));
}

void Shipper::enqueue_items(std::vector<model::IngestItem> items) {
    if (items.empty()) return;
    const std::size_t count = items.size();
    std::vector<buffer::StoredItem> rows;
    rows.reserve(count);
    for (auto& item : items) rows.push_back(to_row(std::move(item)));
    const auto started = std::chrono::steady_clock::now();
    auto s = buffer->enqueue_stored(std::move(rows));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!s) {
        AV_WARN(kTarget, "failed to enqueue the tick's items; dropping them", logging::field("count", count),
                logging::field("error", s.error().report()));
        return;
    }
    AV_DEBUG(kTarget, "tick items queued", logging::field("count", count), logging::field("ms", took.count()));
}

}  // namespace ampvigil::shipper
