// Delivery of the outbox: the queued items in batches each cycle, per-item verdicts, back-off
// after failures.
#include <algorithm>

#include "logging/logging.hpp"
#include "shipper/shipper.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"

namespace ampvigil::shipper {
namespace {

constexpr const char* kTarget = "ampvigil::shipper";

}  // namespace

std::uint32_t backoff_skip(std::uint32_t streak) {
    std::uint32_t exponent = std::min<std::uint32_t>(streak, 6);
    if (exponent == 0) return 0;
    return std::min<std::uint32_t>((1u << (exponent - 1)) - 1, 5);
}

std::uint64_t Shipper::max_drain_batches() const {
    const std::uint64_t own = (static_cast<std::uint64_t>(last_tick_items) + kBatchSize - 1) / kBatchSize;
    return own + kBacklogBatchesPerDrain;
}

asio::awaitable<void> Shipper::drain() {
    const auto started = std::chrono::steady_clock::now();
    DrainReport report;
    auto finish = [&] {
        report.took = std::chrono::steady_clock::now() - started;
        report.finished = std::chrono::system_clock::now();
        last_drain = report;
        if (report.attempted)
            AV_DEBUG(kTarget, "drain finished", logging::field("batches", report.batches),
                     logging::field("offered", report.offered), logging::field("left", report.left),
                     logging::field("failed", report.failed),
                     logging::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(report.took).count()));
    };
    if (drain_skip > 0) {
        --drain_skip;
        finish();
        co_return;
    }
    // Only what is queued now is offered: the loop ends once that many items went out.
    auto queued = buffer->depth();
    if (!queued) {
        AV_WARN(kTarget, "buffer depth failed", logging::field("error", queued.error().message()));
        finish();
        co_return;
    }
    std::uint64_t to_offer = *queued;
    // Keys offered in this drain that a verdict kept: they stay at the front of the queue and
    // are skipped until the next drain.
    std::set<std::string> kept;
    const std::uint64_t max_batches = max_drain_batches();
    while (to_offer > 0) {
        if (report.batches >= max_batches) break;
        if (report.batches > 0 && std::chrono::steady_clock::now() - started > interval) break;
        auto outcome = co_await send_batch(std::min(to_offer, kBatchSize), kept);
        report.attempted = true;
        if (outcome.sent) ++report.batches;
        if (outcome.failed) {
            report.failed = true;
            break;
        }
        report.offered += outcome.sent;
        to_offer -= std::min<std::uint64_t>(to_offer, outcome.consumed);
        if (outcome.consumed == 0 || !outcome.go_on) break;
    }
    report.left = static_cast<std::size_t>(to_offer);
    finish();
}

asio::awaitable<Shipper::BatchOutcome> Shipper::send_batch(std::uint64_t limit, std::set<std::string>& kept) {
    BatchOutcome outcome;
    auto peeked = buffer->peek_stored(kept.size() + limit);
    if (!peeked) {
        AV_WARN(kTarget, "buffer peek failed", logging::field("error", peeked.error().message()));
        co_return outcome;
    }

    // Each stored text goes into the body as it is checked, with no record per item in between.
    model::EncodedIngestBatch batch;
    std::vector<std::string> sent_keys;  // as the items carry them
    std::vector<std::string> corrupt;
    for (auto& row : *peeked) {
        if (kept.count(row.idempotency_key)) continue;
        if (outcome.consumed == limit) break;
        ++outcome.consumed;
        auto key = batch.items.add_stored(row.payload);
        if (key)
            sent_keys.push_back(std::move(*key));
        else
            corrupt.push_back(std::move(row.idempotency_key));
    }
    if (!corrupt.empty()) {
        AV_WARN(kTarget, "dropping corrupt buffered items", logging::field("count", corrupt.size()));
        // A failure finds them corrupt again in a later drain; in this one they are not looked at again.
        if (!buffer->remove(corrupt)) kept.insert(corrupt.begin(), corrupt.end());
    }
    outcome.go_on = true;
    if (batch.items.empty()) co_return outcome;

    batch.batch_id = util::new_ulid();
    batch.ts_device = util::now_rfc3339();
    batch.seq = heartbeat_seq;
    auto reply = co_await client->ingest_encoded(batch);
    outcome.sent = batch.items.size();
    last_delivery = Delivery{std::chrono::system_clock::now(), reply.ok()};
    if (!reply) {
        ++ingest_fail_streak;
        drain_skip = backoff_skip(ingest_fail_streak);
        AV_WARN(kTarget, "drain ingest failed; leaving batch and backing off",
                logging::field("error", reply.error().message()), logging::field("streak", ingest_fail_streak),
                logging::field("skip", drain_skip));
        outcome.failed = true;
        co_return outcome;
    }

    seen_config_version = reply->config_version;
    commands_pending = commands_pending || reply->commands_pending;
    ingest_fail_streak = 0;
    drain_skip = 0;

    std::set<std::string> remove;
    std::vector<std::string> unknown;
    for (const auto& result : reply->results) {
        if (result.status == model::kResultAccepted || result.status == model::kResultDuplicate) {
            remove.insert(result.idempotency_key);
        } else if (result.status == model::kResultRejected) {
            if (result.reason && *result.reason == model::kReasonUnknownDevice) {
                unknown.push_back(result.idempotency_key);
            } else {
                AV_WARN(kTarget, "cloud permanently rejected item; dropping",
                        logging::field("idempotency_key", result.idempotency_key),
                        logging::field("reason", result.reason.value_or("unspecified")));
                remove.insert(result.idempotency_key);
            }
        }
        // Any other status is no decision: the item stays for a later drain.
    }

    if (!unknown.empty()) {
        resync_requested = true;
        auto counts = buffer->record_rejects(unknown);
        if (!counts) {
            AV_WARN(kTarget, "record_rejects failed", logging::field("error", counts.error().message()));
        } else {
            for (const auto& [key, count] : *counts) {
                if (count < kUnknownDeviceRejectLimit) continue;
                AV_WARN(kTarget, "device still unknown after repeated rejects; dropping item",
                        logging::field("idempotency_key", key), logging::field("count", count));
                remove.insert(key);
            }
        }
    }
    bool removed = true;
    if (!remove.empty()) {
        if (auto s = buffer->remove({remove.begin(), remove.end()}); !s) {
            AV_WARN(kTarget, "buffer remove failed", logging::field("error", s.error().message()));
            removed = false;
        }
    }
    // Whatever is still queued from this batch waits for the next drain.
    for (auto& key : sent_keys)
        if (!removed || !remove.count(key)) kept.insert(std::move(key));
    co_return outcome;
}

}  // namespace ampvigil::shipper
