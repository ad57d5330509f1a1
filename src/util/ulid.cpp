// ULIDs from the clock and libsodium randomness.
#include "util/ulid.hpp"

#include <sodium.h>

#include <cstdlib>

namespace ampvigil::util {

std::string format_ulid(std::uint64_t unix_ms, const std::uint8_t (&random)[10]) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
    for (int i = 0; i < 10; ++i) bytes[6 + i] = random[i];
    // 26 digits of 5 bits span 130 bits: the text is the 128 bits with two zero bits in front,
    // so the first digit is at most '7'.
    auto bit = [&](int k) -> unsigned { return k < 0 ? 0u : (bytes[k / 8] >> (7 - k % 8)) & 1u; };
    std::string out(26, '0');
    for (int d = 0; d < 26; ++d) {
        unsigned v = 0;
        for (int k = d * 5 - 2; k < d * 5 + 3; ++k) v = (v << 1) | bit(k);
        out[static_cast<std::size_t>(d)] = kCrockfordAlphabet[v];
    }
    return out;
}

std::string new_ulid() {
    // sodium_init is idempotent and thread-safe; it seeds the generator before first use.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // no usable random source: nothing sensible can continue
    std::uint8_t random[10];
    randombytes_buf(random, sizeof random);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return format_ulid(static_cast<std::uint64_t>(ms), random);
}

}  // namespace ampvigil::util
