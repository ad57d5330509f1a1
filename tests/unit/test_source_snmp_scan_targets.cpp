// What a scan's target list expands to: addresses, names, ranges and blocks, with the bounds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "source/snmp/scan.hpp"

using namespace ampvigil;
using source::snmp::expand_scan_targets;
using source::snmp::SocketAddress;

namespace {

// A resolver that knows a few names, so that no case depends on the host's /etc/hosts. `localhost`
// answers ::1 first, as a Debian installer's hosts file makes it do.
std::vector<SocketAddress> table_resolver(const std::string& host, std::uint16_t port) {
    static const std::map<std::string, std::vector<std::string>> names = {
        {"localhost", {"::1", "127.0.0.1"}},
        {"ups-rack-1", {"192.0.2.21"}},
        {"dual-homed", {"2001:db8::21", "192.0.2.21"}},
        {"ups-b2-north", {"192.0.2.30"}},
    };
    std::vector<SocketAddress> out;
    if (auto it = names.find(host); it != names.end())
        for (const auto& a : it->second) out.push_back(*SocketAddress::resolve(a, port));
    return out;
}

std::vector<std::string> hosts(const std::vector<std::string>& named, std::size_t max = 1024) {
    auto expanded = expand_scan_targets(named, 161, max, table_resolver);
    EXPECT_TRUE(expanded.ok()) << (expanded.ok() ? "" : expanded.error().report());
    std::vector<std::string> out;
    if (expanded)
        for (const auto& a : *expanded) out.push_back(a.host);
    return out;
}

}  // namespace

TEST(ScanTargets, ExpandInOrderEachOnce) {
    struct Case {
        std::vector<std::string> named;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"192.0.2.7"}, {"192.0.2.7"}},
        {{"192.0.2.254-192.0.3.1"}, {"192.0.2.254", "192.0.2.255", "192.0.3.0", "192.0.3.1"}},
        // Up to /30 a block leaves out its network and broadcast addresses; /31 and /32 are all hosts.
        {{"192.0.2.8/30"}, {"192.0.2.9", "192.0.2.10"}},
        {{"192.0.2.9/30"}, {"192.0.2.9", "192.0.2.10"}},
        {{"192.0.2.8/31"}, {"192.0.2.8", "192.0.2.9"}},
        {{"192.0.2.8/32"}, {"192.0.2.8"}},
        {{"2001:db8::fe-2001:db8::101"}, {"2001:db8::fe", "2001:db8::ff", "2001:db8::100", "2001:db8::101"}},
        {{"2001:db8::/127"}, {"2001:db8::", "2001:db8::1"}},
        // Repeats are asked once, in the place first named.
        {{"192.0.2.10", "192.0.2.9-192.0.2.11", "192.0.2.10"}, {"192.0.2.10", "192.0.2.9", "192.0.2.11"}},
        // A name keeps its spelling (it is what the configuration will hold) and stands for every
        // address it resolves to, whichever comes first; dashes in names are not ranges.
        {{"localhost", "127.0.0.1"}, {"localhost"}},
        {{"localhost", "::1"}, {"localhost"}},
        {{"127.0.0.1", "localhost"}, {"127.0.0.1"}},
        {{"::1", "localhost"}, {"::1"}},
        {{"ups-rack-1", "dual-homed"}, {"ups-rack-1"}},
        {{"dual-homed", "192.0.2.20-192.0.2.22"}, {"dual-homed", "192.0.2.20", "192.0.2.22"}},
        {{"ups-b2-north", "192.0.2.29-192.0.2.31"}, {"ups-b2-north", "192.0.2.29", "192.0.2.31"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hosts(c.named), c.expected) << c.named.front();

    // A name is asked at its first address, the one the source reads it at.
    auto named = expand_scan_targets({"localhost", "dual-homed"}, 16161, 1024, table_resolver);
    ASSERT_TRUE(named.ok()) << named.error().report();
    ASSERT_EQ(named->size(), 2u);
    EXPECT_EQ((*named)[0].addr.to_string(), "[::1]:16161");
    EXPECT_EQ((*named)[1].addr.to_string(), "[2001:db8::21]:16161");

    // Literal addresses, ranges and blocks never reach the resolver.
    bool asked = false;
    auto literal = expand_scan_targets({"192.0.2.1", "192.0.2.2-192.0.2.3", "2001:db8::/127", "::1"}, 161, 1024,
                                       [&](const std::string&, std::uint16_t) {
                                           asked = true;
                                           return std::vector<SocketAddress>{};
                                       });
    ASSERT_TRUE(literal.ok()) << literal.error().report();
    EXPECT_EQ(literal->size(), 6u);
    EXPECT_FALSE(asked);

    auto v4 = expand_scan_targets({"192.0.2.0/24"}, 16161, 1024);
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->size(), 254u);
    EXPECT_EQ(v4->front().addr.to_string(), "192.0.2.1:16161");
    auto v6 = expand_scan_targets({"2001:db8::/120"}, 161, 1024);
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->size(), 256u);
    EXPECT_EQ(v6->back().addr.to_string(), "[2001:db8::ff]:161");
}

TEST(ScanTargets, RefusedListsNameTheEntryAndWhy) {
    struct Case {
        std::vector<std::string> named;
        std::size_t max;
        const char* message;
    };
    const Case cases[] = {
        {{}, 1024, "the targets name no address"},
        {{"192.0.2.0/21"}, 1024, "more than 1024 addresses (raise the limit with --max-addresses)"},
        {{"192.0.2.1", "192.0.2.2", "192.0.2.3"}, 2, "more than 2 addresses (raise the limit with --max-addresses)"},
        {{"10.0.0.0/0"}, 1024, "a /0 block is every address there is"},
        {{"192.0.2.9-192.0.2.1"}, 1024, "the range ends before it starts"},
        {{"192.0.2.1-2001:db8::1"}, 1024, "a range joins addresses of one family"},
        {{"2001:db8::/119"}, 100000, "an IPv6 range or block may hold at most 256 addresses"},
        {{"2001:db8::1-2001:db8::1:1"}, 100000, "an IPv6 range or block may hold at most 256 addresses"},
        {{"192.0.2.0/33"}, 1024, "not a CIDR block"},
        {{""}, 1024, "empty target"},
        {{"no-such-host.invalid"}, 1024,
         "not an address, range or CIDR block, and the host name does not resolve"},
    };
    for (const auto& c : cases) {
        auto expanded = expand_scan_targets(c.named, 161, c.max, table_resolver);
        ASSERT_FALSE(expanded.ok()) << (c.named.empty() ? "(none)" : c.named.front());
        EXPECT_EQ(expanded.error().chain().back(), c.message) << expanded.error().report();
        // The outermost context names the entry at fault (the last one, where it overflowed).
        if (!c.named.empty())
            EXPECT_EQ(expanded.error().message(), "target \"" + c.named.back() + "\"") << expanded.error().report();
    }
}
