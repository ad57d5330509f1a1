// Q1 over a bridge's hidraw node: the command written as output reports, the reply gathered from
// the input reports until its carriage return, read by the same dialect code as a serial port.
#include "source/usb/q1_bridge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace ampvigil::source::usb {
namespace {

namespace q1 = serial::q1;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "ampvigil::usb_source";

// Bridges known to carry Q1 in HID reports: vendor:product, and how.
struct KnownBridge {
    // Must be written in lower case: q1_bridge lowers the device's ids before comparing, but not
    // this text.
    std::string_view vid_pid;
    config::UsbBridgeWrapping wrapping;
};
constexpr KnownBridge kKnownBridges[] = {
    {"0665:5161", config::UsbBridgeWrapping::hid_report8},  // Cypress-type USB-serial bridges
};

// Data bytes in one output report, not counting the report id in front of them.
constexpr std::size_t kReportData = 8;
// The longest single wait in exchange, so input is looked at again even when the node does not
// signal it.
constexpr std::chrono::milliseconds kLookAgain{20};

// HID reserves usage pages from 0xFF00 up for vendors.
bool vendor_page(Usage u) { return usage_page(u) >= 0xFF00; }
bool power_page(Usage u) { return usage_page(u) == kPowerDevicePage || usage_page(u) == kBatterySystemPage; }

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char can hold.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool is_bridge_descriptor(std::span<const std::uint8_t> bytes, const ReportDescriptor& d) {
    if (bytes.size() > kMaxBridgeDescriptor || is_power_device(d)) return false;
    if (!std::all_of(d.applications.begin(), d.applications.end(), vendor_page)) return false;
    // Enclosing collections are checked as well as the field's own usage, so one power page
    // anywhere on a field's path rules the node out.
    return std::none_of(d.fields.begin(), d.fields.end(), [](const Field& f) {
        return power_page(f.usage) || std::any_of(f.path.begin(), f.path.end(), power_page);
    });
}

// Ids alone are not enough: the descriptor must pass too, because a HID UPS can carry the same
// ids.
std::optional<config::UsbBridgeWrapping> q1_bridge(const std::optional<std::string>& vid_pid,
                                                   std::span<const std::uint8_t> bytes, const ReportDescriptor& d,
                                                   const config::UsbConfig& config) {
    if (!vid_pid || !is_bridge_descriptor(bytes, d)) return std::nullopt;
    const std::string ids = lowered(*vid_pid);
    // Configured entries come first, so one with the ids of a built-in bridge overrides its
    // wrapping. Their ids may be in either case.
    for (const auto& b : config.bridges)
        if (lowered(b.vid_pid) == ids) return b.wrapping;
    for (const auto& b : kKnownBridges)
        if (b.vid_pid == ids) return b.wrapping;
    return std::nullopt;
}

// Maker and model replace what the declaration holds only when the unit gave them, whereas
// capabilities are set or cleared on every call.
void declare_bridge(model::DeviceDecl& decl, const std::optional<q1::Identity>& identity, bool commands) {
    if (identity && identity->maker) decl.vendor = identity->maker;
    if (identity && identity->model) decl.model = identity->model;
    if (commands)
        decl.capabilities = q1::supported_commands();
    else
        decl.capabilities.reset();
}

// The last piece is padded with zeros to full length. Ten characters give two reports of nine
// bytes: id 0 and eight characters, then id 0, two characters and six zeros. Empty text gives no
// reports.
std::vector<std::vector<std::uint8_t>> Q1Bridge::reports_for(std::string_view text) {
    std::vector<std::vector<std::uint8_t>> reports;
    for (std::size_t at = 0; at < text.size(); at += kReportData) {
        std::vector<std::uint8_t> report(1 + kReportData, 0);
        const auto piece = text.substr(at, kReportData);
        std::copy(piece.begin(), piece.end(), report.begin() + 1);
        reports.push_back(std::move(report));
    }
    return reports;
}

// Keeps the node open between calls and opens again only when the path changes or close() has run.
// A failed open leaves no handle and an empty path, so the next call tries afresh.
Status Q1Bridge::open(const std::string& dev_path) {
    if (handle_ && opened_path_ == dev_path) return {};
    close();
    auto handle = Hidraw::open(dev_path);
    if (!handle) return std::move(handle).error();
    handle_.emplace(std::move(*handle));
    opened_path_ = dev_path;
    return {};
}

// The identity and ratings are kept, so a node opened again is not asked for them a second time.
void Q1Bridge::close() {
    handle_.reset();
    opened_path_.clear();
}

// Needs an open handle. It stops at the first failed write, when earlier pieces of the text may
// already have gone out.
Status Q1Bridge::send(std::string_view text) {
    for (const auto& report : reports_for(text))
        if (auto written = handle_->write_output(report); !written) return written;
    return {};
}

// Sends the request and feeds input to the reader until it has an answer or the wait runs out,
// then tries again. A failed read, write or wait returns at once without using the remaining
// attempts; only silence or an incomplete reply leads to another one.
template <class T>
Result<T> Q1Bridge::exchange(const q1::Request& request, typename q1::ReplyReader<T>::Parse parse, int attempts) {
    q1::ReplyReader<T> reader(request, std::move(parse));
    for (int attempt = 0; attempt < std::max(attempts, 1); ++attempt) {
        // Reports left from an earlier reply are not an answer to this request.
        if (auto stale = handle_->pending_input(64); !stale) return std::move(stale).error();
        if (auto sent = send(request.text); !sent) return std::move(sent).error();
        // The clock starts after the write, so a slow send does not shorten the time left for the
        // reply.
        const auto deadline = Clock::now() + timing_.reply_wait;
        for (;;) {
            auto reports = handle_->pending_input(64);
            if (!reports) return std::move(reports).error();
            for (const auto& r : *reports) {
                const std::string_view bytes(reinterpret_cast<const char*>(r.data()), r.size());
                if (auto answer = reader.feed(bytes)) return std::move(*answer);
            }
            // The deadline is tested after the input has been read, so reports that arrive during
            // the last wait are still seen. With 7 ms left the next wait is 7 ms, not 20; less
            // than a whole millisecond rounds down to zero and ends the attempt.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            // Woken by a report where the node signals one; looked at again soon in any case.
            auto waited = handle_->wait_input(std::min(left, kLookAgain));
            if (!waited) return std::move(waited).error();
        }
        reader.give_up_attempt(timing_.reply_wait);
    }
    return reader.failure();
}

Result<q1::Status> Q1Bridge::read_status() {
    // Reads ratings_ when the reply is parsed; it is empty until the unit has answered the ratings
    // request.
    auto parse = [this](std::string_view body) { return q1::parse_status(body, ratings_); };
    return exchange<q1::Status>(q1::kStatus, parse, timing_.attempts);
}

PollOutcome Q1Bridge::poll(const std::string& dev_path, const std::atomic<bool>& cancelled) {
    using State = PollOutcome::State;
    if (auto opened = open(dev_path); !opened) return {State::unopenable, std::nullopt, opened.error().report()};
    auto failed = [this](const Error& e) {
        // A lost node is closed so that the next poll opens it anew. Other errors keep the handle,
        // since the node itself still works.
        if (Hidraw::gone(e)) {
            close();
            return PollOutcome{State::gone, std::nullopt, e.report()};
        }
        return PollOutcome{State::refused, std::nullopt, e.report()};
    };
    // identify_at_ starts at the clock's epoch, so the first poll asks straight away. Identity and
    // ratings get one attempt each, to leave time for the status.
    if (!identity_ && Clock::now() >= identify_at_) {
        auto identity = exchange<q1::Identity>(q1::kIdentity, q1::parse_identity, 1);
        if (!identity && Hidraw::gone(identity.error())) return failed(identity.error());
        if (identity) {
            identity_ = std::move(*identity);
            auto ratings = exchange<q1::Ratings>(q1::kRatings, q1::parse_ratings, 1);
            // Ratings are optional: a failure here does not fail the poll, and the status is then
            // parsed without them.
            if (ratings) ratings_ = std::move(*ratings);
        } else {
            // A unit that does not answer the identity request is still polled for status; only
            // the next identity request is put off.
            identify_at_ = Clock::now() + timing_.identity_retry;
        }
    }
    // The flag is looked at only here. With the default timing, the two requests above can already
    // have waited 3 seconds, and the status may take another 3.
    if (cancelled.load()) return {State::cancelled, std::nullopt, "the UPS answered too slowly for a poll"};
    auto status = read_status();
    if (!status) return failed(status.error());
    PollOutcome out{State::answered, std::move(status->snapshot), {}};
    return out;
}

Status Q1Bridge::command(const std::string& dev_path, const std::string& name) {
    if (auto opened = open(dev_path); !opened) return std::move(opened).error();
    // Stays empty for commands that do not depend on the beeper, and also when the status read
    // fails.
    std::optional<bool> beeper;
    if (q1::needs_beeper_state(name)) {
        auto status = read_status();
        if (status) beeper = status->beeper_on;
    }
    auto request = q1::command_request(name, beeper);
    if (!request) return std::move(request).error();
    // An empty request is a success with nothing to send, not an error.
    if (request->empty()) {
        AV_INFO(kTarget, "beeper already as asked; nothing sent", logging::field("node", dev_path),
                logging::field("command", name));
        return {};
    }
    if (auto sent = send(*request); !sent) return sent;
    // Confirms a beeper command by reading the bit again: if it was on before and is still on, the
    // command failed. When the second read itself fails, the command still counts as sent.
    if (beeper) {
        auto after = read_status();
        if (after && after->beeper_on == *beeper)
            return Error("the Q was sent but the beeper bit had not changed when read again (a retry reads it "
                         "first, so it never toggles twice)");
    }
    return {};
}

}  // namespace ampvigil::source::usb
