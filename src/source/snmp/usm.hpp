// SNMPv3 user-based security: a target's user with its keys derived once, the reasons an agent
// gives for refusing a request, and the library's process-wide user table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"

namespace ampvigil::source::snmp {

// A v3 user as the session needs it. The keys are the master keys derived from the configured
// passwords; they are secret and never logged, formatted or copied into errors.
struct UsmUser {
    std::string name;
    config::SnmpSecurityLevel level = config::SnmpSecurityLevel::no_auth_no_priv;
    config::SnmpAuthProto auth = config::SnmpAuthProto::sha;
    config::SnmpPrivProto priv = config::SnmpPrivProto::aes;
    std::vector<unsigned char> auth_key;
    std::vector<unsigned char> priv_key;
    std::string context;
};

// Why an agent (or the exchange) refused a v3 request.
enum class UsmProblem {
    none,
    wrong_digest,        // usmStatsWrongDigests
    unknown_user,        // usmStatsUnknownUserNames
    unsupported_level,   // usmStatsUnsupportedSecLevels
    not_in_time_window,  // usmStatsNotInTimeWindows, still after the library's own resend
    unknown_engine_id,   // usmStatsUnknownEngineIDs: the agent's engine id changed
    decryption_error,    // usmStatsDecryptionErrors
    other_report,        // a report naming some other counter
};

// The problem a report's first object names.
UsmProblem classify_report(const std::vector<std::uint32_t>& counter_oid);
// The reason in words, for operators.
std::string_view describe(UsmProblem problem);
// True when the problem says the configured credentials do not match the agent's.
bool is_credential_problem(UsmProblem problem);

// Derives master keys from passwords. Equal (protocol, password) pairs are derived once: the
// derivation is deliberately slow and many targets often share one set of credentials. Holds
// the library lock while it works.
class UsmKeyDeriver {
public:
    // Fails with a reason that never contains the password (a key under 8 characters, which
    // USM forbids, or a library failure).
    Result<UsmUser> derive(const config::SnmpV3& v3);

private:
    Result<std::vector<unsigned char>> master_key(config::SnmpAuthProto proto, const std::string& password,
                                                  std::string_view which);
    std::map<std::tuple<config::SnmpAuthProto, std::string>, std::vector<unsigned char>> cache_;
};

// Removes (engine id, user) from the library's process-wide user table, so that the next
// session creates it afresh from its own keys. Call on the engine's strand.
void forget_usm_user(const std::string& engine_id, const std::string& user);

// "80001f88…" for logs; engine ids are not secret.
std::string engine_id_hex(std::string_view engine_id);

}  // namespace ampvigil::source::snmp
