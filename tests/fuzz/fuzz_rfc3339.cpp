// The RFC 3339 parser on arbitrary text: no crash, a well-formed instant, and agreement with
// the formatter for the instants the system clock can hold.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/time.hpp"

using namespace ampvigil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = util::parse_rfc3339(text);
    if (!t) return 0;
    FUZZ_CHECK(t->nanoseconds < 1'000'000'000u);
    FUZZ_CHECK(text.size() >= 20);
    // Years 0000-9999 with offsets up to a day either side.
    FUZZ_CHECK(t->seconds >= -62167219200 - 86400 && t->seconds <= 253402300799 + 86400);
    // 64-bit nanoseconds since 1970 reach the years 1678 to 2261.
    if (t->seconds > -9'000'000'000 && t->seconds < 9'000'000'000) {
        std::chrono::system_clock::time_point tp{std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds{t->seconds} + std::chrono::nanoseconds{t->nanoseconds})};
        FUZZ_CHECK(util::UtcInstant::from(tp) == *t);
        std::string whole = util::format_rfc3339(tp);
        auto back = util::parse_rfc3339(whole);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(back->seconds == t->seconds && back->nanoseconds == 0);
    }
    return 0;
}
