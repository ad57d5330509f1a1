/*
 * Checks the path from a received command to a verdict: decoding its JSON, rebuilding the
 * canonical bytes with the agent id, decoding the Base64 key and signature, and checking Ed25519
 * and the deadline. The pieces are tested alone and together through verify(), which takes the
 * current time as an argument, so results do not depend on the clock. Expected values come from
 * literal tables, RFC vectors and a JSON fixture. The last test covers the mapping from command
 * type codes to names.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "command/verify.hpp"
#include "command/command_types.hpp"

using namespace ampvigil;
using command::Outcome;

namespace {

// A decoding failure is recorded without stopping the test, and a default command is returned so
// that the remaining cases still run.
model::Command parse_command(std::string_view text) {
    auto r = model::decode_body<model::Command>(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : model::Command{};
}

// Reads two digits at a time, so "af82" gives the bytes 0xaf and 0x82 and an empty string gives an
// empty message. An odd last digit is dropped.
std::string hex_to_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

Outcome outcome_named(const std::string& name) {
    static const std::pair<const char*, Outcome> names[] = {
        {"ok", Outcome::ok},
        {"no_key", Outcome::no_key},
        {"malformed_key", Outcome::malformed_key},
        {"malformed_signature", Outcome::malformed_signature},
        {"bad_signature", Outcome::bad_signature},
        {"malformed_not_after", Outcome::malformed_not_after},
        {"expired", Outcome::expired},
    };
    for (const auto& [n, o] : names)
        if (name == n) return o;
    // A misspelt name in the fixture fails the test here; the value returned next only satisfies
    // the signature.
    ADD_FAILURE() << "unknown outcome " << name;
    return Outcome::ok;
}

// Splits nanoseconds into whole seconds and the rest: 1'500'000'000 becomes 1 and 500'000'000. The
// input must not be negative, since the remainder is cast to unsigned.
util::UtcInstant instant_from_ns(std::int64_t ns) {
    return util::UtcInstant{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// A parse failure is recorded and a default value returned, so callers must assert that "cases"
// exists before indexing into it.
json::Value load_fixture() {
    std::ifstream in(std::string(AMPVIGIL_SOURCE_DIR) + "/tests/fixtures/command_signatures.json");
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::parse_value(text.str());
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : json::Value();
}

}  // namespace

// These texts reach the cloud as the "reason" of a rejected command, so changing one changes what
// is acknowledged.
TEST(CommandVerify, ReasonTexts) {
    const std::pair<Outcome, const char*> cases[] = {
        {Outcome::ok, ""},
        {Outcome::no_key, "no command signing public key configured"},
        {Outcome::malformed_key, "malformed signing public key"},
        {Outcome::malformed_signature, "malformed signature"},
        {Outcome::bad_signature, "signature verification failed"},
        {Outcome::malformed_not_after, "malformed not_after timestamp"},
        {Outcome::expired, "command expired (past not_after)"},
    };
    for (const auto& [o, text] : cases) EXPECT_EQ(command::reason_text(o), text);
}

TEST(CommandVerify, CanonicalBytesTable) {
    struct Case { const char* command; const char* bytes; };
    // The commands in the table lack their closing brace; this tail supplies it along with the
    // fields they share.
    const std::string tail = R"(,"not_after":"2026-03-01T10:00:00Z","signature":"s","issued_at":"i"})";
    // Fields have a fixed order and absent params become null. Keys inside params are sorted by
    // byte, so "B" precedes "a". Escapes are normalised: "\/" becomes a plain slash and U+007F is
    // written raw. Numbers are rewritten too: 2.00 becomes 2.0 and 1e16 becomes 1e+16.
    // 18446744073709551615 still fits an unsigned 64-bit integer, but one more turns into the
    // floating-point 1.8446744073709552e+19. Integer -0 becomes 0 while -0.0 keeps its sign. Of
    // two equal keys the last wins.
    const Case cases[] = {
        {R"({"command_id":"c1","device_uid":"u1","type":4)",
         R"({"command_id":"c1","agent_id":"A","device_uid":"u1","type":4,"params":null,"not_after":"2026-03-01T10:00:00Z"})"},
        {R"({"command_id":"c\u00e9\/\"\\","device_uid":"\t\n\r\b\f\u0000\u001f\u007f é ✓ 😀","type":0)",
         "{\"command_id\":\"cé/\\\"\\\\\",\"agent_id\":\"A\",\"device_uid\":\"\\t\\n\\r\\b\\f\\u0000\\u001f\x7f é ✓ 😀\","
         "\"type\":0,\"params\":null,\"not_after\":\"2026-03-01T10:00:00Z\"}"},
        {R"({"command_id":"c","device_uid":"u","type":255,"params":{"b":[2.00,1e16,2e0,-0.0,1E-7,0.00001,123.456e0],"a":null,"B":true,"é":{},"a\u0000":1})",
         R"({"command_id":"c","agent_id":"A","device_uid":"u","type":255,"params":{"B":true,"a":null,"a\u0000":1,"b":[2.0,1e+16,2.0,-0.0,1e-7,0.00001,123.456],"é":{}},"not_after":"2026-03-01T10:00:00Z"})"},
        {R"({"command_id":"c","device_uid":"u","type":1,"params":[18446744073709551615,-9223372036854775808,18446744073709551616,-0,"x"])",
         R"({"command_id":"c","agent_id":"A","device_uid":"u","type":1,"params":[18446744073709551615,-9223372036854775808,1.8446744073709552e+19,0,"x"],"not_after":"2026-03-01T10:00:00Z"})"},
        {R"({"command_id":"c","device_uid":"u","type":1,"params":{"k":1,"k":2})",
         R"({"command_id":"c","agent_id":"A","device_uid":"u","type":1,"params":{"k":2},"not_after":"2026-03-01T10:00:00Z"})"},
        {R"({"command_id":"c","device_uid":"u","type":1,"params":"text")",
         R"({"command_id":"c","agent_id":"A","device_uid":"u","type":1,"params":"text","not_after":"2026-03-01T10:00:00Z"})"},
    };
    for (const auto& c : cases) {
        auto cmd = parse_command(std::string(c.command) + tail);
        EXPECT_EQ(command::canonical_bytes(cmd, "A"), c.bytes) << c.command;
    }
    // "not_after" is signed as received, white space included; "signature" and "issued_at" are not signed.
    auto cmd = parse_command(R"({"command_id":"c","device_uid":"u","type":1,"not_after":" x\n","signature":"s","issued_at":"i"})");
    // The agent id comes from the caller, not the command, and is escaped like any other string.
    EXPECT_EQ(command::canonical_bytes(cmd, "agent \"7\""),
              R"({"command_id":"c","agent_id":"agent \"7\"","device_uid":"u","type":1,"params":null,"not_after":" x\n"})");
}

// Commands signed by PyNaCl over canonical bytes the generator built on its own
// (tests/fixtures/gen_command_signatures.py).
TEST(CommandVerify, IndependentSignerFixtures) {
    json::Value fixture = load_fixture();
    ASSERT_TRUE(fixture.contains("cases"));
    // A floor on the count, so that a truncated fixture cannot pass by checking next to nothing.
    ASSERT_GE(fixture["cases"].size(), 30u);
    for (const auto& c : fixture["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        auto cmd = parse_command(c["command_json"].get<std::string>());
        const std::string agent = c["agent_id"].get<std::string>();
        // Where the fixture gives the bytes, comparing them first tells a serialisation difference
        // from a signature fault.
        if (c.contains("canonical")) EXPECT_EQ(command::canonical_bytes(cmd, agent), c["canonical"].get<std::string>());
        std::optional<std::string> key;
        // A null key stays an empty optional, meaning no key; an empty string would count as a
        // malformed one.
        if (!c["public_key"].is_null()) key = c["public_key"].get<std::string>();
        auto now = instant_from_ns(c["now_unix_ns"].get<std::int64_t>());
        // Each outcome has a different text, so comparing texts loses nothing and makes a mismatch
        // readable.
        EXPECT_EQ(command::reason_text(command::verify(cmd, agent, key, now)),
                  command::reason_text(outcome_named(c["outcome"].get<std::string>())));
    }
}

TEST(CommandVerify, WhatTheSignatureCovers) {
    json::Value fixture = load_fixture();
    ASSERT_TRUE(fixture.contains("cases"));
    const auto& base = fixture["cases"][0];  // a valid command with no params
    ASSERT_EQ(base["outcome"], "ok");
    const std::string agent = base["agent_id"].get<std::string>();
    const std::string key = base["public_key"].get<std::string>();
    const auto now = instant_from_ns(base["now_unix_ns"].get<std::int64_t>());
    const model::Command good = parse_command(base["command_json"].get<std::string>());
    // The unchanged command has to pass first, or the rejections below would prove nothing about
    // the changes.
    ASSERT_EQ(command::verify(good, agent, key, now), Outcome::ok);

    // Works on a fresh copy each time, so each verdict reflects a single change.
    auto changed = [&](auto change) {
        model::Command c = good;
        change(c);
        return command::verify(c, agent, key, now);
    };
    EXPECT_EQ(changed([](model::Command& c) { c.issued_at = "2000-01-01T00:00:00Z"; }), Outcome::ok);
    // An empty object is written as {} and absent params as null, so swapping one for the other
    // breaks the signature.
    EXPECT_EQ(changed([](model::Command& c) { c.params = json::Value::object(); }), Outcome::bad_signature);
    EXPECT_EQ(changed([](model::Command& c) { c.type = 5; }), Outcome::bad_signature);
    EXPECT_EQ(changed([](model::Command& c) { c.command_id += "x"; }), Outcome::bad_signature);
    EXPECT_EQ(changed([](model::Command& c) { c.device_uid = "ups-2"; }), Outcome::bad_signature);
    // Still a well-formed timestamp, so it fails on the signature: a deadline cannot be moved
    // after signing.
    EXPECT_EQ(changed([](model::Command& c) { c.not_after = "2026-03-01T10:00:01Z"; }), Outcome::bad_signature);
    EXPECT_EQ(command::verify(good, agent + "x", key, now), Outcome::bad_signature);
    EXPECT_EQ(command::verify(good, agent, std::nullopt, now), Outcome::no_key);
    EXPECT_EQ(command::verify(good, agent, std::string(), now), Outcome::malformed_key);
    // verify() trims the key, so a trailing newline is accepted here, whereas decode_public_key()
    // refuses it.
    EXPECT_EQ(command::verify(good, agent, key + "\n", now), Outcome::ok);
    // A flipped bit anywhere in the signature is caught.
    auto sig = command::decode_signature(good.signature).value();
    // An Ed25519 signature is two 32-byte halves; these indexes are the first and last byte of
    // each.
    for (std::size_t i : {0u, 31u, 32u, 63u}) {
        auto bad = sig;
        bad[i] ^= 0x01;
        EXPECT_FALSE(command::signature_matches(command::canonical_bytes(good, agent), bad,
                                                command::decode_public_key(key).value()));
    }
}

// Uses signature_matches() directly on raw messages of zero, one and two bytes, so a fault in the
// signature check shows up apart from canonical bytes and deadlines.
TEST(CommandVerify, Rfc8032Vectors) {
    struct Vector { const char* key; const char* message_hex; const char* signature; };
    // RFC 8032 section 7.1, tests 1 to 3 (public key and signature in standard Base64).
    const Vector vectors[] = {
        {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "",
         "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw=="},
        {"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=", "72",
         "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA=="},
        {"/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=", "af82",
         "YpHWV97sJAJIJ+acOr4BowzlSKKEdDpEXjaA19taw6wY/5tTjRbykK5n92CYTcZZSnwV6XFu0o3AJ77O6h7ECg=="},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key);
        auto key = command::decode_public_key(v.key);
        auto sig = command::decode_signature(v.signature);
        ASSERT_TRUE(key.has_value());
        ASSERT_TRUE(sig.has_value());
        std::string message = hex_to_bytes(v.message_hex);
        EXPECT_TRUE(command::signature_matches(message, *sig, *key));
        // One extra byte must break the match, even for the vector whose message is empty.
        EXPECT_FALSE(command::signature_matches(message + "x", *sig, *key));
    }
    // A signature of one vector does not pass with another vector's key.
    EXPECT_FALSE(command::signature_matches("", *command::decode_signature(vectors[0].signature),
                                            *command::decode_public_key(vectors[1].key)));
}

TEST(CommandVerify, Base64Forms) {
    const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    EXPECT_TRUE(command::decode_public_key(key).has_value());
    // A 32-byte key takes 43 characters and one "=". Those characters hold 258 bits, so the last
    // has two spare bits that must be zero; "p" in place of "o" sets one of them and is refused.
    const char* bad_keys[] = {
        "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",   // URL-safe alphabet
        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",    // padding missing
        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=",   // stray trailing bits
        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo==",  // too much padding
        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==",   // 31 bytes
        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcH URo=",  // white space inside
        "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n", // untrimmed (verify trims first)
        "",
    };
    for (const char* k : bad_keys) EXPECT_FALSE(command::decode_public_key(k).has_value()) << k;
}

TEST(CommandMap, TypeCodesToNutNames) {
    const std::pair<std::uint8_t, const char*> named[] = {
        {1, "beeper.enable"},          {2, "beeper.disable"},          {3, "beeper.mute"},
        {4, "test.battery.start.quick"}, {5, "test.battery.start.deep"}, {6, "test.battery.stop"},
    };
    for (const auto& [code, name] : named) EXPECT_EQ(command::ctype_to_nut(code), std::optional<std::string_view>(name));
    // Codes 0 and 7 lie just outside the named range and 255 is the largest the type holds. The
    // loop uses int so that a failure prints a number, not a character.
    for (int code : {0, 7, 8, 100, 255}) EXPECT_FALSE(command::ctype_to_nut(static_cast<std::uint8_t>(code)).has_value()) << code;
}
