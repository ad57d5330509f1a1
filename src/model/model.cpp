// Encoding and decoding of the wire records. Writers emit keys in declared order straight into
// a string; readers go through json::ObjectReader so that missing, duplicate and mistyped keys
// fail with the reader's messages and positions.
#include "model/model.hpp"

#include <cmath>

namespace ampvigil::model {

namespace {

// Writes `{"a":1,"b":2}` one member at a time.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // The closing brace comes from the destructor, so the text is complete only once the writer is
    // gone. Encoders that return the string end the writer's scope first.
    ~ObjectWriter() { out_ += '}'; }
    // A copy would write a second closing brace.
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Writes the comma if one is due, the quoted key and the colon, then hands back the buffer.
    // The caller must append exactly one value before the next key: key("a") += "1" followed by
    // key("b") leaves {"a":1,"b": in the buffer.
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        json::append_string(out_, k);
        out_ += ':';
        return out_;
    }
    void string(std::string_view k, std::string_view v) { json::append_string(key(k), v); }
    void unsigned_int(std::string_view k, std::uint64_t v) { key(k) += std::to_string(v); }
    void value(std::string_view k, const json::Value& v) { json::append_compact(key(k), v); }
    // An absent value leaves the key out; it is not written as null.
    void optional_string(std::string_view k, const std::optional<std::string>& v) {
        if (v) string(k, *v);
    }

private:
    // The caller's string, which must outlive the writer. It may already hold text, as it does
    // when one object is nested in another.
    std::string& out_;
    // Kept per writer, so that a nested object starts without a comma whatever the outer one has
    // written.
    bool first_ = true;
};

// The append functions add one complete object at the end of `out` and leave what is already there
// alone, so they serve for nested objects and list elements too.
void append(std::string& out, const AgentInfo& r) {
    ObjectWriter w(out);
    w.string("hostname", r.hostname);
    w.unsigned_int("platform", r.platform);
    w.unsigned_int("arch", r.arch);
    w.string("version", r.version);
}

void append(std::string& out, const HeartbeatAgent& r) {
    ObjectWriter w(out);
    w.string("version", r.version);
    w.unsigned_int("buffer_depth", r.buffer_depth);
    // Unlike the optional keys elsewhere, this one is written in either case, with null for no
    // error.
    if (r.last_error)
        w.string("last_error", *r.last_error);
    else
        w.key("last_error") += "null";
}

void append(std::string& out, const IngestItem& r) {
    ObjectWriter w(out);
    w.unsigned_int("kind", r.kind);
    w.string("idempotency_key", r.idempotency_key);
    w.string("device_uid", r.device_uid);
    w.string("ts_device", r.ts_device);
    // These tests ask whether there is a value, not whether it is zero: a type of 0 is written.
    if (r.type) w.unsigned_int("type", *r.type);
    if (r.severity) w.unsigned_int("severity", *r.severity);
    if (r.payload) w.value("payload", *r.payload);
    // An empty map still gives "metrics":{}; only an absent one leaves the key out.
    if (r.metrics) {
        // std::map orders its keys byte-wise, which is the order the cloud expects.
        std::string& o = w.key("metrics");
        // Must end before the outer writer's next key, since its destructor closes the metrics
        // object. The enclosing block sees to that.
        ObjectWriter m(o);
        for (const auto& [name, v] : *r.metrics) m.value(name, v);
    }
    w.optional_string("metric", r.metric);
    if (r.value) json::append_double(w.key("value"), *r.value);  // non-finite becomes null
}

void append(std::string& out, const DeviceDecl& r) {
    ObjectWriter w(out);
    w.string("device_uid", r.device_uid);
    w.unsigned_int("source", r.source);
    w.unsigned_int("identity_method", r.identity_method);
    w.optional_string("vendor", r.vendor);
    w.optional_string("model", r.model);
    w.optional_string("serial_raw", r.serial_raw);
    w.optional_string("vid_pid", r.vid_pid);
    w.optional_string("port_path", r.port_path);
    w.optional_string("ip", r.ip);
    w.optional_string("sysname", r.sysname);
    // A list that is present but empty gives "capabilities":[], while an absent one writes no key.
    if (r.capabilities) {
        std::string& o = w.key("capabilities");
        o += '[';
        for (std::size_t i = 0; i < r.capabilities->size(); ++i) {
            // A comma goes before each element but the first, so two entries give ["a","b"] with
            // none trailing.
            if (i) o += ',';
            json::append_string(o, (*r.capabilities)[i]);
        }
        o += ']';
    }
    w.optional_string("name", r.name);
    w.optional_string("description", r.description);
    w.optional_string("firmware", r.firmware);
}

// For records that a single append writes in full. The writer inside append has closed the object
// by the time the string is returned.
template <class T>
std::string encode_one(const T& r) {
    std::string out;
    append(out, r);
    return out;
}

}  // namespace

// ---- encoding ------------------------------------------------------------------------------

std::string encode(const EnrollRequest& r) {
    std::string out;
    {
        // The inner block ends this writer before the return, so that the closing brace is already
        // in `out`.
        ObjectWriter w(out);
        w.string("enrollment_code", r.enrollment_code);
        // The key is written while the argument is evaluated, so it stands in the buffer before
        // append adds the nested object as its value.
        append(w.key("agent"), r.agent);
    }
    return out;
}

std::string encode(const HeartbeatRequest& r) {
    std::string out;
    {
        ObjectWriter w(out);
        w.unsigned_int("seq", r.seq);
        w.string("ts_device", r.ts_device);
        append(w.key("agent"), r.agent);
    }
    return out;
}

std::string encode(const IngestItem& r) { return encode_one(r); }

std::string encode(const IngestBatch& r) {
    // Items are encoded one by one and passed to the overload below, so both batch types share one
    // layout and the same items give the same bytes. The braces fill the members in their declared
    // order.
    EncodedIngestBatch encoded{r.batch_id, r.ts_device, r.seq, {}};
    for (const auto& item : r.items) encoded.items.add(item);
    return encode(encoded);
}

std::string encode(const EncodedIngestBatch& r) {
    std::string out;
    // The items make up the bulk of a long batch. The extra 256 is room for the other keys; if
    // they need more, the string simply grows.
    out.reserve(256 + r.items.text().size());
    {
        ObjectWriter w(out);
        w.string("batch_id", r.batch_id);
        w.string("ts_device", r.ts_device);
        w.unsigned_int("seq", r.seq);
        std::string& o = w.key("items");
        o += '[';
        // Already JSON objects joined by commas, so the text goes in as it stands between the
        // brackets. With no items the result is "items":[].
        o += r.items.text();
        o += ']';
    }
    return out;
}

// Keeps text_ ready to stand between brackets: the first item goes in bare and later ones after a
// comma, so two calls give {...},{...} and a count of 2. Encoding early lets a caller see the size
// of the text before the batch is built.
void EncodedItems::add(const IngestItem& item) {
    if (count_) text_ += ',';
    append(text_, item);
    ++count_;
}

std::string encode(const DeviceDecl& r) { return encode_one(r); }

std::string encode(const DevicesSyncRequest& r) {
    std::string out;
    {
        ObjectWriter w(out);
        std::string& o = w.key("devices");
        o += '[';
        // An empty list is sent as {"devices":[]}, not as a missing key.
        for (std::size_t i = 0; i < r.devices.size(); ++i) {
            if (i) o += ',';
            append(o, r.devices[i]);
        }
        o += ']';
    }
    return out;
}

std::string encode(const AckRequest& r) {
    std::string out;
    {
        ObjectWriter w(out);
        w.unsigned_int("status", r.status);
        // An absent result leaves no key between status and ts_device.
        if (r.result) w.value("result", *r.result);
        w.string("ts_device", r.ts_device);
    }
    return out;
}

// The value-tree twin of append for an IngestItem: the same keys, left out under the same
// conditions. A change to one must be made in the other and in decode, or an item will not come
// back whole through ingest_item_from_value.
json::Value to_value(const IngestItem& item) {
    json::Value v = json::Value::object();
    v["kind"] = item.kind;
    v["idempotency_key"] = item.idempotency_key;
    v["device_uid"] = item.device_uid;
    v["ts_device"] = item.ts_device;
    if (item.type) v["type"] = *item.type;
    if (item.severity) v["severity"] = *item.severity;
    if (item.payload) v["payload"] = *item.payload;
    if (item.metrics) {
        json::Value m = json::Value::object();
        for (const auto& [name, value] : *item.metrics) m[name] = value;
        v["metrics"] = std::move(m);
    }
    if (item.metric) v["metric"] = *item.metric;
    if (item.value) {
        // JSON has no NaN or infinity. Null is also what the text encoder writes for them.
        if (std::isfinite(*item.value))
            v["value"] = *item.value;
        else
            v["value"] = nullptr;
    }
    return v;
}

// Turns the tree into a Node and runs the decode used for parsed text, so both ways in meet the
// same checks. On failure the caller gets decode's error and the partly filled item is dropped.
Result<IngestItem> ingest_item_from_value(const json::Value& value) {
    IngestItem item;
    if (auto s = decode(json::from_value(value), item); !s) return std::move(s).error();
    return item;
}

// ---- decoding ------------------------------------------------------------------------------

namespace {

using json::ObjectReader;

// The keys here are free names rather than a fixed set, so the members are walked by hand. Null
// makes the map absent, {} gives a map that is present but empty, and a list or a string is a type
// error.
Status decode_metrics(const json::Node& n, std::optional<std::map<std::string, json::Value>>& out) {
    if (n.kind == json::Node::Kind::null) {
        out.reset();
        return {};
    }
    if (n.kind != json::Node::Kind::object) return json::type_error(n, "a map");
    std::map<std::string, json::Value> metrics;
    // A repeated name is accepted here, unlike a repeated key of a record: {"t":1,"t":2} gives t =
    // 2.
    for (const auto& m : n.members) metrics[m.key] = json::to_value(m.value);  // last one wins
    out = std::move(metrics);
    return {};
}

}  // namespace

// Reads the keys that append and to_value write. Each field call takes one key, and finish()
// yields the outcome of the whole chain. The four keys without ObjectReader::optional must be
// present. Use `out` only when the status is good.
Status decode(const json::Node& n, IngestItem& out) {
    return ObjectReader(n, "IngestItem")
        .field("kind", out.kind)
        .field("idempotency_key", out.idempotency_key)
        .field("device_uid", out.device_uid)
        .field("ts_device", out.ts_device)
        .field("type", out.type, ObjectReader::optional)
        .field("severity", out.severity, ObjectReader::optional)
        .field("payload", out.payload, ObjectReader::optional)
        .field_with("metrics", ObjectReader::optional, [&out](const json::Node& m) { return decode_metrics(m, out.metrics); })
        .field("metric", out.metric, ObjectReader::optional)
        .field("value", out.value, ObjectReader::optional)
        .finish();
}

// None of the keys is optional: a reply that lacks client_secret, for instance, is an error.
Status decode(const json::Node& n, EnrollResponse& out) {
    return ObjectReader(n, "EnrollResponse")
        .field("agent_id", out.agent_id)
        .field("client_id", out.client_id)
        .field("client_secret", out.client_secret)
        .field("token_url", out.token_url)
        .field("config_version", out.config_version)
        .finish();
}

// expires_in is required like the other two, so a token with no stated lifetime is refused.
Status decode(const json::Node& n, TokenResponse& out) {
    return ObjectReader(n, "TokenResponse")
        .field("access_token", out.access_token)
        .field("token_type", out.token_type)
        .field("expires_in", out.expires_in)
        .finish();
}

// There is no default for enabled; a device entry without it fails.
Status decode(const json::Node& n, ConfigDevice& out) {
    return ObjectReader(n, "ConfigDevice").field("device_uid", out.device_uid).field("enabled", out.enabled).finish();
}

// A missing interval or grace period is an error, and no default is put in its place.
Status decode(const json::Node& n, ConfigResponse& out) {
    return ObjectReader(n, "ConfigResponse")
        .field("config_version", out.config_version)
        .field("heartbeat_interval_s", out.heartbeat_interval_s)
        .field("grace_s", out.grace_s)
        .field("sampling", out.sampling)  // any value, null included, but the key must be there
        .field("devices", out.devices)
        .finish();
}

Status decode(const json::Node& n, HeartbeatResponse& out) {
    return ObjectReader(n, "HeartbeatResponse")
        .field("server_time", out.server_time)
        .field("commands_pending", out.commands_pending)
        .field("config_version", out.config_version)
        .finish();
}

// Only the reason may be missing. The idempotency_key has the name of the key sent with each
// IngestItem, so a result can be matched to its item without relying on order.
Status decode(const json::Node& n, IngestResultItem& out) {
    return ObjectReader(n, "IngestResultItem")
        .field("idempotency_key", out.idempotency_key)
        .field("status", out.status)
        .field("reason", out.reason, ObjectReader::optional)
        .finish();
}

// The results key must be there even when it has nothing to list.
Status decode(const json::Node& n, IngestResponse& out) {
    return ObjectReader(n, "IngestResponse")
        .field("server_time", out.server_time)
        .field("results", out.results)
        .field("commands_pending", out.commands_pending)
        .field("config_version", out.config_version)
        .finish();
}

Status decode(const json::Node& n, DevicesSyncResponse& out) {
    return ObjectReader(n, "DevicesSyncResponse").field("mapping", out.mapping).finish();
}

// A command without not_after or signature does not decode at all. This step looks at the keys and
// their types only; it neither compares the times with the clock nor checks the signature.
Status decode(const json::Node& n, Command& out) {
    return ObjectReader(n, "Command")
        .field("command_id", out.command_id)
        .field("device_uid", out.device_uid)
        .field("type", out.type)
        .field("params", out.params, ObjectReader::optional)  // absent or null: null
        .field("not_after", out.not_after)
        .field("signature", out.signature)
        .field("issued_at", out.issued_at)
        .finish();
}

// Mirrors append for a DeviceDecl: the three keys written unconditionally there are required here,
// and the ones it may leave out are optional. A key added on one side needs its partner on the
// other.
Status decode(const json::Node& n, DeviceDecl& out) {
    return ObjectReader(n, "DeviceDecl")
        .field("device_uid", out.device_uid)
        .field("source", out.source)
        .field("identity_method", out.identity_method)
        .field("vendor", out.vendor, ObjectReader::optional)
        .field("model", out.model, ObjectReader::optional)
        .field("serial_raw", out.serial_raw, ObjectReader::optional)
        .field("vid_pid", out.vid_pid, ObjectReader::optional)
        .field("port_path", out.port_path, ObjectReader::optional)
        .field("ip", out.ip, ObjectReader::optional)
        .field("sysname", out.sysname, ObjectReader::optional)
        .field("capabilities", out.capabilities, ObjectReader::optional)
        .field("name", out.name, ObjectReader::optional)
        .field("description", out.description, ObjectReader::optional)
        .field("firmware", out.firmware, ObjectReader::optional)
        .finish();
}

// Goes through field_with because null needs its own treatment: {} and {"commands":null} are both
// accepted, and any other value is left to the decoding of the list.
Status decode(const json::Node& n, CommandsResponse& out) {
    return ObjectReader(n, "CommandsResponse")
        .field_with("commands", ObjectReader::optional,
                    [&out](const json::Node& c) -> Status {
                        if (c.kind == json::Node::Kind::null) {  // null means none, like absence
                            // Clearing matters when `out` is reused, as it may still hold the
                            // commands of an earlier reply.
                            out.commands.clear();
                            return {};
                        }
                        return decode(c, out.commands);
                    })
        .finish();
}

}  // namespace ampvigil::model
