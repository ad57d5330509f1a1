// The canonical bytes of a command and the Ed25519 check of its signature.
#include "command/verify.hpp"

#include <sodium.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace ampvigil::command {

std::string_view reason_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok: return "";
        case Outcome::no_key: return "no command signing public key configured";
        case Outcome::malformed_key: return "malformed signing public key";
        case Outcome::malformed_signature: return "malformed signature";
        case Outcome::bad_signature: return "signature verification failed";
        case Outcome::malformed_not_after: return "malformed not_after timestamp";
        case Outcome::expired: return "command expired (past not_after)";
    }
    return "";
}

std::string canonical_bytes(const model::Command& command, std::string_view agent_id) {
    // Built by the exact writers, which cannot fail: canonical serialization cannot fail.
    std::string out;
    out += "{\"command_id\":";
    json::append_string(out, command.command_id);
    out += ",\"agent_id\":";
    json::append_string(out, agent_id);
    out += ",\"device_uid\":";
    json::append_string(out, command.device_uid);
    out += ",\"type\":";
    out += std::to_string(command.type);
    out += ",\"params\":";
    json::append_compact(out, command.params);  // sorted keys, the number rule; null when absent
    out += ",\"not_after\":";
    json::append_string(out, command.not_after);
    out += '}';
    return out;
}

namespace {

// Standard Base64 of exactly N bytes: padding required, no stray bits, no other characters.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_base64(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    std::size_t len = 0;
    // b64_end = NULL: otherwise decoding stops quietly at the first character it cannot use.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (len != N) return std::nullopt;
    return out;
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::optional<PublicKey> decode_public_key(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    auto key = decode_base64<32>(text);
    if (!key) return std::nullopt;
    // Adding the base point fails exactly when the bytes do not decode to a curve point; the
    // library's is_valid_point would also refuse small-order points, which belong to the
    // signature check instead.
    static const std::uint8_t base_point[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    std::uint8_t sum[32];
    if (crypto_core_ed25519_add(sum, key->data(), base_point) != 0) return std::nullopt;
    return key;
}

std::optional<Signature> decode_signature(std::string_view text) { return decode_base64<64>(text); }

bool signature_matches(std::string_view message, const Signature& signature, const PublicKey& key) {
    if (!sodium_ready()) return false;
    // Strict and cofactorless: S below the group order, R and A not of small order, canonical
    // key encoding, and [S]B - [k]A must encode to R byte for byte.
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

Outcome verify(const model::Command& command, std::string_view agent_id,
               const std::optional<std::string>& public_key, const util::UtcInstant& now) {
    if (!public_key) return Outcome::no_key;
    auto key = decode_public_key(util::trim_unicode_space(*public_key));
    if (!key) return Outcome::malformed_key;
    auto signature = decode_signature(util::trim_unicode_space(command.signature));
    if (!signature) return Outcome::malformed_signature;
    if (!signature_matches(canonical_bytes(command, agent_id), *signature, *key)) return Outcome::bad_signature;
    auto not_after = util::parse_rfc3339(util::trim_unicode_space(command.not_after));
    if (!not_after) return Outcome::malformed_not_after;
    if (*not_after < now) return Outcome::expired;
    return Outcome::ok;
}

}  // namespace ampvigil::command
