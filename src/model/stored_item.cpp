// The outbox's text of an IngestItem, and the way from that text to the item's encoding on the
// wire without a generic tree or a record in between. Both must give byte for byte what the
// slower way through json::Value and IngestItem gives: the outbox file and the ingest bodies stay
// as they were.
#include <charconv>

#include <fmt/format.h>

#include "model/model.hpp"

namespace ampvigil::model {

namespace {

void append_unsigned(std::string& out, std::uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_key(std::string& out, bool& first, std::string_view key) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
}

// The members of a stored item that decoding reads. A key given more than once counts with its
// last value, as the generic tree keeps only that one.
struct Members {
    const json::Node* kind = nullptr;
    const json::Node* idempotency_key = nullptr;
    const json::Node* device_uid = nullptr;
    const json::Node* ts_device = nullptr;
    const json::Node* type = nullptr;
    const json::Node* severity = nullptr;
    const json::Node* payload = nullptr;
    const json::Node* metrics = nullptr;
    const json::Node* metric = nullptr;
    const json::Node* value = nullptr;
};

Members members_of(const json::Node& node) {
    Members m;
    for (const auto& member : node.members) {
        const std::string& k = member.key;
        const json::Node* v = &member.value;
        if (k == "kind") m.kind = v;
        else if (k == "idempotency_key") m.idempotency_key = v;
        else if (k == "device_uid") m.device_uid = v;
        else if (k == "ts_device") m.ts_device = v;
        else if (k == "type") m.type = v;
        else if (k == "severity") m.severity = v;
        else if (k == "payload") m.payload = v;
        else if (k == "metrics") m.metrics = v;
        else if (k == "metric") m.metric = v;
        else if (k == "value") m.value = v;
    }
    return m;
}

// Absent and null are the same for an optional member: it is left out.
bool present(const json::Node* node) { return node && node->kind != json::Node::Kind::null; }

Error missing(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

// Checks the item the way decoding an IngestItem from the stored tree does, then writes its
// encoding and gives its key; `out` is left as it was when the item is refused.
Result<std::string> append_stored(std::string& out, const json::Node& node) {
    using Kind = json::Node::Kind;
    if (node.kind != Kind::object) return json::type_error(node, "struct IngestItem");
    const Members m = members_of(node);
    if (!m.kind) return missing("kind");
    std::uint8_t kind = 0;
    if (auto s = json::decode(*m.kind, kind); !s) return std::move(s).error();
    const std::pair<const json::Node*, std::string_view> strings[] = {
        {m.idempotency_key, "idempotency_key"}, {m.device_uid, "device_uid"}, {m.ts_device, "ts_device"}};
    for (const auto& [n, key] : strings) {
        if (!n) return missing(key);
        if (n->kind != Kind::string) return json::type_error(*n, "a string");
    }
    std::optional<std::uint8_t> type, severity;
    if (m.type) {
        if (auto s = json::decode(*m.type, type); !s) return std::move(s).error();
    }
    if (m.severity) {
        if (auto s = json::decode(*m.severity, severity); !s) return std::move(s).error();
    }
    if (present(m.metrics) && m.metrics->kind != Kind::object) return json::type_error(*m.metrics, "a map");
    if (present(m.metric) && m.metric->kind != Kind::string) return json::type_error(*m.metric, "a string");
    std::optional<double> value;
    if (m.value) {
        if (auto s = json::decode(*m.value, value); !s) return std::move(s).error();
    }

    // Declared order, as encode(IngestItem) writes it.
    bool first = true;
    out += '{';
    append_key(out, first, "kind");
    append_unsigned(out, kind);
    append_key(out, first, "idempotency_key");
    json::append_string(out, m.idempotency_key->text);
    append_key(out, first, "device_uid");
    json::append_string(out, m.device_uid->text);
    append_key(out, first, "ts_device");
    json::append_string(out, m.ts_device->text);
    if (type) {
        append_key(out, first, "type");
        append_unsigned(out, *type);
    }
    if (severity) {
        append_key(out, first, "severity");
        append_unsigned(out, *severity);
    }
    if (present(m.payload)) {
        append_key(out, first, "payload");
        json::append_canonical(out, *m.payload);
    }
    if (present(m.metrics)) {
        append_key(out, first, "metrics");
        json::append_canonical(out, *m.metrics);
    }
    if (present(m.metric)) {
        append_key(out, first, "metric");
        json::append_string(out, m.metric->text);
    }
    if (value) {
        append_key(out, first, "value");
        json::append_double(out, *value);
    }
    out += '}';
    return m.idempotency_key->text;
}

}  // namespace

std::string stored_text(const IngestItem& item) {
    // Keys in ascending byte order, as the tree keeps them.
    std::string out;
    out.reserve(128 + (item.metrics ? item.metrics->size() * 32 : 0));
    bool first = true;
    out += '{';
    append_key(out, first, "device_uid");
    json::append_string(out, item.device_uid);
    append_key(out, first, "idempotency_key");
    json::append_string(out, item.idempotency_key);
    append_key(out, first, "kind");
    append_unsigned(out, item.kind);
    if (item.metric) {
        append_key(out, first, "metric");
        json::append_string(out, *item.metric);
    }
    if (item.metrics) {
        // std::map orders its keys byte-wise, as the tree does.
        append_key(out, first, "metrics");
        out += '{';
        bool first_metric = true;
        for (const auto& [name, v] : *item.metrics) {
            append_key(out, first_metric, name);
            json::append_compact(out, v);
        }
        out += '}';
    }
    if (item.payload) {
        append_key(out, first, "payload");
        json::append_compact(out, *item.payload);
    }
    if (item.severity) {
        append_key(out, first, "severity");
        append_unsigned(out, *item.severity);
    }
    append_key(out, first, "ts_device");
    json::append_string(out, item.ts_device);
    if (item.type) {
        append_key(out, first, "type");
        append_unsigned(out, *item.type);
    }
    if (item.value) {
        append_key(out, first, "value");
        json::append_double(out, *item.value);  // null when not finite
    }
    out += '}';
    return out;
}

Result<std::string> EncodedItems::add_stored(std::string_view stored) {
    auto node = json::parse(stored);
    if (!node) return std::move(node).error();
    const std::size_t mark = text_.size();
    if (count_) text_ += ',';
    auto key = append_stored(text_, *node);
    if (!key) {
        text_.resize(mark);
        return key;
    }
    ++count_;
    return key;
}

}  // namespace ampvigil::model
