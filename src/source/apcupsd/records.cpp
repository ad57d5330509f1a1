// The record table: which apcupsd record fills which snapshot field, in which unit, within which
// range; and the status words with the bits they set. apcupsd prints a number and its unit as
// words ("232.0 Volts", "45.0 Minutes"); a record whose unit is not the one expected, or whose
// value is out of range, is left out rather than guessed at.
#include "source/apcupsd/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "source/snmp/value.hpp"
#include "source/usb/units.hpp"
#include "util/text.hpp"

namespace ampvigil::source::apcupsd {
namespace {

using usb::Quantity;

// One numeric record. `units` are the spellings apcupsd has printed for the unit (older
// versions wrote "Percent Load Capacity" and "C Internal"); `factor` turns the value into the
// snapshot's unit. The range is the one every source applies to the quantity, narrowed by
// `at_most` where the record cannot go further (a charge past 100 %).
struct Measure {
    std::string_view record;
    void (*store)(Snapshot&, double);
    std::array<std::string_view, 2> units;
    double factor;
    Quantity quantity;
    std::optional<double> at_most;
};

constexpr Measure kMeasures[] = {
    {"BCHARGE", [](Snapshot& s, double v) { s.battery_charge = v; }, {"Percent"}, 1, Quantity::percent, 100},
    {"TIMELEFT", [](Snapshot& s, double v) { s.battery_runtime_s = static_cast<std::uint32_t>(std::lround(v)); },
     {"Minutes"}, 60, Quantity::seconds, std::nullopt},
    {"LINEV", [](Snapshot& s, double v) { s.input_voltage = v; }, {"Volts"}, 1, Quantity::line_volts, std::nullopt},
    {"OUTPUTV", [](Snapshot& s, double v) { s.output_voltage = v; }, {"Volts"}, 1, Quantity::line_volts, std::nullopt},
    {"LOADPCT", [](Snapshot& s, double v) { s.load_pct = v; }, {"Percent", "Percent Load Capacity"}, 1,
     Quantity::percent, std::nullopt},
    {"BATTV", [](Snapshot& s, double v) { s.battery_voltage = v; }, {"Volts"}, 1, Quantity::battery_volts,
     std::nullopt},
    {"LINEFREQ", [](Snapshot& s, double v) { s.input_frequency = v; }, {"Hz"}, 1, Quantity::hertz, std::nullopt},
    {"ITEMP", [](Snapshot& s, double v) { s.temperature = v; }, {"C", "C Internal"}, 1, Quantity::celsius,
     std::nullopt},
};

// What a status word does. apcupsd prints either the words of its status bits, or COMMLOST
// alone, or SHUTTING DOWN alone; the last hides the bits, which STATFLAG still carries.
enum class Effect { bits, lost, from_statflag };

struct StatusWord {
    std::string_view word;
    Effect effect;
    std::uint32_t flags;
    // The word's bit in STATFLAG: the low byte holds the first eight words in the order apcupsd
    // documents them (CAL TRIM BOOST ONLINE ONBATT OVERLOAD LOWBATT REPLACEBATT); ONLINE 0x08,
    // ONBATT 0x10 and LOWBATT 0x40 were seen so.
    std::uint32_t statflag_bit;
};

constexpr StatusWord kStatusWords[] = {
    {"CAL", Effect::bits, 0, 0x01},  // a runtime calibration: ONLINE or ONBATT says where power comes from
    {"TRIM", Effect::bits, STATUS_ONLINE, 0x02},   // utility power through the reducer
    {"BOOST", Effect::bits, STATUS_ONLINE, 0x04},  // utility power through the booster
    {"ONLINE", Effect::bits, STATUS_ONLINE, 0x08},
    {"ONBATT", Effect::bits, STATUS_ON_BATTERY | STATUS_DISCHARGING, 0x10},
    {"OVERLOAD", Effect::bits, STATUS_OVERLOAD, 0x20},
    {"LOWBATT", Effect::bits, STATUS_LOW_BATTERY, 0x40},
    {"REPLACEBATT", Effect::bits, STATUS_REPLACE_BATTERY, 0x80},
    {"NOBATT", Effect::bits, STATUS_FAULT, 0},  // no battery present
    {"SLAVE", Effect::bits, 0, 0},              // this apcupsd reads its UPS from another one
    {"SLAVEDOWN", Effect::lost, 0, 0},          // ... and lost that one
    {"COMMLOST", Effect::lost, 0, 0},
    {"SHUTTING DOWN", Effect::from_statflag, 0, 0},
};

const StatusWord* find_word(std::string_view word) {
    for (const auto& w : kStatusWords)
        if (w.word == word) return &w;
    return nullptr;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::optional<std::uint32_t> parse_hex(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::uint32_t bits_of_statflag(std::uint32_t statflag) {
    std::uint32_t flags = 0;
    for (const auto& w : kStatusWords)
        if (w.statflag_bit && (statflag & w.statflag_bit)) flags |= w.flags;
    return flags;
}

// "232.0 Volts" as 232.0 when the unit is one of `units`; or why not.
Result<double> number_in(std::string_view value, const Measure& m) {
    const std::size_t space = value.find(' ');
    const std::string_view number = value.substr(0, space);
    const std::string_view unit = space == std::string_view::npos ? std::string_view() : util::trim_unicode_space(value.substr(space));
    double v = 0;
    const auto* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, v);
    if (number.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) return Error("not a number");
    if (std::find(m.units.begin(), m.units.end(), unit) == m.units.end() || unit.empty())
        return Error(fmt::format("not in {}", m.units[0]));
    return v;
}

// A server's value as a message quotes it: at most 40 bytes.
std::string shown_value(std::string_view value) {
    constexpr std::size_t kShown = 40;
    if (value.size() <= kShown) return fmt::format("`{}`", value);
    return fmt::format("`{}...`", value.substr(0, kShown));
}

std::optional<std::string> text_of(const Records& records, const char* name) {
    auto it = records.find(name);
    if (it == records.end()) return std::nullopt;
    std::string text(util::trim_unicode_space(snmp::utf8_lossy(it->second)));
    if (text.empty() || text == "N/A") return std::nullopt;
    return text;
}

}  // namespace

Result<Records> parse_records(const std::vector<std::string>& lines) {
    Records records;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        const std::string_view name =
            util::trim_unicode_space(colon == std::string_view::npos ? std::string_view() : line.substr(0, colon));
        if (name.empty()) {
            if (i == 0) return Error("the first record is not `APC : ...`: not an apcupsd status answer");
            continue;  // a line that is no record says nothing about the others
        }
        if (i == 0 && name != "APC") return Error("the first record is not `APC : ...`: not an apcupsd status answer");
        // The first of a name counts: a record repeated further down does not overwrite it.
        records.emplace(std::string(name), std::string(util::trim_unicode_space(line.substr(colon + 1))));
    }
    if (records.empty()) return Error("no records: not an apcupsd status answer");
    return records;
}

StatusReading read_status(std::string_view status, std::optional<std::string_view> statflag) {
    StatusReading out;
    const auto words = words_of(status);
    bool any = false, from_statflag = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const StatusWord* w = nullptr;
        if (i + 1 < words.size()) {
            const std::string two = fmt::format("{} {}", words[i], words[i + 1]);
            if ((w = find_word(two)) != nullptr) ++i;
        }
        if (!w) w = find_word(words[i]);
        if (!w) {
            out.unknown_words.emplace_back(words[i]);
            continue;
        }
        any = true;
        if (w->effect == Effect::lost) out.lost = true;
        if (w->effect == Effect::from_statflag) from_statflag = true;
        out.flags |= w->flags;
    }
    if (from_statflag) {
        const auto bits = statflag ? parse_hex(*statflag) : std::nullopt;
        if (!bits) return StatusReading{0, false, out.lost, std::move(out.unknown_words)};
        out.flags |= bits_of_statflag(*bits);
    }
    // A source never reports both: on battery wins.
    if (out.flags & STATUS_ON_BATTERY) out.flags &= ~STATUS_ONLINE;
    out.known = any && !out.lost;
    if (!out.known) out.flags = 0;
    return out;
}

Reading read_snapshot(const Records& records) {
    Reading out;
    auto status = records.find("STATUS");
    std::optional<std::string_view> statflag;
    if (auto f = records.find("STATFLAG"); f != records.end()) statflag = f->second;
    const StatusReading st = status != records.end() ? read_status(status->second, statflag) : StatusReading{};
    out.lost = st.lost;
    out.snapshot.status_flags = st.flags;
    out.snapshot.status_known = st.known;
    if (status != records.end()) out.snapshot.status_raw = text_of(records, "STATUS");
    if (status == records.end())
        out.untrue.push_back({"STATUS", "absent"});
    else if (!st.known && !st.lost)
        out.untrue.push_back({"STATUS", shown_value(status->second) + ": no status word known"});
    // What apcupsd read before it lost its UPS is not the UPS now.
    if (st.lost) return out;
    for (const auto& m : kMeasures) {
        auto it = records.find(std::string(m.record));
        if (it == records.end()) continue;  // the UPS does not report it
        auto v = number_in(it->second, m);
        if (!v) {
            out.untrue.push_back({std::string(m.record), shown_value(it->second) + ": " + v.error().message()});
            continue;
        }
        const double value = *v * m.factor;
        const auto range = usb::plausible_range(m.quantity);
        if (!range.contains(value) || (m.at_most && value > *m.at_most)) {
            out.untrue.push_back({std::string(m.record), shown_value(it->second) + ": implausible"});
            continue;
        }
        m.store(out.snapshot, value);
    }
    return out;
}

Identity read_identity(const Records& records) {
    Identity id;
    id.model = text_of(records, "MODEL");
    if (!id.model) id.model = text_of(records, "APCMODEL");
    id.serial = text_of(records, "SERIALNO");
    id.firmware = text_of(records, "FIRMWARE");
    id.upsname = text_of(records, "UPSNAME");
    id.driver = text_of(records, "DRIVER");
    return id;
}

}  // namespace ampvigil::source::apcupsd
