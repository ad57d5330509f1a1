// The Q1 dialect as tables: the status line's fields and bits, the ratings, the identity's
// columns and the commands.
#include "source/serial/q1.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace ampvigil::source::serial::q1 {
namespace {

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A unit that cannot measure a value fills its place with dashes ("---.-").
bool placeholder(std::string_view word) {
    return word.find('-') != std::string_view::npos &&
           std::all_of(word.begin(), word.end(), [](char c) { return c == '-' || c == '.'; });
}

// Digits with at most one point ("229.4", "013", "2.27"); anything else is not a reading.
std::optional<double> decimal(std::string_view word) {
    if (word.empty() || word.size() > 12) return std::nullopt;
    int points = 0;
    for (char c : word) {
        if (c == '.') ++points;
        else if (c < '0' || c > '9') return std::nullopt;
    }
    if (points > 1 || word == ".") return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// One numeric column of a reply: where it goes, whether 0 is a reading, and the range outside
// which the unit is not measuring (the value is left out; the reply still counts).
struct Column {
    const char* name;
    std::optional<double> Snapshot::*target;  // nullptr: read, checked and not kept
    bool zero_is_absent;
    bool has_point;  // written with a decimal point ("229.4"); without one it is not this reading
    double max;
};

// Q1's seven numbers in order. Input and output voltage and the load are 0 when there is none
// (utility failed, output off, nothing plugged in). A frequency, a battery voltage or a
// temperature of exactly 0 is a unit without that sensor.
// Some units put another quantity in the battery column on battery ("0072", no point).
constexpr Column kStatusColumns[] = {
    {"input voltage", &Snapshot::input_voltage, false, true, 600},
    {"input fault voltage", nullptr, false, true, 600},
    {"output voltage", &Snapshot::output_voltage, false, true, 600},
    {"load", &Snapshot::load_pct, false, false, 200},
    {"input frequency", &Snapshot::input_frequency, true, true, 100},
    {"battery voltage", &Snapshot::battery_voltage, true, true, 600},
    {"temperature", &Snapshot::temperature, true, true, 150},
};
constexpr std::size_t kBatteryColumn = 5;

// The eight status bits, b7 first. A bit either sets a flag, or is only kept in status_raw:
// b5 (boost or buck active) is a unit still on utility power, b3 says it is a standby type, b2
// a test in progress, b1 a shutdown counting down, b0 the beeper.
struct Bit {
    int bit;
    std::uint32_t when_set;
    std::uint32_t when_clear;
};
constexpr Bit kStatusBits[] = {
    {7, STATUS_ON_BATTERY, STATUS_ONLINE},
    {6, STATUS_LOW_BATTERY, 0},
    {4, STATUS_FAULT, 0},
};
constexpr int kBeeperBit = 0;

// On-line units give the battery voltage per cell ("2.27"): no battery is one cell, so a value
// under this is per cell, made whole with the cell count of the rated voltage (2 V a cell), or
// left out when the rating is unknown.
constexpr double kPerCellBelow = 3.0;
constexpr double kVoltsPerCell = 2.0;

std::optional<double> column_value(const Column& c, std::string_view word, bool& bad) {
    if (placeholder(word)) return std::nullopt;
    auto v = decimal(word);
    if (!v) {
        bad = true;
        return std::nullopt;
    }
    if (c.has_point && word.find('.') == std::string_view::npos) return std::nullopt;
    if ((c.zero_is_absent && *v == 0) || *v > c.max) return std::nullopt;
    return v;
}

std::optional<std::string> trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\0')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Commands with fixed bytes, and the beeper's two wishes.
struct Command {
    std::string_view name;
    std::string_view text;
    std::optional<bool> beeper_wanted;  // set: a toggle, sent only when the bit differs
};
constexpr Command kCommands[] = {
    {"beeper.enable", "Q\r", true},
    {"beeper.disable", "Q\r", false},
    {"test.battery.start.quick", "T\r", std::nullopt},
    {"test.battery.start.deep", "TL\r", std::nullopt},
    {"test.battery.stop", "CT\r", std::nullopt},
};

const Command* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

Result<Status> parse_status(std::string_view body, const std::optional<Ratings>& ratings) {
    const auto w = words(body);
    constexpr std::size_t kColumns = std::size(kStatusColumns);
    if (w.size() != kColumns + 1)
        return Error(fmt::format("a status line has {} fields, this one {}", kColumns + 1, w.size()));
    const std::string_view bits = w[kColumns];
    if (bits.size() != 8 || bits.find_first_not_of("01") != std::string_view::npos)
        return Error(fmt::format("status bits \"{}\" are not eight 0s and 1s", bits));
    Status out;
    for (std::size_t i = 0; i < kColumns; ++i) {
        const Column& c = kStatusColumns[i];
        bool bad = false;
        auto v = column_value(c, w[i], bad);
        if (bad) return Error(fmt::format("{} \"{}\" is not a number", c.name, w[i]));
        if (i == kBatteryColumn && v && *v < kPerCellBelow) {
            const auto rated = ratings ? ratings->battery_voltage : std::nullopt;
            const double cells = rated ? std::round(*rated / kVoltsPerCell) : 0;
            v = cells >= 1 ? std::optional<double>(*v * cells) : std::nullopt;
        }
        if (c.target) out.snapshot.*(c.target) = v;
    }
    auto bit = [&](int n) { return bits[static_cast<std::size_t>(7 - n)] == '1'; };
    for (const auto& b : kStatusBits) out.snapshot.status_flags |= bit(b.bit) ? b.when_set : b.when_clear;
    out.beeper_on = bit(kBeeperBit);
    out.snapshot.status_raw = std::string(bits);
    return out;
}

Result<Ratings> parse_ratings(std::string_view body) {
    const auto w = words(body);
    if (w.size() != 4) return Error(fmt::format("a ratings line has 4 fields, this one {}", w.size()));
    std::optional<double> Ratings::*const kColumns[] = {&Ratings::voltage, &Ratings::current,
                                                        &Ratings::battery_voltage, &Ratings::frequency};
    Ratings out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (placeholder(w[i])) continue;
        auto v = decimal(w[i]);
        if (!v) return Error(fmt::format("rating \"{}\" is not a number", w[i]));
        if (*v > 0) out.*(kColumns[i]) = v;
    }
    return out;
}

Result<Identity> parse_identity(std::string_view body) {
    // Fixed columns: maker 0-14, model 16-25, version 27-36, blanks between them.
    struct Part {
        std::size_t at, length;
        std::optional<std::string> Identity::*target;
    };
    constexpr Part kParts[] = {{0, 15, &Identity::maker}, {16, 10, &Identity::model}, {27, 10, &Identity::version}};
    if (body.size() < 15) return Error(fmt::format("an identity has at least 15 characters, this one {}", body.size()));
    if (std::any_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != 0; }))
        return Error("an identity holds control characters");
    Identity out;
    for (const auto& p : kParts)
        if (p.at < body.size()) out.*(p.target) = trimmed(body.substr(p.at, p.length));
    return out;
}

std::vector<std::string> Framer::feed(std::string_view bytes) {
    std::vector<std::string> replies;
    for (char c : bytes) {
        if (c == '\0') continue;  // the padding of a USB bridge's reports
        if (c == start_) {
            if (in_reply_) ++cut_;
            in_reply_ = true;
            reply_.clear();
            continue;
        }
        if (!in_reply_) {
            if (c != '\r' && c != '\n') ++stray_;
            continue;
        }
        if (c == '\r') {
            replies.push_back(std::move(reply_));
            reply_.clear();
            in_reply_ = false;
            continue;
        }
        if (reply_.size() >= kMaxReply) {
            ++overlong_;
            in_reply_ = false;
            reply_.clear();
            continue;
        }
        reply_ += c;
    }
    return replies;
}

std::string Framer::dropped() const {
    std::vector<std::string> parts;
    if (refused_ > 0) parts.push_back(fmt::format("{} unreadable repl{}", refused_, refused_ == 1 ? "y" : "ies"));
    if (overlong_ > 0) parts.push_back(fmt::format("{} longer than {} bytes", overlong_, kMaxReply));
    if (cut_ > 0) parts.push_back(fmt::format("{} cut short", cut_));
    if (in_reply_) parts.push_back("one unfinished");
    if (stray_ > 0) parts.push_back(fmt::format("{} stray byte{}", stray_, stray_ == 1 ? "" : "s"));
    return fmt::format("{}", fmt::join(parts, ", "));
}

Error no_reply(const Request& request, const Framer& framer, std::chrono::steady_clock::duration waited) {
    const double seconds = std::chrono::duration<double>(waited).count();
    if (framer.quiet()) return Error(fmt::format("no reply to {} within {:g} s", request.name, seconds));
    return Error(fmt::format("no readable reply to {} within {:g} s ({})", request.name, seconds, framer.dropped()));
}

const std::vector<std::string>& supported_commands() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& c : kCommands) out.emplace_back(c.name);
        return out;
    }();
    return names;
}

bool needs_beeper_state(std::string_view name) {
    const Command* c = find_command(name);
    return c != nullptr && c->beeper_wanted.has_value();
}

Result<std::string> command_request(std::string_view name, std::optional<bool> beeper_on) {
    const Command* c = find_command(name);
    if (c == nullptr) return Error(fmt::format("the Q1 protocol has no command for '{}'", name));
    if (!c->beeper_wanted) return std::string(c->text);
    if (!beeper_on) return Error("device refused: its beeper state could not be read, and the command only toggles it");
    if (*beeper_on == *c->beeper_wanted) return std::string();
    return std::string(c->text);
}

}  // namespace ampvigil::source::serial::q1
