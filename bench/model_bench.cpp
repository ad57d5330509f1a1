// Encode and decode cost of a full ingest batch (100 items, as the drain sends them).
#include <benchmark/benchmark.h>

#include "model/model.hpp"
#include "util/json.hpp"
#include "util/ulid.hpp"

using namespace ampvigil;

namespace {

// Each benchmark below handles this many items or results per iteration and passes the same
// constant to SetItemsProcessed, so the reported items per second stay right if it changes.
constexpr int kBatchItems = 100;

// A realistic mix: nine telemetry samples with a dozen metrics for every status event.
model::IngestBatch make_batch() {
    model::IngestBatch batch{util::new_ulid(), "2026-03-01T10:15:42Z", 1234, {}};
    for (int i = 0; i < kBatchItems; ++i) {
        model::IngestItem item;
        item.idempotency_key = util::new_ulid();
        // Eight device uids take turns: items 0, 8 and 16 all belong to the device ending in
        // 10.0.0.0.
        item.device_uid = "snmp:sysoid:1.3.6.1.4.1.318.1.3.27:10.0.0." + std::to_string(i % 8);
        item.ts_device = "2026-03-01T10:15:42Z";
        // Items 9, 19 and so on up to 99 become events, which makes 10 events and 90 telemetry
        // items in a batch of 100.
        if (i % 10 == 9) {
            item.kind = model::kKindEvent;
            item.type = model::kEventOnBattery;
            item.severity = model::kSeverityWarning;
            item.payload = json::Value{{"from", "online"}, {"to", "on_battery"}};
        } else {
            item.kind = model::kKindTelemetry;
            // The values mix integers, fractions, a string and a null, so encoding and decoding
            // meet several JSON types and not only numbers.
            item.metrics = std::map<std::string, json::Value>{
                {"battery.charge", 100},         {"battery.runtime", 3540},     {"battery.voltage", 27.3},
                {"battery.temperature", 31.5},  {"input.voltage", 229.8},      {"input.frequency", 50.0},
                {"output.voltage", 230.1},      {"output.current", 1.7},       {"output.frequency", 50.0},
                {"ups.load", 23},               {"ups.status", "OL"},          {"ups.alarm", nullptr},
            };
        }
        batch.items.push_back(std::move(item));
    }
    return batch;
}

void BM_EncodeBatch(benchmark::State& state) {
    auto batch = make_batch();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = model::encode(batch);
        // The batch doesn't change between iterations, so the size kept from the last one holds
        // for all of them.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // One iteration is a whole batch: 1000 iterations count as 100,000 items.
    state.SetItemsProcessed(state.iterations() * kBatchItems);
}
BENCHMARK(BM_EncodeBatch);

// The outbox keeps one item per row as text; the drain decodes each of them.
void BM_DecodeItemsFromText(benchmark::State& state) {
    auto batch = make_batch();
    std::vector<std::string> rows;
    // The rows are encoded before the timed loop, so only decoding is measured.
    for (const auto& item : batch.items) rows.push_back(model::encode(item));
    for (auto _ : state) {
        for (const auto& row : rows) {
            auto item = model::decode_body<model::IngestItem>(row);
            benchmark::DoNotOptimize(item);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchItems);
}
BENCHMARK(BM_DecodeItemsFromText);

// The same through the generic tree: write it as the outbox does, parse and decode it back.
void BM_ItemsThroughTree(benchmark::State& state) {
    auto batch = make_batch();
    std::vector<std::string> rows;
    // These rows are written from the generic tree, not by model::encode, so both directions of
    // this path use the tree form.
    for (const auto& item : batch.items) rows.push_back(json::write_compact(model::to_value(item)));
    for (auto _ : state) {
        for (const auto& row : rows) {
            auto tree = json::parse_value(row);
            auto item = model::ingest_item_from_value(*tree);
            benchmark::DoNotOptimize(item);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchItems);
}
BENCHMARK(BM_ItemsThroughTree);

void BM_ItemsToTreeText(benchmark::State& state) {
    auto batch = make_batch();
    for (auto _ : state) {
        for (const auto& item : batch.items) {
            // Each pass pays for both building the tree and writing it as text; nothing is parsed
            // here.
            std::string text = json::write_compact(model::to_value(item));
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatchItems);
}
BENCHMARK(BM_ItemsToTreeText);

// The reply to a full batch: one result per item.
void BM_DecodeIngestResponse(benchmark::State& state) {
    std::string body = R"({"server_time":"2026-03-01T10:15:43Z","results":[)";
    for (int i = 0; i < kBatchItems; ++i) {
        // The comma goes before each entry except the first, so 100 results get 99 commas and the
        // array stays valid JSON.
        if (i) body += ',';
        body += R"({"idempotency_key":")" + util::new_ulid() + R"(","status":1})";
    }
    body += R"(],"commands_pending":false,"config_version":7})";
    for (auto _ : state) {
        auto r = model::decode_body<model::IngestResponse>(body);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * kBatchItems);
}
BENCHMARK(BM_DecodeIngestResponse);

// Round trip of the whole batch body, for scale.
void BM_DecodeBatchBodyAsTree(benchmark::State& state) {
    // Encoding happens once, outside the timing. The loop measures parsing the whole body into a
    // tree, without the step from the tree to model types.
    std::string text = model::encode(make_batch());
    for (auto _ : state) {
        auto tree = json::parse_value(text);
        benchmark::DoNotOptimize(tree);
    }
    state.SetItemsProcessed(state.iterations() * kBatchItems);
}
BENCHMARK(BM_DecodeBatchBodyAsTree);

}  // namespace

BENCHMARK_MAIN();
