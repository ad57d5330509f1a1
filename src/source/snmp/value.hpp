// SMIv2 values and object identifiers as the SNMP client returns them, plus the readings the
// source takes of them (text, integer). No library types leak out of here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ampvigil::source::snmp {

// An object identifier as its arcs.
struct Oid {
    std::vector<std::uint32_t> arcs;

    // Decimal arcs joined by "." with no leading dot.
    std::string to_string() const;
    // True when `other` lies strictly below this OID.
    bool is_prefix_of(const Oid& other) const;

    auto operator<=>(const Oid&) const = default;
    bool operator==(const Oid&) const = default;
};

// Parses dotted decimal text ("1.3.6.1.2.1.1.2.0", a leading dot allowed); absent when any arc
// is empty, not decimal or above 32 bits, or when there are fewer than two arcs.
std::optional<Oid> parse_oid(std::string_view text);

struct Integer { std::int32_t value; bool operator==(const Integer&) const = default; };
struct OctetString { std::string bytes; bool operator==(const OctetString&) const = default; };
struct ObjectId { Oid oid; bool operator==(const ObjectId&) const = default; };
struct IpAddress { std::array<std::uint8_t, 4> octets; bool operator==(const IpAddress&) const = default; };
struct Counter32 { std::uint32_t value; bool operator==(const Counter32&) const = default; };
struct Gauge32 { std::uint32_t value; bool operator==(const Gauge32&) const = default; };  // also Unsigned32
struct TimeTicks { std::uint32_t value; bool operator==(const TimeTicks&) const = default; };
struct Opaque { std::string bytes; bool operator==(const Opaque&) const = default; };
struct Counter64 { std::uint64_t value; bool operator==(const Counter64&) const = default; };

using Value = std::variant<Integer, OctetString, ObjectId, IpAddress, Counter32, Gauge32, TimeTicks, Opaque, Counter64>;

// An OCTET STRING as text: bytes decoded as UTF-8 (invalid sequences become U+FFFD), white
// space trimmed at both ends. Any other type has no text.
std::optional<std::string> value_as_string(const Value& value);

// A numeric reading: INTEGER sign-extended, the 32-bit unsigned types zero-extended, Counter64
// taken bit for bit as signed. Strings, OIDs, addresses and Opaque have none.
std::optional<std::int64_t> value_as_int(const Value& value);

// Lossy UTF-8 decoding: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ampvigil::source::snmp
