// A resolved IPv4 or IPv6 socket address with its usual text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace ampvigil::source::snmp {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    std::uint16_t port() const;
    // "192.0.2.10:161" or "[2001:db8::1]:161".
    std::string to_string() const;
    // The address alone, without brackets or port.
    std::string host_text() const;
    // 0.0.0.0:0 or [::]:0, matching this address's family.
    SocketAddress unspecified_of_family() const;

    // Resolves with the system resolver (literals need no lookup); the first address returned.
    static std::optional<SocketAddress> resolve(const std::string& host, std::uint16_t port);
    // Every IPv4 and IPv6 address the system resolver returns, in its order, each once.
    static std::vector<SocketAddress> resolve_all(const std::string& host, std::uint16_t port);
};

}  // namespace ampvigil::source::snmp
