// Identifiers of items and batches: ULIDs, 26 characters of Crockford base-32.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ampvigil::util {

// Alphabet of the text form, in digit order.
inline constexpr char kCrockfordAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A new ULID for the current time: 48 bits of Unix milliseconds, then 80 random bits.
std::string new_ulid();
// The same with a given time (milliseconds are taken modulo 2^48) and caller-supplied random
// bytes; the text form of exactly those 128 bits.
std::string format_ulid(std::uint64_t unix_ms, const std::uint8_t (&random)[10]);

}  // namespace ampvigil::util
