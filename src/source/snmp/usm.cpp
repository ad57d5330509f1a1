// Key derivation, report classification and user-table eviction for SNMPv3.
#include "source/snmp/usm.hpp"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <cstdio>

#include "source/snmp/engine.hpp"

namespace ampvigil::source::snmp {
namespace {

// usmStats counters (1.3.6.1.6.3.15.1.1.N.0) an agent names in a report.
constexpr std::uint32_t kUsmStatsPrefix[] = {1, 3, 6, 1, 6, 3, 15, 1, 1};
// These are the arc that follows the prefix. The trailing .0 is the instance and is not checked.
constexpr std::uint32_t kUnsupportedSecLevels = 1;
constexpr std::uint32_t kNotInTimeWindows = 2;
constexpr std::uint32_t kUnknownUserNames = 3;
constexpr std::uint32_t kUnknownEngineIds = 4;
constexpr std::uint32_t kWrongDigests = 5;
constexpr std::uint32_t kDecryptionErrors = 6;

// USM forbids shorter passwords.
constexpr std::size_t kMinPasswordLength = 8;

// The returned pointer refers to the library's own static OID array, so callers must not free it.
// The length counts arcs, not bytes.
std::pair<oid*, std::size_t> auth_protocol(config::SnmpAuthProto proto) {
    switch (proto) {
        case config::SnmpAuthProto::md5: return {usmHMACMD5AuthProtocol, USM_AUTH_PROTO_MD5_LEN};
        case config::SnmpAuthProto::sha: return {usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN};
        case config::SnmpAuthProto::sha256: return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    }
    // Reached only for a value outside the enumerators, which is treated as SHA-1.
    return {usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN};
}

}  // namespace

UsmProblem classify_report(const std::vector<std::uint32_t>& counter_oid) {
    const std::size_t n = std::size(kUsmStatsPrefix);
    // Requiring one arc more than the prefix is what makes the read of counter_oid[n] valid. For
    // 1.3.6.1.6.3.15.1.1.5.0 the prefix takes nine arcs and the tenth, 5, gives wrong_digest.
    if (counter_oid.size() < n + 1 || !std::equal(kUsmStatsPrefix, kUsmStatsPrefix + n, counter_oid.begin()))
        return UsmProblem::other_report;
    switch (counter_oid[n]) {
        case kUnsupportedSecLevels: return UsmProblem::unsupported_level;
        case kNotInTimeWindows: return UsmProblem::not_in_time_window;
        case kUnknownUserNames: return UsmProblem::unknown_user;
        case kUnknownEngineIds: return UsmProblem::unknown_engine_id;
        case kWrongDigests: return UsmProblem::wrong_digest;
        case kDecryptionErrors: return UsmProblem::decryption_error;
        default: return UsmProblem::other_report;
    }
}

std::string_view describe(UsmProblem problem) {
    switch (problem) {
        case UsmProblem::none: return "no problem";
        case UsmProblem::wrong_digest: return "authentication failed (wrong auth key or protocol)";
        case UsmProblem::unknown_user: return "unknown user";
        case UsmProblem::unsupported_level: return "security level not supported for this user";
        case UsmProblem::not_in_time_window: return "not in time window (engine boots or time out of step)";
        case UsmProblem::unknown_engine_id: return "unknown engine id (the agent's engine changed)";
        case UsmProblem::decryption_error: return "decryption failed (wrong privacy key or protocol)";
        case UsmProblem::other_report: return "the agent refused the request with a report";
    }
    return "unknown problem";
}

bool is_credential_problem(UsmProblem problem) {
    // Time window and engine id problems are left out because they concern the state of the
    // agent's engine, which can change while the user and keys stay right.
    return problem == UsmProblem::wrong_digest || problem == UsmProblem::unknown_user ||
           problem == UsmProblem::unsupported_level || problem == UsmProblem::decryption_error;
}

Result<std::vector<unsigned char>> UsmKeyDeriver::master_key(config::SnmpAuthProto proto, const std::string& password,
                                                             std::string_view which) {
    // Checked before the cache and the library. A key missing from the configuration arrives from
    // derive() as an empty string and so fails here, with the setting named by `which`.
    if (password.size() < kMinPasswordLength)
        return Error(std::string(which) + " is shorter than 8 characters, which USM forbids");
    // The protocol is part of the cache key because the same password gives a different master key
    // under each hash.
    auto key = std::make_tuple(proto, password);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    std::vector<unsigned char> out(USM_AUTH_KU_LEN);
    // Passed in as the capacity of the buffer and set by the library to the bytes it wrote: 16 for
    // MD5, 20 for SHA-1. The resize below cuts the buffer to that, so no padding ends up in the
    // key.
    std::size_t length = out.size();
    const auto [proto_oid, proto_len] = auth_protocol(proto);
    int rc = 0;
    {
        auto lock = lock_library();
        rc = generate_Ku(proto_oid, static_cast<u_int>(proto_len),
                         reinterpret_cast<const u_char*>(password.data()), password.size(), out.data(), &length);
    }
    if (rc != SNMPERR_SUCCESS) return Error("deriving the " + std::string(which) + " failed");
    out.resize(length);
    // Only successful derivations get this far, so a failure is not cached and the next call tries
    // again.
    cache_.emplace(std::move(key), out);
    return out;
}

Result<UsmUser> UsmKeyDeriver::derive(const config::SnmpV3& v3) {
    UsmUser user;
    user.name = v3.user;
    user.level = v3.security_level;
    user.context = v3.context;
    // Each level adds to the one before: no_auth_no_priv returns with both keys empty,
    // authentication alone fills auth_key, and only auth_priv goes on to priv_key. The auth and
    // priv fields of a lower level keep their defaults and say nothing about the target.
    if (v3.security_level == config::SnmpSecurityLevel::no_auth_no_priv) return user;
    user.auth = v3.auth_proto.value_or(config::SnmpAuthProto::sha);
    auto auth = master_key(user.auth, v3.auth_key.value_or(""), "auth_key");
    if (!auth) return std::move(auth).error();
    user.auth_key = std::move(*auth);
    if (v3.security_level != config::SnmpSecurityLevel::auth_priv) return user;
    user.priv = v3.priv_proto.value_or(config::SnmpPrivProto::aes);
    // The privacy key is derived with the authentication protocol's hash.
    auto priv = master_key(user.auth, v3.priv_key.value_or(""), "priv_key");
    if (!priv) return std::move(priv).error();
    user.priv_key = std::move(*priv);
    return user;
}

void forget_usm_user(const std::string& engine_id, const std::string& user) {
    if (engine_id.empty()) return;
    // Held through lookup, removal and freeing, so that no other holder of the library lock can
    // use or remove the entry in between.
    auto lock = lock_library();
    // An engine id is binary and may contain zero bytes, so it is passed with its length, while
    // the user name goes as a C string.
    usmUser* entry = usm_get_user(reinterpret_cast<const u_char*>(engine_id.data()), engine_id.size(), user.c_str());
    if (!entry) return;
    // Unlinked first and freed second; the other way round the table would still point at freed
    // memory.
    usm_remove_user(entry);
    usm_free_user(entry);
}

std::string engine_id_hex(std::string_view engine_id) {
    std::string out;
    out.reserve(engine_id.size() * 2);
    // Two hex digits and the terminating NUL.
    char buf[3];
    // Unsigned matters here: where char is signed, a byte such as 0x80 would be widened to a
    // negative int and print as more than two digits.
    for (unsigned char c : engine_id) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

}  // namespace ampvigil::source::snmp
