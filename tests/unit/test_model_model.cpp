/*
 * Pins the JSON wire format of the agent's messages. Requests are compared with exact expected
 * bytes, responses are decoded from literal bodies, and failed decodes are checked by their
 * message and position. Ingest items get the most cover, since they travel as structs, as JSON
 * trees, as stored text and as encoded bytes, and the tests hold these forms against each other.
 * The last test fixes the numeric codes.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"

using namespace ampvigil;
using namespace ampvigil::model;

namespace {

// Only the four required keys are set and each optional member is left empty, so a test can add
// one member and see its effect alone.
IngestItem minimal_item() {
    IngestItem item;
    item.kind = kKindTelemetry;
    item.idempotency_key = "01HZY3S7J8K9M0N1P2Q3R4S5T6";
    item.device_uid = "mock-ups-1";
    item.ts_device = "2026-03-01T10:15:42Z";
    return item;
}

// The error message of a failed decode, or "" when it succeeded.
template <class T>
std::string decode_error(std::string_view body) {
    auto r = decode_body<T>(body);
    return r.ok() ? std::string() : r.error().message();
}

}  // namespace

// ---- request golden bytes ------------------------------------------------------------------

TEST(ModelEncode, EnrollRequest) {
    EnrollRequest r{"ABCD-1234", AgentInfo{"host-1", 2, 1, "0.1.0"}};
    EXPECT_EQ(encode(r),
              R"({"enrollment_code":"ABCD-1234","agent":{"hostname":"host-1","platform":2,"arch":1,"version":"0.1.0"}})");
}

TEST(ModelEncode, HeartbeatLastErrorNullOrText) {
    // The sequence number is the largest unsigned 64-bit value. Written through a signed integer
    // it would come out as -1, and through a double it would lose its last digits.
    HeartbeatRequest r{18446744073709551615ull, "2026-03-01T10:15:42Z", HeartbeatAgent{"0.1.0", 42, std::nullopt}};
    EXPECT_EQ(encode(r),
              R"({"seq":18446744073709551615,"ts_device":"2026-03-01T10:15:42Z","agent":{"version":"0.1.0","buffer_depth":42,"last_error":null}})");
    r.seq = 0;
    r.agent.buffer_depth = 0;
    // Unlike the optional members of an ingest item, last_error is not left out when unset: it is
    // written as null.
    r.agent.last_error = "boom \"x\"";
    EXPECT_EQ(encode(r),
              R"({"seq":0,"ts_device":"2026-03-01T10:15:42Z","agent":{"version":"0.1.0","buffer_depth":0,"last_error":"boom \"x\""}})");
}

TEST(ModelEncode, IngestItemOmissionsAndFullForms) {
    IngestItem minimal = minimal_item();
    // The closing brace is left off so that each expectation below can append its own keys and
    // then close the object.
    const std::string head =
        R"({"kind":1,"idempotency_key":"01HZY3S7J8K9M0N1P2Q3R4S5T6","device_uid":"mock-ups-1","ts_device":"2026-03-01T10:15:42Z")";
    EXPECT_EQ(encode(minimal), head + "}");

    IngestItem telemetry = minimal;
    // The map sorts its keys by byte value, which puts "Zed" before the lower-case names and "é"
    // last. The values show the number forms: 230.0 keeps its fraction, the integer 100 gains
    // none, and 1e16 is written as 1e+16.
    telemetry.metrics = std::map<std::string, json::Value>{
        {"output.voltage", 230.0}, {"battery.charge", 100}, {"Zed", -1}, {"ups.status", "OL"}, {"a.tiny", 0.00001},
        {"big", 1e16}, {"é", nullptr}};
    EXPECT_EQ(encode(telemetry),
              head + R"(,"metrics":{"Zed":-1,"a.tiny":0.00001,"battery.charge":100,"big":1e+16,"output.voltage":230.0,"ups.status":"OL","é":null}})");

    IngestItem event = minimal;
    event.kind = kKindEvent;
    event.type = 1;
    event.severity = 2;
    // The payload is built with "to" first but written with "from" first, because its object keys
    // come out sorted. The item's own keys keep a fixed order instead, with kind in front.
    event.payload = json::Value{{"to", "on_battery"}, {"from", "online"}};
    EXPECT_EQ(encode(event), R"({"kind":2,"idempotency_key":"01HZY3S7J8K9M0N1P2Q3R4S5T6","device_uid":"mock-ups-1",)"
                             R"("ts_device":"2026-03-01T10:15:42Z","type":1,"severity":2,"payload":{"from":"online","to":"on_battery"}})");

    IngestItem single = minimal;
    single.kind = kKindMetric;
    single.metric = "input.voltage";
    single.value = 229.5;
    // The first 8 characters of head are {"kind": and the character at index 8 is the 1. Replacing
    // that one digit with 3 gives the head of a metric item.
    EXPECT_EQ(encode(single), head.substr(0, 8) + "3" + head.substr(9) + R"(,"metric":"input.voltage","value":229.5})");

    // Each optional on its own, so that every omission rule is seen in isolation.
    IngestItem only_severity = minimal;
    // A member is left out because it is unset, not because it is zero, so severity 0 must appear
    // in the text.
    only_severity.severity = 0;
    EXPECT_EQ(encode(only_severity), head + R"(,"severity":0})");
    IngestItem empty_metrics = minimal;
    // emplace() makes the optional hold an empty map, which is written as {}. An unset one writes
    // no key at all.
    empty_metrics.metrics.emplace();
    EXPECT_EQ(encode(empty_metrics), head + R"(,"metrics":{}})");
    IngestItem null_payload = minimal;
    // Here the optional holds a value, and that value is JSON null. The encoder writes the key, so
    // a present null stays distinct from an absent payload.
    null_payload.payload = json::Value(nullptr);
    EXPECT_EQ(encode(null_payload), head + R"(,"payload":null})");
}

TEST(ModelEncode, NonFiniteValueIsNull) {
    // JSON has no notation for NaN or the infinities, so the encoder must put something else in
    // their place to keep the text parseable.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        IngestItem item = minimal_item();
        item.value = v;
        std::string text = encode(item);
        // The search text includes the closing brace, which also shows that value is the last key
        // written.
        EXPECT_NE(text.find(R"("value":null})"), std::string::npos) << text;
        // Read back, null leaves the value absent.
        auto back = decode_body<IngestItem>(text);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_FALSE(back->value.has_value());
        // The tree form follows the same rule as the text: the key is there and holds null.
        EXPECT_TRUE(to_value(item)["value"].is_null());
    }
}

TEST(ModelEncode, IngestBatch) {
    IngestBatch b{"01HZY3S7J8K9M0N1P2Q3R4S5T7", "2026-03-01T10:15:43Z", 7, {}};
    EXPECT_EQ(encode(b), R"({"batch_id":"01HZY3S7J8K9M0N1P2Q3R4S5T7","ts_device":"2026-03-01T10:15:43Z","seq":7,"items":[]})");
    // Two items show the comma between them. The second gets another key, so a body that repeated
    // one item or swapped the two would not match.
    b.items = {minimal_item(), minimal_item()};
    b.items[1].idempotency_key = "K2";
    EXPECT_EQ(encode(b), R"({"batch_id":"01HZY3S7J8K9M0N1P2Q3R4S5T7","ts_device":"2026-03-01T10:15:43Z","seq":7,"items":[)" +
                             encode(b.items[0]) + "," + encode(b.items[1]) + "]}");
}

TEST(ModelEncode, DeviceDeclAndSync) {
    // The eight empty braces leave the optional members unset, and only the three required keys
    // are written.
    DeviceDecl bare{"snmp:host:10.0.0.5:161", 2, 6, {}, {}, {}, {}, {}, {}, {}, {}};
    EXPECT_EQ(encode(bare), R"({"device_uid":"snmp:host:10.0.0.5:161","source":2,"identity_method":6})");

    DeviceDecl full{"mock-1", 1, 1, "Vendor/Co", "M 1500", "SN\t1", "0764:0501", "/dev/usb/hiddev0", "ups.local",
                    "rack-ups", std::vector<std::string>{"beeper_enable", "beeper_disable"}};
    EXPECT_EQ(encode(full),
              R"({"device_uid":"mock-1","source":1,"identity_method":1,"vendor":"Vendor/Co","model":"M 1500",)"
              R"("serial_raw":"SN\t1","vid_pid":"0764:0501","port_path":"/dev/usb/hiddev0","ip":"ups.local",)"
              R"("sysname":"rack-ups","capabilities":["beeper_enable","beeper_disable"]})");

    DeviceDecl caps_only = bare;
    // An engaged but empty list is written as [], so a device declared with no capabilities
    // differs from one that says nothing about them.
    caps_only.capabilities.emplace();
    caps_only.sysname = "s";
    EXPECT_EQ(encode(caps_only),
              R"({"device_uid":"snmp:host:10.0.0.5:161","source":2,"identity_method":6,"sysname":"s","capabilities":[]})");

    // The device list is not optional: with no devices the key is still written, with an empty
    // array.
    EXPECT_EQ(encode(DevicesSyncRequest{}), R"({"devices":[]})");
    EXPECT_EQ(encode(DevicesSyncRequest{{bare, bare}}), "{\"devices\":[" + encode(bare) + "," + encode(bare) + "]}");
}

TEST(ModelEncode, AckRequest) {
    AckRequest ok{3, json::Value{{"executed", "beeper.enable"}}, "2026-03-01T10:15:42Z"};
    EXPECT_EQ(encode(ok), R"({"status":3,"result":{"executed":"beeper.enable"},"ts_device":"2026-03-01T10:15:42Z"})");
    // An unset result drops its key, where last_error in a heartbeat would become null.
    AckRequest no_result{4, std::nullopt, "2026-03-01T10:15:42Z"};
    EXPECT_EQ(encode(no_result), R"({"status":4,"ts_device":"2026-03-01T10:15:42Z"})");
}

TEST(ModelEncode, StringEscaping) {
    IngestItem item = minimal_item();
    // The explicit length of 16 bytes counts ü as two. The text holds a quote, a backslash,
    // control characters with and without a short escape, and three things that must pass through
    // unescaped: the slash, ü and the byte 0x7f.
    item.device_uid = std::string("q\"b\\s/\x01\x1f\b\f\n\r\tü\x7f", 16);
    std::string text = encode(item);
    EXPECT_NE(text.find(R"("device_uid":"q\"b\\s/\u0001\u001f\b\f\n\r\tü)" "\x7f\""), std::string::npos) << text;
}

// ---- IngestItem round trips ----------------------------------------------------------------

TEST(ModelIngestItem, RoundTripThroughBytesAndTree) {
    IngestItem full = minimal_item();
    full.kind = kKindEvent;
    full.type = 3;
    full.severity = 255;
    // The list mixes an integer, a fraction and a negative number, so a round trip that turned
    // them all into one number type would show up in the comparison.
    full.payload = json::Value{{"from", "online"}, {"to", "low_battery"}, {"n", {1, 2.5, -3}}};
    // Both ends of the 64-bit ranges. The smallest value is written as a subtraction because
    // 9223372036854775808 does not fit a signed literal that could then be negated.
    full.metrics = std::map<std::string, json::Value>{{"x", 18446744073709551615ull}, {"y", -9223372036854775807LL - 1}};
    full.metric = "m";
    full.value = 0.1;
    for (const IngestItem& item : {minimal_item(), full}) {
        auto from_bytes = decode_body<IngestItem>(encode(item));
        ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().message();
        EXPECT_EQ(*from_bytes, item);

        // The second way round skips the text: struct to tree and back. It must give the same item
        // as the way through bytes.
        json::Value tree = to_value(item);
        auto from_tree = ingest_item_from_value(tree);
        ASSERT_TRUE(from_tree.ok()) << from_tree.error().message();
        EXPECT_EQ(*from_tree, item);
        // The tree's text and the encoder agree on the data (the tree sorts the top-level keys).
        EXPECT_EQ(json::parse_value(encode(item)).value(), tree);
    }
    // Four keys, one for each required member: the tree leaves unset members out rather than
    // holding them as null.
    EXPECT_EQ(to_value(minimal_item()).size(), 4u);
}

TEST(ModelIngestItem, DecodeRules) {
    // Has no braces, so each row can add keys behind it. A row that repeats one of these four keys
    // tests the duplicate check.
    const std::string base = R"("kind":1,"idempotency_key":"k","device_uid":"d","ts_device":"t")";
    // Optional keys accept null and absence; unknown keys are ignored.
    auto nulls = decode_body<IngestItem>("{" + base +
                                         R"(,"type":null,"severity":null,"payload":null,"metrics":null,"metric":null,"value":null,"extra":[1]})");
    ASSERT_TRUE(nulls.ok()) << nulls.error().message();
    EXPECT_EQ(*nulls, (IngestItem{1, "k", "d", "t", {}, {}, {}, {}, {}, {}}));

    // An integer is accepted where a floating point number is expected. The reverse is refused:
    // 1.0 for type is an error in the table below.
    auto integral_value = decode_body<IngestItem>("{" + base + R"(,"value":5})");
    ASSERT_TRUE(integral_value.ok());
    EXPECT_EQ(integral_value->value, 5.0);

    struct Case { std::string body; std::string error; };
    // Columns count from 1. A missing field is reported just past the closing brace, so the 56
    // characters of the first body give column 57. A duplicate is reported at the opening quote of
    // the second key, here column 66.
    const Case cases[] = {
        {R"({"idempotency_key":"k","device_uid":"d","ts_device":"t"})", "missing field `kind` at line 1 column 57"},
        {R"({"kind":1,"device_uid":"d","ts_device":"t"})", "missing field `idempotency_key`"},
        {"{" + base + R"(,"kind":1})", "duplicate field `kind` at line 1 column 66"},
        {"{" + base + R"(,"metrics":{"a":1},"metrics":{}})", "duplicate field `metrics`"},
        {"{" + base + R"(,"type":1.0})", "invalid type: floating point `1.0`, expected u8"},
        {"{" + base + R"(,"severity":-1})", "invalid value: integer `-1`, expected u8"},
        {"{" + base + R"(,"metrics":[]})", "invalid type: sequence, expected a map"},
        {"{" + base + R"(,"value":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"kind":"1","idempotency_key":"k","device_uid":"d","ts_device":"t"})", "invalid type: string \"1\", expected u8"},
        {"[]", "invalid type: sequence, expected struct IngestItem at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // Only a part of the message has to match, so most rows leave out the position and state
        // just the reason.
        std::string err = decode_error<IngestItem>(c.body);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.body << " -> " << err;
    }
}

TEST(ModelIngestItem, TreeErrorsCarryNoPosition) {
    // A tree has no source text to point into, so the whole message is compared, to show that
    // nothing follows the reason.
    json::Value tree = to_value(minimal_item());
    tree.erase("device_uid");
    auto r = ingest_item_from_value(tree);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "missing field `device_uid`");
    tree = to_value(minimal_item());
    tree["kind"] = 1.5;
    r = ingest_item_from_value(tree);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid type: floating point `1.5`, expected u8");
}

// ---- the outbox's text and the drain's way from it to the wire -----------------------------

namespace {

// Items that reach every key, omission and escape of the stored text and the encoding.
std::vector<IngestItem> stored_cases() {
    IngestItem telemetry = minimal_item();
    telemetry.device_uid = "snmp:q\"b\\s/\x01\x1f\tü\x7f:10.0.0.1";
    // The key with an embedded NUL needs its length of 7 given, or the string would end after
    // "nul". The other values reach the number limits, negative zero, a nested list and text with
    // quotes and a line break.
    telemetry.metrics = std::map<std::string, json::Value>{
        {"output_voltage", 230.0}, {"battery_charge", 100},       {"Zed", -1},
        {"status_raw", "on \"battery\"\n"}, {"tiny", 0.00001},    {"big", 1e16},
        {"é", nullptr},            {std::string("nul\0key", 7), 2.5}, {"max", 18446744073709551615ull},
        {"min", -9223372036854775807LL - 1}, {"neg_zero", -0.0},   {"list", json::Value::array({1, "x", nullptr, true})}};
    IngestItem event = minimal_item();
    event.kind = kKindEvent;
    event.type = 9;
    event.severity = 3;
    event.payload = json::Value{{"to", 34}, {"from", 1}, {"nested", {{"b", {1.5, false}}, {"a", "\\u"}}}};
    IngestItem empty_metrics = minimal_item();
    empty_metrics.metrics = std::map<std::string, json::Value>{};
    IngestItem null_payload = minimal_item();
    null_payload.kind = kKindEvent;
    null_payload.payload = json::Value(nullptr);
    IngestItem single = minimal_item();
    single.kind = kKindMetric;
    single.metric = "load/%";
    single.value = 12.5;
    IngestItem not_a_number = single;
    // NaN and infinity are stored as null, so after reading back they leave the value absent.
    // These items therefore differ in their stored text and in the bytes finally sent.
    not_a_number.value = std::nan("");
    IngestItem infinite = single;
    infinite.value = -std::numeric_limits<double>::infinity();
    IngestItem whole = single;
    whole.value = 5.0;
    return {minimal_item(), telemetry, event, empty_metrics, null_payload, single, not_a_number, infinite, whole};
}

// The drain's former way from a stored text to the wire: a tree, an item decoded from the tree,
// the item encoded. Nothing when the text is corrupt.
std::optional<std::string> encoded_through_tree(std::string_view stored) {
    // Text that does not parse and a tree that is not a valid item both end as nullopt, so a
    // caller can only tell taken from refused. This serves as the reference that the direct way is
    // compared with.
    auto tree = json::parse_value(stored);
    if (!tree) return std::nullopt;
    auto item = ingest_item_from_value(*tree);
    if (!item) return std::nullopt;
    return encode(*item);
}

}  // namespace

TEST(ModelStoredItem, TextIsTheTreesCompactText) {
    // stored_text must give the same bytes as building the tree and writing it. The keys are
    // therefore in sorted order, device_uid first, and not in the wire order that starts with
    // kind.
    for (const auto& item : stored_cases()) EXPECT_EQ(stored_text(item), json::write_compact(to_value(item)));
}

// The outbox's own texts, and texts that only a damaged or foreign file holds: each is taken or
// refused as decoding it through the tree would, and a taken one is encoded byte for byte alike.
TEST(ModelStoredItem, EncodingFromStoredTextMatchesTheWayThroughTheTree) {
    std::vector<std::string> texts;
    for (const auto& item : stored_cases()) texts.push_back(stored_text(item));
    const std::string base = R"("device_uid":"d","idempotency_key":"k","kind":1,"ts_device":"t")";
    const std::string foreign[] = {
        "{" + base + "}",
        R"({"ts_device":"t\u00e9\/x","kind":1,"idempotency_key":"k\"q","device_uid":"d\\"})",
        R"({"kind":"x",)" + base + "}",  // the last of a repeated key counts
        R"({"k\u0069nd":2,)" + base.substr(base.find("\"ts")) + R"(,"device_uid":"d","idempotency_key":"k"})",
        "{" + base + R"(,"metrics":{"b":2.50,"a":1E2,"b":-0,"c":123456789012345678901234,"d":-9223372036854775809,)"
                     R"("e":[{"z":1,"y":2,"z":3}],"f":1e-7,"g":0.1e1,"\u0061":true,"a\u0000b":"\ud83d\ude00"}})",
        "{" + base + R"(,"payload":{"to":1,"from":{"y":null,"x":"\u00e9"}},"type":null,"severity":255})",
        "{" + base + R"(,"metric":"m","value":7})",
        "{" + base + R"(,"value":-0})",
        "{" + base + R"(,"value":1.5e300})",
        "{" + base + R"(,"value":123456789012345678901234})",
        "{" + base + R"(,"metrics":null,"payload":null,"metric":null,"value":null,"type":null,"severity":null})",
        "{" + base + R"(,"extra":{"a":[1,2,{"b":null}]},"metrics":{}})",
        "{" + base + R"(,"payload":[],"metrics":{"x":{}}})",
        R"({"device_uid":"d","idempotency_key":"k","kind":-0,"ts_device":"t"})",
        "\xEF\xBB\xBF{" + base + "} \n",
        // corrupt
        "{not json", "[1]", "\"s\"", "null", "{}", "",
        R"({"device_uid":"d","kind":1,"ts_device":"t"})",
        R"({"device_uid":"d","idempotency_key":"k","ts_device":"t"})",
        "{" + base + R"(,"kind":"x"})",
        R"({"device_uid":"d","idempotency_key":"k","kind":256,"ts_device":"t"})",
        R"({"device_uid":"d","idempotency_key":"k","kind":1.0,"ts_device":"t"})",
        R"({"device_uid":"d","idempotency_key":"k","kind":-1,"ts_device":"t"})",
        R"({"device_uid":null,"idempotency_key":"k","kind":1,"ts_device":"t"})",
        R"({"device_uid":"d","idempotency_key":7,"kind":1,"ts_device":"t"})",
        "{" + base + R"(,"type":"1"})",
        "{" + base + R"(,"severity":1.5})",
        "{" + base + R"(,"metrics":[]})",
        "{" + base + R"(,"metrics":"x"})",
        "{" + base + R"(,"metric":5})",
        "{" + base + R"(,"value":"1"})",
        "{" + base + R"(,"value":true})",
        "{" + base + "} x",
        R"({"device_uid":"d)" "\xff" R"(","idempotency_key":"k","kind":1,"ts_device":"t"})",
        R"({"device_uid":"\udc00","idempotency_key":"k","kind":1,"ts_device":"t"})",
        "{" + base + R"(,"value":1e999})",
    };
    texts.insert(texts.end(), std::begin(foreign), std::end(foreign));
    int refused = 0;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // A new collection for each text, so that its text can be compared with one encoded item
        // and its size with 1.
        EncodedItems items;
        auto key = items.add_stored(text);
        auto expected = encoded_through_tree(text);
        // The two ways must agree on taking or refusing before anything else is compared. The
        // assertion stops the test otherwise, since the lines below read expected and key
        // according to that answer.
        ASSERT_EQ(key.ok(), expected.has_value()) << (key.ok() ? *key : key.error().message());
        if (!expected) {
            ++refused;
            // A refusal must not leave part of the item behind, even when the fault comes late in
            // the text, as with a bad value after all four required keys.
            EXPECT_TRUE(items.empty());
            EXPECT_EQ(items.text(), "");
            continue;
        }
        EXPECT_EQ(items.size(), 1u);
        EXPECT_EQ(items.text(), *expected);
        // The returned key is the decoded one, not its escaped spelling: the stored k\"q comes
        // back as k"q.
        EXPECT_EQ(*key, ingest_item_from_value(json::parse_value(text).value())->idempotency_key);
    }
    // Without this count the test would also pass if both ways wrongly took one of the corrupt
    // texts, since it otherwise checks only that they agree.
    EXPECT_EQ(refused, 25);  // the table's corrupt texts, each refused
}

TEST(ModelStoredItem, BatchBodyFromStoredTextsEqualsTheBatchEncoding) {
    IngestBatch through_tree{"01HZY3S7J8K9M0N1P2Q3R4S5T7", "2026-03-01T10:15:43Z", 7, {}};
    // Takes its header fields from the other batch, so a difference in the two bodies can only
    // come from the items.
    EncodedIngestBatch from_text{through_tree.batch_id, through_tree.ts_device, through_tree.seq, {}};
    for (const auto& item : stored_cases()) {
        const std::string text = stored_text(item);
        through_tree.items.push_back(ingest_item_from_value(json::parse_value(text).value()).value());
        ASSERT_TRUE(from_text.items.add_stored(text).ok());
        // A refused text in between leaves no trace in the body.
        ASSERT_FALSE(from_text.items.add_stored(R"({"kind":1})").ok());
    }
    EXPECT_EQ(from_text.items.size(), through_tree.items.size());
    EXPECT_EQ(encode(from_text), encode(through_tree));
}

// ---- response decoding ---------------------------------------------------------------------

TEST(ModelDecode, ValidResponses) {
    // The unknown key x is ignored, and config_version is signed, so -3 is a valid value.
    auto enroll = decode_body<EnrollResponse>(
        R"({"agent_id":"a","client_id":"c","client_secret":"s","token_url":"https://x/oauth/token","config_version":-3,"x":1})");
    ASSERT_TRUE(enroll.ok()) << enroll.error().message();
    EXPECT_EQ(enroll->agent_id, "a");
    EXPECT_EQ(enroll->token_url, "https://x/oauth/token");
    EXPECT_EQ(enroll->config_version, -3);

    // White space before and after the object is accepted, including the line break and tab at the
    // end.
    auto token = decode_body<TokenResponse>(" {\"access_token\":\"t\",\"token_type\":\"Bearer\",\"expires_in\":18446744073709551615}\r\n\t ");
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token->expires_in, 18446744073709551615ull);

    // The keys may come in any order, also inside a device. The sampling key must be present but
    // may be null, and the other numbers include the largest values of their types.
    auto config = decode_body<ConfigResponse>(
        R"({"devices":[{"device_uid":"u1","enabled":false},{"enabled":true,"device_uid":"u2"}],"sampling":null,)"
        R"("grace_s":4294967295,"heartbeat_interval_s":60,"config_version":9223372036854775807})");
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->config_version, 9223372036854775807LL);
    EXPECT_EQ(config->grace_s, 4294967295u);
    EXPECT_TRUE(config->sampling.is_null());
    ASSERT_EQ(config->devices.size(), 2u);
    EXPECT_EQ(config->devices[1].device_uid, "u2");
    EXPECT_TRUE(config->devices[1].enabled);

    auto sampled = decode_body<ConfigResponse>(
        R"({"config_version":1,"heartbeat_interval_s":1,"grace_s":1,"sampling":{"b":2.00,"a":[1]},"devices":[]})");
    ASSERT_TRUE(sampled.ok());
    // Sampling is kept as a JSON tree whatever its shape. Written back, its keys are sorted and
    // 2.00 becomes 2.0, so the original spelling is not preserved.
    EXPECT_EQ(json::write_compact(sampled->sampling), R"({"a":[1],"b":2.0})");

    auto hb = decode_body<HeartbeatResponse>(R"({"server_time":"now","commands_pending":true,"config_version":-9223372036854775808})");
    ASSERT_TRUE(hb.ok()) << hb.error().message();
    EXPECT_TRUE(hb->commands_pending);
    EXPECT_EQ(hb->config_version, std::numeric_limits<std::int64_t>::min());

    // A reason that is absent and one that is null both end up unset. Status 255 is taken although
    // no result code has that value: decoding checks the range, not the meaning.
    auto ingest = decode_body<IngestResponse>(
        R"({"server_time":"t","results":[{"idempotency_key":"k1","status":1},{"idempotency_key":"k2","status":3,"reason":"unknown_device"},)"
        R"({"idempotency_key":"k3","status":255,"reason":null}],"commands_pending":false,"config_version":0})");
    ASSERT_TRUE(ingest.ok()) << ingest.error().message();
    ASSERT_EQ(ingest->results.size(), 3u);
    EXPECT_EQ(ingest->results[1].reason, "unknown_device");
    EXPECT_EQ(ingest->results[2].status, 255);
    EXPECT_FALSE(ingest->results[2].reason.has_value());

    auto sync = decode_body<DevicesSyncResponse>(R"({"mapping":{"a":"b","c":"d"}})");
    ASSERT_TRUE(sync.ok());
    EXPECT_EQ(sync->mapping, (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}}));
    EXPECT_TRUE(decode_body<DevicesSyncResponse>(R"({"mapping":{}})")->mapping.empty());
}

TEST(ModelDecode, Commands) {
    // An absent list, a null one and an empty one all mean no commands, so a caller needs no
    // separate case for them.
    for (const char* body : {"{}", R"({"commands":[]})", R"({"commands":null})", R"({"other":1})"}) {
        auto r = decode_body<CommandsResponse>(body);
        ASSERT_TRUE(r.ok()) << body << ": " << r.error().message();
        EXPECT_TRUE(r->commands.empty()) << body;
    }
    auto r = decode_body<CommandsResponse>(
        R"({"commands":[{"command_id":"c1","device_uid":"d","type":4,"not_after":"2026-01-01T00:00:00Z","signature":"s","issued_at":"i"},)"
        R"({"command_id":"c2","device_uid":"d","type":1,"params":{"b":1,"a":2},"not_after":" n ","signature":"s","issued_at":"i"}]})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->commands.size(), 2u);
    // Absent params become a JSON null and not an error.
    EXPECT_TRUE(r->commands[0].params.is_null());
    EXPECT_EQ(r->commands[0].type, 4);
    EXPECT_EQ(json::write_compact(r->commands[1].params), R"({"a":2,"b":1})");
    // The time is kept as plain text, spaces included. Decoding does not parse it, so a command
    // with a malformed not_after still gets through this step.
    EXPECT_EQ(r->commands[1].not_after, " n ");
}

// One row per failure: the record, the body and a part of the expected message.
TEST(ModelDecode, ErrorTable) {
    using Decoder = std::string (*)(std::string_view);
    struct Case { const char* record; Decoder decoder; std::string body; std::string error; };
    // Lacks only config_version, so a row can leave it out, give it a bad value or repeat another
    // key. The two fragments below work the same way.
    const std::string enroll_ok = R"("agent_id":"a","client_id":"c","client_secret":"s","token_url":"u")";
    const std::string cfg = R"("config_version":1,"heartbeat_interval_s":30,"grace_s":5)";
    const std::string cmd = R"("command_id":"c","device_uid":"d","type":1,"not_after":"n","signature":"s")";
    // Numbers are quoted as they stand in the body: 1e3 is not turned into 1000, and integers too
    // large for 64 bits keep all their digits. A wrong type is reported at the first character of
    // the value, so the 7 in {"agent_id":7} gives column 13. After a line break the column starts
    // again at 1.
    const Case cases[] = {
        {"EnrollResponse", decode_error<EnrollResponse>, "{" + enroll_ok + "}", "missing field `config_version` at line 1 column 69"},
        {"EnrollResponse", decode_error<EnrollResponse>, "{" + enroll_ok + R"(,"config_version":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {"EnrollResponse", decode_error<EnrollResponse>, "{" + enroll_ok + R"(,"config_version":1e3})", "invalid type: floating point `1e3`, expected i64"},
        {"EnrollResponse", decode_error<EnrollResponse>, "{" + enroll_ok + R"(,"agent_id":"b","config_version":1})", "duplicate field `agent_id` at line 1 column 69"},
        {"EnrollResponse", decode_error<EnrollResponse>, "{" + enroll_ok + R"(,"config_version":-9223372036854775809})", "invalid value: integer `-9223372036854775809`, expected i64"},
        {"EnrollResponse", decode_error<EnrollResponse>, R"({"agent_id":7})", "invalid type: integer `7`, expected a string at line 1 column 13"},
        {"TokenResponse", decode_error<TokenResponse>, R"({"access_token":"t","token_type":"b","expires_in":-1})", "invalid value: integer `-1`, expected u64"},
        {"TokenResponse", decode_error<TokenResponse>, R"({"access_token":"t","token_type":"b","expires_in":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u64"},
        {"TokenResponse", decode_error<TokenResponse>, R"({"access_token":"t","expires_in":1})", "missing field `token_type`"},
        {"TokenResponse", decode_error<TokenResponse>, R"({"access_token":null,"token_type":"b","expires_in":1})", "invalid type: null, expected a string"},
        {"ConfigResponse", decode_error<ConfigResponse>, "{" + cfg + R"(,"devices":[]})", "missing field `sampling`"},
        {"ConfigResponse", decode_error<ConfigResponse>, "{" + cfg + R"(,"sampling":1})", "missing field `devices`"},
        {"ConfigResponse", decode_error<ConfigResponse>, "{" + cfg + R"(,"sampling":1,"devices":{}})", "invalid type: map, expected a sequence"},
        {"ConfigResponse", decode_error<ConfigResponse>, "{" + cfg + R"(,"sampling":1,"devices":[{"device_uid":"u"}]})", "missing field `enabled`"},
        {"ConfigResponse", decode_error<ConfigResponse>, "{" + cfg + R"(,"sampling":1,"devices":[{"device_uid":"u","enabled":1}]})", "invalid type: integer `1`, expected a boolean"},
        {"ConfigResponse", decode_error<ConfigResponse>, R"({"config_version":1,"heartbeat_interval_s":4294967296,"grace_s":5,"sampling":1,"devices":[]})", "invalid value: integer `4294967296`, expected u32"},
        {"ConfigResponse", decode_error<ConfigResponse>, "{" + cfg + R"(,"grace_s":5,"sampling":1,"devices":[]})", "duplicate field `grace_s`"},
        {"HeartbeatResponse", decode_error<HeartbeatResponse>, R"({"server_time":"t","commands_pending":false,"config_version":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {"HeartbeatResponse", decode_error<HeartbeatResponse>, R"({"server_time":"t","commands_pending":"no","config_version":1})", "invalid type: string \"no\", expected a boolean"},
        {"HeartbeatResponse", decode_error<HeartbeatResponse>, R"({"server_time":"t","commands_pending":false,"config_version":1} {})", "trailing characters at line 1 column 65"},
        {"HeartbeatResponse", decode_error<HeartbeatResponse>, R"({"server_time":"t","commands_pending":false,"config_version":1}x)", "trailing characters"},
        {"HeartbeatResponse", decode_error<HeartbeatResponse>, "{\"server_time\":\"t\",\n\"commands_pending\":false}", "missing field `config_version` at line 2 column 26"},
        {"HeartbeatResponse", decode_error<HeartbeatResponse>, "", "EOF while parsing a value at line 1 column 1"},
        {"HeartbeatResponse", decode_error<HeartbeatResponse>, "null", "invalid type: null, expected struct HeartbeatResponse"},
        {"IngestResultItem", decode_error<IngestResultItem>, R"({"idempotency_key":"k","status":256})", "invalid value: integer `256`, expected u8"},
        {"IngestResultItem", decode_error<IngestResultItem>, R"({"idempotency_key":"k","status":1,"reason":3})", "invalid type: integer `3`, expected a string"},
        {"IngestResultItem", decode_error<IngestResultItem>, R"({"idempotency_key":"k","status":1,"reason":"a","reason":"b"})", "duplicate field `reason`"},
        {"IngestResponse", decode_error<IngestResponse>, R"({"server_time":"t","results":[{"status":1}],"commands_pending":false,"config_version":1})", "missing field `idempotency_key`"},
        {"IngestResponse", decode_error<IngestResponse>, R"({"server_time":"t","commands_pending":false,"config_version":1})", "missing field `results`"},
        {"IngestResponse", decode_error<IngestResponse>, R"({"server_time":"t","results":null,"commands_pending":false,"config_version":1})", "invalid type: null, expected a sequence"},
        {"DevicesSyncResponse", decode_error<DevicesSyncResponse>, "{}", "missing field `mapping` at line 1 column 3"},
        {"DevicesSyncResponse", decode_error<DevicesSyncResponse>, R"({"mapping":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {"DevicesSyncResponse", decode_error<DevicesSyncResponse>, R"({"mapping":[]})", "invalid type: sequence, expected a map"},
        {"Command", decode_error<Command>, "{" + cmd + "}", "missing field `issued_at`"},
        {"Command", decode_error<Command>, "{" + cmd + R"(,"issued_at":"i","type":2})", "duplicate field `type`"},
        {"Command", decode_error<Command>, "{" + cmd + R"(,"issued_at":"i","params":1,"params":2})", "duplicate field `params`"},
        {"Command", decode_error<Command>, R"({"command_id":"c","device_uid":"d","type":7.5})", "invalid type: floating point `7.5`, expected u8"},
        {"CommandsResponse", decode_error<CommandsResponse>, R"({"commands":{}})", "invalid type: map, expected a sequence"},
        {"CommandsResponse", decode_error<CommandsResponse>, R"({"commands":[{"command_id":"c"}]})", "missing field `device_uid`"},
        {"CommandsResponse", decode_error<CommandsResponse>, R"({"commands":[],"commands":[]})", "duplicate field `commands`"},
        {"CommandsResponse", decode_error<CommandsResponse>, R"({"commands":[]}])", "trailing characters"},
        {"CommandsResponse", decode_error<CommandsResponse>, R"({"commands":[})", "expected value at line 1 column 14"},
    };
    for (const auto& c : cases) {
        std::string err = c.decoder(c.body);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.record << " " << c.body << "\n  got: " << err;
    }
}

TEST(ModelDecode, MinimalValidBodiesForEachRecord) {
    // The success counterpart of the error table: the smallest accepted body of each record.
    EXPECT_EQ(decode_error<EnrollResponse>(
                  R"({"agent_id":"a","client_id":"c","client_secret":"s","token_url":"u","config_version":0})"),
              "");
    // Numbers at zero or below and an empty sampling list are accepted, as decoding applies no
    // lower limits beyond those of the types.
    EXPECT_EQ(decode_error<ConfigResponse>(
                  R"({"config_version":-1,"heartbeat_interval_s":0,"grace_s":0,"sampling":[],"devices":[]}  )"),
              "");
    EXPECT_EQ(decode_error<IngestResultItem>(R"({"idempotency_key":"k","status":0})"), "");
    // Type 0 is no known command but fits the field, so it decodes. Refusing it is left to whoever
    // handles the command.
    EXPECT_EQ(decode_error<Command>(
                  R"({"command_id":"c","device_uid":"d","type":0,"not_after":"n","signature":"s","issued_at":"i","params":null})"),
              "");
}

// The names other rooms and tests use stand for these numbers on the wire; a changed constant
// would silently change the protocol.
TEST(ModelWireCodes, EachNameHasItsProtocolValue) {
    using namespace model;
    // The expected numbers are written out as literals. Taking them from the constants would make
    // the comparison pass whatever the constants said.
    const std::pair<int, int> table[] = {
        {kKindTelemetry, 1},        {kKindEvent, 2},           {kKindMetric, 3},
        {kEventOnBattery, 1},       {kEventOnUtility, 2},      {kEventLowBattery, 3},
        {kEventFault, 4},           {kEventReplaceBattery, 5}, {kEventOverload, 9},
        {kEventOverloadCleared, 10}, {kSeverityInfo, 1},       {kSeverityWarning, 2},
        {kSeverityCritical, 3},     {kResultAccepted, 1},      {kResultDuplicate, 2},
        {kResultRejected, 3},       {kAckExecuted, 3},         {kAckRejected, 4},
        {kDeviceSourceMock, 1},     {kDeviceSourceSnmp, 2},    {kIdentityFixed, 1},
        {kIdentitySnmpSysoid, 3},   {kIdentitySnmpSysname, 5}, {kIdentitySnmpHost, 6},
        {kPlatformLinux, 2},        {kArchX86_64, 1},          {kArchAarch64, 2},
        {kCommandBeeperEnable, 1},  {kCommandBeeperDisable, 2}, {kCommandBeeperMute, 3},
        {kCommandBatteryTestQuick, 4}, {kCommandBatteryTestDeep, 5}, {kCommandBatteryTestStop, 6},
    };
    // An index loop, so that a failure names its row; the pair alone would show two numbers and
    // not which constant is meant.
    for (std::size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(table[i].first, table[i].second) << "row " << i;
    // Compares the characters; a plain equality check on C strings would compare pointers.
    EXPECT_STREQ(kReasonUnknownDevice, "unknown_device");
}
