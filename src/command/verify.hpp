// Signature and expiry check of downlink commands. A command is accepted only when the
// cloud's Ed25519 command-signing key signed its canonical bytes, which bind it to this agent,
// and its not_after has not passed. Pure functions, no state, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "util/time.hpp"

namespace ampvigil::command {

// The result of `verify`; the failures are listed in the order the checks are made.
enum class Outcome {
    ok,
    no_key,
    malformed_key,
    malformed_signature,
    bad_signature,
    malformed_not_after,
    expired,
};

// The rejection reason the command processor sends for a failure ("" for ok).
std::string_view reason_text(Outcome outcome);

// The signed byte string: one compact JSON object of command_id, agent_id, device_uid, type,
// params (sorted keys, null when absent) and not_after (the received text, untouched).
std::string canonical_bytes(const model::Command& command, std::string_view agent_id);

// Runs every check; the first failure decides. `now` is read by the caller just before.
Outcome verify(const model::Command& command, std::string_view agent_id,
               const std::optional<std::string>& public_key, const util::UtcInstant& now);

// ---- building blocks, exposed for tests ----------------------------------------------------

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Standard Base64 with canonical padding of exactly 32 bytes that decode to a curve point.
std::optional<PublicKey> decode_public_key(std::string_view text);
// Standard Base64 with canonical padding of exactly 64 bytes.
std::optional<Signature> decode_signature(std::string_view text);
// Strict, cofactorless Ed25519 over `message`.
bool signature_matches(std::string_view message, const Signature& signature, const PublicKey& key);

}  // namespace ampvigil::command
