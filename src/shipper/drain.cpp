// Delivery of the outbox: one batch per cycle, per-item verdicts, back-off after failures.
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

asio::awaitable<void> Shipper::drain() {
    if (drain_skip > 0) {
        --drain_skip;
        co_return;
    }
    auto peeked = buffer->peek_batch(kBatchSize);
    if (!peeked) {
        AV_WARN(kTarget, "buffer peek failed", logging::field("error", peeked.error().message()));
        co_return;
    }
    if (peeked->empty()) co_return;

    model::IngestBatch batch;
    std::vector<std::string> corrupt;
    for (const auto& row : *peeked) {
        auto item = model::ingest_item_from_value(row.payload);
        if (item)
            batch.items.push_back(std::move(*item));
        else
            corrupt.push_back(row.idempotency_key);
    }
    if (!corrupt.empty()) {
        AV_WARN(kTarget, "dropping corrupt buffered items", logging::field("count", corrupt.size()));
        (void)buffer->remove(corrupt);  // a failure finds them corrupt again next time
    }
    if (batch.items.empty()) co_return;

    batch.batch_id = util::new_ulid();
    batch.ts_device = util::now_rfc3339();
    batch.seq = heartbeat_seq;
    auto reply = co_await client->ingest(batch);
    last_delivery = Delivery{std::chrono::system_clock::now(), reply.ok()};
    if (!reply) {
        ++ingest_fail_streak;
        drain_skip = backoff_skip(ingest_fail_streak);
        AV_WARN(kTarget, "drain ingest failed; leaving batch and backing off",
                logging::field("error", reply.error().message()), logging::field("streak", ingest_fail_streak),
                logging::field("skip", drain_skip));
        co_return;
    }

    seen_config_version = reply->config_version;
    commands_pending = commands_pending || reply->commands_pending;
    ingest_fail_streak = 0;
    drain_skip = 0;

    std::vector<std::string> remove;
    std::vector<std::string> unknown;
    for (const auto& result : reply->results) {
        if (result.status == model::kResultAccepted || result.status == model::kResultDuplicate) {
            remove.push_back(result.idempotency_key);
        } else if (result.status == model::kResultRejected) {
            if (result.reason && *result.reason == model::kReasonUnknownDevice) {
                unknown.push_back(result.idempotency_key);
            } else {
                AV_WARN(kTarget, "cloud permanently rejected item; dropping",
                        logging::field("idempotency_key", result.idempotency_key),
                        logging::field("reason", result.reason.value_or("unspecified")));
                remove.push_back(result.idempotency_key);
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
                remove.push_back(key);
            }
        }
    }
    if (!remove.empty()) {
        if (auto s = buffer->remove(remove); !s)
            AV_WARN(kTarget, "buffer remove failed", logging::field("error", s.error().message()));
    }
}

}  // namespace ampvigil::shipper
