// The addresses a scan is asked to cover: single addresses, host names, ranges and CIDR blocks.
#include <algorithm>
#include <cstring>
#include <set>

#include <asio/ip/address.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "source/snmp/scan.hpp"

namespace ampvigil::source::snmp {
namespace {

// The most addresses an IPv6 range or block may hold: a v6 subnet is far too large to sweep.
constexpr std::uint64_t kMaxV6Addresses = 256;

struct V6Halves {
    std::uint64_t high = 0, low = 0;
};

V6Halves halves(const asio::ip::address_v6& a) {
    const auto bytes = a.to_bytes();
    V6Halves h;
    for (int i = 0; i < 8; ++i) h.high = (h.high << 8) | bytes[static_cast<std::size_t>(i)];
    for (int i = 8; i < 16; ++i) h.low = (h.low << 8) | bytes[static_cast<std::size_t>(i)];
    return h;
}

asio::ip::address_v6 with_low(const asio::ip::address_v6& base, std::uint64_t low) {
    auto bytes = base.to_bytes();
    for (int i = 15; i >= 8; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(low & 0xff);
        low >>= 8;
    }
    return asio::ip::address_v6(bytes);
}

// A literal address as a socket address, without asking any resolver.
SocketAddress socket_address(const asio::ip::address& a, std::uint16_t port) {
    const asio::ip::udp::endpoint endpoint(a, port);
    SocketAddress out;
    std::memcpy(&out.storage, endpoint.data(), endpoint.size());
    out.length = static_cast<socklen_t>(endpoint.size());
    return out;
}

// Collects the addresses of the entries, stopping with an error past `max`.
class Expansion {
public:
    Expansion(std::uint16_t port, std::size_t max, const HostResolver& resolve)
        : port_(port), max_(max), resolve_(resolve) {}

    Status add(const asio::ip::address& a) {
        const auto addr = socket_address(a, port_);
        if (!seen_.insert(addr.host_text()).second) return {};
        if (out_.size() >= max_) return too_many();
        out_.push_back(ScanAddress{a.to_string(), addr});
        return {};
    }

    // A name is one target however many addresses it has: it is asked at the first, and none of
    // them is asked again, under the name or another one.
    Status add_host(const std::string& name) {
        const auto all = resolve_(name, port_);
        if (all.empty()) return Error("not an address, range or CIDR block, and the host name does not resolve");
        bool repeat = false;
        for (const auto& a : all) repeat = !seen_.insert(a.host_text()).second || repeat;
        if (repeat) return {};
        if (out_.size() >= max_) return too_many();
        out_.push_back(ScanAddress{name, all.front()});
        return {};
    }

    // Whether `count` more addresses could still fit (so that a huge block fails before it is walked).
    Status fits(std::uint64_t count) const {
        if (count > max_ - std::min(max_, out_.size())) return too_many();
        return {};
    }

    std::vector<ScanAddress> take() { return std::move(out_); }

private:
    Status too_many() const {
        return Error(fmt::format("more than {} addresses (raise the limit with --max-addresses)", max_));
    }

    std::uint16_t port_;
    std::size_t max_;
    const HostResolver& resolve_;
    std::set<std::string> seen_;
    std::vector<ScanAddress> out_;
};

Status expand_v4(Expansion& out, std::uint32_t first, std::uint32_t last) {
    if (first > last) return Error("the range ends before it starts");
    if (auto s = out.fits(std::uint64_t{last} - first + 1); !s) return s;
    for (std::uint64_t a = first; a <= last; ++a)
        if (auto s = out.add(asio::ip::address_v4(static_cast<std::uint32_t>(a))); !s) return s;
    return {};
}

Status expand_v6(Expansion& out, const asio::ip::address_v6& first, const asio::ip::address_v6& last) {
    const V6Halves a = halves(first), b = halves(last);
    if (a.high > b.high || (a.high == b.high && a.low > b.low)) return Error("the range ends before it starts");
    if (a.high != b.high || b.low - a.low >= kMaxV6Addresses)
        return Error(fmt::format("an IPv6 range or block may hold at most {} addresses", kMaxV6Addresses));
    if (auto s = out.fits(b.low - a.low + 1); !s) return s;
    for (std::uint64_t low = a.low;; ++low) {
        if (auto s = out.add(with_low(first, low)); !s) return s;
        if (low == b.low) break;
    }
    return {};
}

Status expand_block(Expansion& out, std::string_view text) {
    asio::error_code ec;
    if (text.find(':') == std::string_view::npos) {
        auto net = asio::ip::make_network_v4(text, ec);
        if (ec) return Error("not a CIDR block");
        if (net.prefix_length() == 0) return Error("a /0 block is every address there is");
        // Up to /30 a block's first and last addresses name the network and its broadcast, not hosts.
        const std::uint32_t first = net.network().to_uint(), last = net.broadcast().to_uint();
        if (net.prefix_length() <= 30) return expand_v4(out, first + 1, last - 1);
        return expand_v4(out, first, last);
    }
    auto net = asio::ip::make_network_v6(text, ec);
    if (ec) return Error("not a CIDR block");
    if (net.prefix_length() < 120)
        return Error(fmt::format("an IPv6 range or block may hold at most {} addresses", kMaxV6Addresses));
    const auto first = net.network();
    const std::uint64_t size = std::uint64_t{1} << (128 - net.prefix_length());
    return expand_v6(out, first, with_low(first, halves(first).low + size - 1));
}

Status expand_one(Expansion& out, const std::string& entry) {
    if (entry.empty()) return Error("empty target");
    if (entry.find('/') != std::string::npos) return expand_block(out, entry);
    asio::error_code ec;
    // A dash separates a range only between two addresses: host names may hold dashes too.
    if (auto dash = entry.find('-'); dash != std::string::npos) {
        asio::error_code ec_first, ec_last;
        auto first = asio::ip::make_address(entry.substr(0, dash), ec_first);
        auto last = asio::ip::make_address(entry.substr(dash + 1), ec_last);
        if (!ec_first && !ec_last) {
            if (first.is_v4() != last.is_v4()) return Error("a range joins addresses of one family");
            if (first.is_v4()) return expand_v4(out, first.to_v4().to_uint(), last.to_v4().to_uint());
            return expand_v6(out, first.to_v6(), last.to_v6());
        }
    }
    auto single = asio::ip::make_address(entry, ec);
    if (!ec) return out.add(single);
    return out.add_host(entry);
}

}  // namespace

std::vector<SocketAddress> system_resolver(const std::string& host, std::uint16_t port) {
    return SocketAddress::resolve_all(host, port);
}

Result<std::vector<ScanAddress>> expand_scan_targets(const std::vector<std::string>& named, std::uint16_t port,
                                                     std::size_t max_addresses, const HostResolver& resolve) {
    Expansion out(port, max_addresses, resolve);
    for (const auto& entry : named)
        if (auto s = expand_one(out, entry); !s) return std::move(s).error().context("target \"" + entry + "\"");
    auto addresses = out.take();
    if (addresses.empty()) return Error("the targets name no address");
    return addresses;
}

}  // namespace ampvigil::source::snmp
