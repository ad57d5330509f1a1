// The outbox: the durable queue of telemetry items the cloud has not accepted yet.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace ampvigil::buffer {

// One queued item, as enqueued and as peeked. `kind` is a model item kind: the outbox keys its
// storage rules on it (newest sample per device, capped events, trimmed metrics).
struct BufferedItem {
    std::string idempotency_key;
    std::uint8_t kind = 0;
    std::string device_uid;
    std::string ts_device;
    json::Value payload;  // the whole ingest item as a JSON tree; null when stored text was corrupt

    friend bool operator==(const BufferedItem&, const BufferedItem&) = default;
};

// One queued item with its payload as the outbox keeps it: the compact JSON text of the item's
// tree (model::stored_text). The outbox stores and hands back that text as it is, unparsed.
struct StoredItem {
    std::string idempotency_key;
    std::uint8_t kind = 0;
    std::string device_uid;
    std::string ts_device;
    std::string payload;

    friend bool operator==(const StoredItem&, const StoredItem&) = default;
};

// (idempotency key, reject count after this call)
using RejectCount = std::pair<std::string, std::uint32_t>;

// Operations are short blocking calls, safe to make from several threads at once.
class Buffer {
public:
    virtual ~Buffer() = default;

    // Queues an item; a key that is already queued is ignored without an error.
    virtual Status enqueue(BufferedItem item) = 0;
    // Queues several items in the given order, each under the same rules as `enqueue`, in one
    // commit: all of them are queued or, on failure, none (and nothing else changes).
    virtual Status enqueue_many(std::vector<BufferedItem> items) = 0;
    // As enqueue_many, for items whose payload is text already.
    virtual Status enqueue_stored(std::vector<StoredItem> items) = 0;
    // The oldest items first, at most `limit`; nothing is removed.
    virtual Result<std::vector<BufferedItem>> peek_batch(std::uint64_t limit) = 0;
    // As peek_batch, each payload as its stored text.
    virtual Result<std::vector<StoredItem>> peek_stored(std::uint64_t limit) = 0;
    // Removes the items with these keys, all or none; unknown keys are not an error.
    virtual Status remove(const std::vector<std::string>& keys) = 0;
    // Counts one more rejection for each key; one pair per key in the given order, 0 for a
    // key that is not queued. All or none.
    virtual Result<std::vector<RejectCount>> record_rejects(const std::vector<std::string>& keys) = 0;
    // Number of queued items of every kind.
    virtual Result<std::uint64_t> depth() = 0;
    // The devices that have queued items, each once, in byte order.
    virtual Result<std::vector<std::string>> device_uids() = 0;
    // The declarations of the devices the agent has seen, kept beside their items so that a
    // device gone from the source before its items were delivered can still be declared after
    // a restart. `keep_declarations` replaces the whole set, in one commit.
    virtual Status keep_declarations(const std::vector<model::DeviceDecl>& devices) = 0;
    // The kept declarations in device order; a stored one that no longer reads is left out.
    virtual Result<std::vector<model::DeviceDecl>> kept_declarations() = 0;
};

}  // namespace ampvigil::buffer
