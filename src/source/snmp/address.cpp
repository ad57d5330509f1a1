// Numeric resolution of target host names and the text form of socket addresses.
#include "source/snmp/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ampvigil::source::snmp {

// Reads the port through the family's own view of the storage and turns it into host byte order.
// Any other family, including the 0 of a default-constructed address, gives 0, the same value as a
// socket not yet bound, which is what Client::open tests for before it binds.
std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return 0;
}

std::string SocketAddress::host_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, buf, sizeof buf);
        return buf;
    }
    if (family() == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
        std::string text = buf;
        // The scope is written as its number: fe80::1 with scope id 2 becomes "fe80::1%2". Without
        // it, the same link-local address on two interfaces would read alike.
        if (in6.sin6_scope_id != 0) text += "%" + std::to_string(in6.sin6_scope_id);
        return text;
    }
    return {};
}

std::string SocketAddress::to_string() const {
    if (family() == AF_INET6) return "[" + host_text() + "]:" + std::to_string(port());
    return host_text() + ":" + std::to_string(port());
}

// The port is never set: it stays 0 from the zeroed storage, which in a bind leaves the choice to
// the kernel. The length is that of the family's own structure, not of the whole storage.
SocketAddress SocketAddress::unspecified_of_family() const {
    SocketAddress out;
    if (family() == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        out.length = sizeof(sockaddr_in6);
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(out.storage);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_ANY);
        out.length = sizeof(sockaddr_in);
    }
    return out;
}

std::vector<SocketAddress> SocketAddress::resolve_all(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With no socket type given, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    std::vector<SocketAddress> out;
    // A failed lookup gives an empty list, so callers can't tell its reason.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return out;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        // The length check keeps the copy below within the storage.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        // Byte comparison covers the scope id too, so fe80::1%2 and fe80::1%3 both stay.
        const bool repeat = std::any_of(out.begin(), out.end(), [&](const SocketAddress& b) {
            return b.length == a.length && std::memcmp(&b.storage, &a.storage, a.length) == 0;
        });
        if (!repeat) out.push_back(a);
    }
    freeaddrinfo(found);
    return out;
}

std::optional<SocketAddress> SocketAddress::resolve(const std::string& host, std::uint16_t port) {
    auto all = resolve_all(host, port);
    if (all.empty()) return std::nullopt;
    return all.front();
}

}  // namespace ampvigil::source::snmp
