// The Q1 dialect on arbitrary bytes, as a babbling unit or a noisy line sends them: the framer
// cuts them into bounded replies whatever the pieces they come in, and every reply a parser takes
// holds only what the protocol carries, within its ranges.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "source/serial/q1.hpp"

using namespace ampvigil::source;
using namespace ampvigil::source::serial;

namespace {

void check_value(const std::optional<double>& v, double max) {
    if (v) FUZZ_CHECK(std::isfinite(*v) && *v >= 0 && *v <= max);
}

void check_status(std::string_view body) {
    auto parsed = q1::parse_status(body, q1::Ratings{230.0, 3.0, 24.0, 50.0});
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().message().empty());
        return;
    }
    const Snapshot& s = parsed->snapshot;
    FUZZ_CHECK(!s.battery_charge && !s.battery_runtime_s && !s.output_frequency);
    FUZZ_CHECK(s.status_raw && s.status_raw->size() == 8);
    const std::uint32_t known = STATUS_ONLINE | STATUS_ON_BATTERY | STATUS_LOW_BATTERY | STATUS_FAULT;
    FUZZ_CHECK((s.status_flags & ~known) == 0);
    FUZZ_CHECK(((s.status_flags & STATUS_ONLINE) != 0) != ((s.status_flags & STATUS_ON_BATTERY) != 0));
    check_value(s.input_voltage, 600);
    check_value(s.output_voltage, 600);
    check_value(s.load_pct, 200);
    check_value(s.input_frequency, 100);
    check_value(s.battery_voltage, 600);
    check_value(s.temperature, 150);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the pieces the rest arrives in (a serial read, an 8-byte report).
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    for (char start : {'(', '#'}) {
        q1::Framer framer(start);
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            for (const auto& reply : framer.feed(stream.substr(at, piece))) {
                FUZZ_CHECK(reply.size() <= q1::kMaxReply);
                FUZZ_CHECK(reply.find('\r') == std::string::npos && reply.find(start) == std::string::npos);
                if (start == '(') {
                    check_status(reply);
                    continue;
                }
                if (auto r = q1::parse_ratings(reply)) {
                    check_value(r->voltage, 1e12);
                    check_value(r->battery_voltage, 1e12);
                }
                if (auto i = q1::parse_identity(reply))
                    for (const auto* text : {&i->maker, &i->model, &i->version})
                        if (*text) FUZZ_CHECK(!text->value().empty() && text->value().size() <= 15);
            }
        }
        (void)framer.dropped();
    }
    return 0;
}
