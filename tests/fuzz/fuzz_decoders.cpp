// Every response decoder, and the stored-item decoder, on one parsed document. Decoders fail
// cleanly or succeed; a decoded IngestItem survives encoding and the generic tree unchanged.
// The drain's way from an outbox text to the wire takes and refuses exactly the texts the way
// through the generic tree takes and refuses, and encodes them byte for byte alike.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "model/model.hpp"

using namespace ampvigil;

namespace {

template <class T>
bool run(const json::Node& node) {
    T out{};
    auto s = model::decode(node, out);
    if (!s) FUZZ_CHECK(!s.error().message().empty());
    return s.ok();
}

void check_item(const json::Node& node) {
    model::IngestItem item;
    if (!model::decode(node, item)) return;
    std::string text = model::encode(item);
    auto back = model::decode_body<model::IngestItem>(text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == item);
    FUZZ_CHECK(model::encode(*back) == text);
    auto from_tree = model::ingest_item_from_value(model::to_value(item));
    FUZZ_CHECK(from_tree.ok());
    FUZZ_CHECK(*from_tree == item);
    FUZZ_CHECK(model::stored_text(item) == json::write_compact(model::to_value(item)));
}

void check_stored(std::string_view text) {
    model::EncodedItems items;
    auto key = items.add_stored(text);
    auto tree = json::parse_value(text);
    auto item = tree ? model::ingest_item_from_value(*tree) : Result<model::IngestItem>(Error("not json"));
    FUZZ_CHECK(key.ok() == item.ok());
    if (!item) {
        FUZZ_CHECK(items.empty() && items.text().empty());
        return;
    }
    FUZZ_CHECK(*key == item->idempotency_key);
    FUZZ_CHECK(items.text() == model::encode(*item));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_stored(text);
    auto node = json::parse(text);
    if (!node) return 0;
    run<model::EnrollResponse>(*node);
    run<model::TokenResponse>(*node);
    run<model::ConfigDevice>(*node);
    run<model::ConfigResponse>(*node);
    run<model::HeartbeatResponse>(*node);
    run<model::IngestResultItem>(*node);
    run<model::IngestResponse>(*node);
    run<model::DevicesSyncResponse>(*node);
    run<model::Command>(*node);
    run<model::CommandsResponse>(*node);
    check_item(*node);
    return 0;
}
