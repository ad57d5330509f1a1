// The Q1 dialect: real reply lines and the ways units bend them, the framing of a byte stream
// into replies, and the bytes of each command.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "source/serial/q1.hpp"

using namespace ampvigil;
using namespace ampvigil::source;
using namespace ampvigil::source::serial;

namespace {

using Value = std::optional<double>;
constexpr auto kNone = std::nullopt;

struct StatusCase {
    const char* what;
    const char* body;  // without "(" and the carriage return
    Value rated_battery;
    Value input_v, output_v, load, input_hz, battery_v, temperature;
    std::uint32_t flags;
    bool beeper;
};

// Real lines first: a 0665:5161 bridge's unit (the reply quoted in the protocol notes the project
// keeps), and a Powercom BNT-800AP's status line on utility power and on battery, taken from its
// vendor feature reports 0xa0-0xa6 in the device log of NUT issue 1695 (the shared USB
// descriptor collection, powercom-bnt-800ap-0d9f_0004.reports). Then lines as the protocol
// document writes them, and what units fill in for what they cannot measure.
const StatusCase kStatus[] = {
    {"bridged unit on utility", "229.4 229.4 229.4 013 49.9 13.1 25.0 00001001", kNone, 229.4, 229.4, 13, 49.9,
     13.1, 25.0, STATUS_ONLINE, true},
    {"Powercom on utility", "228.0 228.0 228.0 007 50.0 26.6 39.0 00001001", kNone, 228.0, 228.0, 7, 50.0, 26.6,
     39.0, STATUS_ONLINE, true},
    // On battery: no input, no input frequency, and "0072" in the battery column (no point: not
    // a voltage in the protocol's format).
    {"Powercom on battery", "000.0 000.0 226.0 007 00.0 0072 39.0 10001001", kNone, 0.0, 226.0, 7, kNone, kNone,
     39.0, STATUS_ON_BATTERY, true},
    // Per-cell battery voltage (an on-line unit): whole with the rating's cells, absent without.
    {"per cell, rated 24 V", "208.4 140.0 208.4 034 59.9 2.05 35.0 00110000", 24.0, 208.4, 208.4, 34, 59.9, 24.6,
     35.0, STATUS_ONLINE | STATUS_FAULT, false},
    {"per cell, no rating", "208.4 140.0 208.4 034 59.9 2.05 35.0 00110000", kNone, 208.4, 208.4, 34, 59.9, kNone,
     35.0, STATUS_ONLINE | STATUS_FAULT, false},
    {"fault, test, shutdown", "230.0 230.0 230.0 000 50.0 27.0 30.0 00010110", kNone, 230.0, 230.0, 0, 50.0, 27.0,
     30.0, STATUS_ONLINE | STATUS_FAULT, false},
    {"on battery and low", "000.0 000.0 229.0 050 50.1 10.2 30.0 11000000", kNone, 0.0, 229.0, 50, 50.1, 10.2, 30.0,
     STATUS_ON_BATTERY | STATUS_LOW_BATTERY, false},
    // Boost or buck active (b5): still on utility power.
    {"boost active", "190.0 190.0 229.0 020 50.0 13.5 28.0 00101000", kNone, 190.0, 229.0, 20, 50.0, 13.5, 28.0,
     STATUS_ONLINE, false},
    {"placeholders", "---.- ---.- 230.0 --- --.- -.-- --.- 00000000", kNone, kNone, 230.0, kNone, kNone, kNone, kNone,
     STATUS_ONLINE, false},
    {"no sensors: zeros", "230.0 230.0 230.0 010 00.0 00.0 00.0 00000000", kNone, 230.0, 230.0, 10, kNone, kNone,
     kNone, STATUS_ONLINE, false},
    {"out of range", "999.9 230.0 230.0 250 50.0 13.0 200.0 00000000", kNone, kNone, 230.0, kNone, 50.0, 13.0,
     kNone, STATUS_ONLINE, false},
    {"extra blanks", "  230.0  230.0 230.0 010 50.0 13.0 30.0   00000001 ", kNone, 230.0, 230.0, 10, 50.0, 13.0,
     30.0, STATUS_ONLINE, true},
};

TEST(Q1Status, RealAndBentLines) {
    for (const auto& c : kStatus) {
        SCOPED_TRACE(c.what);
        std::optional<q1::Ratings> ratings;
        if (c.rated_battery) ratings = q1::Ratings{230.0, 3.0, c.rated_battery, 50.0};
        auto parsed = q1::parse_status(c.body, ratings);
        ASSERT_TRUE(parsed) << parsed.error().report();
        const Snapshot& s = parsed->snapshot;
        EXPECT_EQ(s.input_voltage, c.input_v);
        EXPECT_EQ(s.output_voltage, c.output_v);
        EXPECT_EQ(s.load_pct, c.load);
        EXPECT_EQ(s.input_frequency, c.input_hz);
        if (c.battery_v)
            EXPECT_NEAR(s.battery_voltage.value_or(-1), *c.battery_v, 1e-9);
        else
            EXPECT_FALSE(s.battery_voltage.has_value());
        EXPECT_EQ(s.temperature, c.temperature);
        EXPECT_EQ(s.status_flags, c.flags);
        EXPECT_TRUE(s.status_known);
        EXPECT_EQ(parsed->beeper_on, c.beeper);
        // The protocol has neither; nothing may stand in for them.
        EXPECT_FALSE(s.battery_charge.has_value());
        EXPECT_FALSE(s.battery_runtime_s.has_value());
        EXPECT_FALSE(s.output_frequency.has_value());
        ASSERT_TRUE(s.status_raw.has_value());
        EXPECT_EQ(s.status_raw->size(), 8u);
    }
}

TEST(Q1Status, RefusesWhatIsNotAStatusLine) {
    const char* kRefused[] = {
        "",                                                  // empty
        "229.4 229.4 229.4 013 49.9 13.1 25.0",              // no bits
        "229.4 229.4 229.4 013 49.9 13.1 25.0 0000100",      // seven bits
        "229.4 229.4 229.4 013 49.9 13.1 25.0 00002001",     // not a bit
        "229.4 229.4 229.4 013 49.9 13.1 25.0 00001001 1",   // a field too many
        "22x.4 229.4 229.4 013 49.9 13.1 25.0 00001001",     // line noise in a number
        "229.4 229.4 229.4 013 49.9 1.3.1 25.0 00001001",    // two points
        "Q1",                                                // an echo
    };
    for (const char* body : kRefused) EXPECT_FALSE(q1::parse_status(body)) << '"' << body << '"';
}

TEST(Q1Identity, FixedColumnsTrimmed) {
    auto full = q1::parse_identity("ACME POWER      LI-650     V2.3      ");
    ASSERT_TRUE(full) << full.error().report();
    EXPECT_EQ(full->maker, "ACME POWER");
    EXPECT_EQ(full->model, "LI-650");
    EXPECT_EQ(full->version, "V2.3");
    // Blank columns are absent; a unit may stop after the model.
    auto blank = q1::parse_identity("                UPS-1K    ");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->maker.has_value());
    EXPECT_EQ(blank->model, "UPS-1K");
    EXPECT_FALSE(blank->version.has_value());
    EXPECT_FALSE(q1::parse_identity("short"));
    EXPECT_FALSE(q1::parse_identity(std::string("ACME POWER     \x01 LI-650    ")));
}

TEST(Q1Ratings, FourNumbers) {
    auto r = q1::parse_ratings("220.0 000 024.0 50.0");
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->voltage, 220.0);
    EXPECT_FALSE(r->current.has_value());  // 000: not rated
    EXPECT_EQ(r->battery_voltage, 24.0);
    EXPECT_EQ(r->frequency, 50.0);
    EXPECT_FALSE(q1::parse_ratings("220.0 000 024.0"));
    EXPECT_FALSE(q1::parse_ratings("220.0 0x0 024.0 50.0"));
}

TEST(Q1Framer, CutsAStreamIntoReplies) {
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> replies;
        std::string dropped;
    };
    const std::string line = "(229.4 229.4 229.4 013 49.9 13.1 25.0 00001001\r";
    const std::string body = line.substr(1, line.size() - 2);
    const Case kCases[] = {
        {"one reply", line, {body}, ""},
        {"echo and noise before it", std::string("Q1\r\x13\x7f") + line, {body}, "4 stray bytes"},
        {"USB padding", std::string("(229.4\0\0", 8) + " 1\r\0\0", {"229.4 1"}, ""},
        {"cut short by the next one", "(229.4 22" + line, {body}, "1 cut short"},
        {"endless, then a good one", "(" + std::string(200, '9') + line, {body},
         "1 longer than 128 bytes, 71 stray bytes"},
        {"unfinished", "(229.4 229", {}, "one unfinished"},
        {"two", line + line, {body, body}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        q1::Framer framer('(');
        // Fed in pieces of three bytes: a reply spans reads.
        std::vector<std::string> got;
        for (std::size_t i = 0; i < c.stream.size(); i += 3)
            for (auto& r : framer.feed(std::string_view(c.stream).substr(i, 3))) got.push_back(r);
        EXPECT_EQ(got, c.replies);
        EXPECT_EQ(framer.dropped(), c.dropped);
    }
}

TEST(Q1Framer, WaitsForTheReplyTheRequestExpects) {
    q1::Framer framer('#');
    EXPECT_TRUE(framer.quiet());
    EXPECT_TRUE(framer.feed("(229.4 229.4\r").empty());
    EXPECT_FALSE(framer.quiet());
    EXPECT_EQ(framer.feed("#220.0 000 024.0 50.0\r"), std::vector<std::string>{"220.0 000 024.0 50.0"});
    auto error = q1::no_reply(q1::kRatings, framer, std::chrono::milliseconds(1500));
    EXPECT_EQ(error.message(), "no readable reply to F within 1.5 s (12 stray bytes)");
    EXPECT_EQ(q1::no_reply(q1::kStatus, q1::Framer('('), std::chrono::seconds(3)).message(),
              "no reply to Q1 within 3 s");
}

TEST(Q1Commands, BytesAndTheBeeperToggle) {
    struct Case {
        const char* name;
        std::optional<bool> beeper_on;
        std::optional<std::string> sent;  // absent: refused; empty: nothing to send
    };
    const Case kCases[] = {
        {"test.battery.start.quick", kNone, "T\r"},
        {"test.battery.start.deep", kNone, "TL\r"},
        {"test.battery.stop", kNone, "CT\r"},
        {"beeper.enable", false, "Q\r"},
        {"beeper.enable", true, ""},
        {"beeper.disable", true, "Q\r"},
        {"beeper.disable", false, ""},
        {"beeper.enable", kNone, kNone},  // a toggle with the bit unknown
        {"beeper.mute", false, kNone},    // the protocol has no mute
        {"shutdown.return", kNone, kNone},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = q1::command_request(c.name, c.beeper_on);
        if (!c.sent) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(*r, *c.sent);
    }
    EXPECT_EQ(q1::supported_commands(),
              (std::vector<std::string>{"beeper.enable", "beeper.disable", "test.battery.start.quick",
                                        "test.battery.start.deep", "test.battery.stop"}));
}

}  // namespace
