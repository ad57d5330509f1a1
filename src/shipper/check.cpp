// The commissioning check: the devices through the configured source, then the cloud one step
// at a time (name, connection, certificate, token), each with what it found.
#include "shipper/check.hpp"

#include <algorithm>
#include <chrono>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/client.hpp"
#include "client/url.hpp"
#include "config/identity.hpp"
#include "logging/logging.hpp"
#include "shipper/table.hpp"
#include "source/discover.hpp"
#include "source/select.hpp"
#include "util/json.hpp"

// g++ 12 mistakes asio's coroutine-frame allocator, which pairs aligned_alloc with its own
// operator delete, for a mismatched pair once the racing operators are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::shipper {
namespace {

// Bounds the whole TCP connect step, however many addresses are tried. Name resolution is not
// covered by it.
constexpr auto kConnectLimit = std::chrono::seconds(10);
// The widest a text column of the device table grows, in characters.
constexpr std::size_t kTargetCap = 40, kUidCap = 48, kModelCap = 32, kNameCap = 24;

// The three helpers below build the rows of the cloud section. A passed step has a detail and no
// causes.
CheckStep passed(std::string name, std::string detail) {
    return CheckStep{std::move(name), StepOutcome::ok, std::move(detail), {}};
}

// Splits an error over the step: its message becomes the detail and the rest of its chain the
// causes. The first chain entry is left out so that the message is not shown twice, which requires
// the chain to hold at least one entry.
CheckStep failed(std::string name, const Error& error) {
    CheckStep step{std::move(name), StepOutcome::failed, error.message(), {}};
    step.causes.assign(error.chain().begin() + 1, error.chain().end());
    return step;
}

// A skipped step is neither a success nor a failure: check_token looks for failed steps alone when
// it decides whether the cloud is reachable.
CheckStep skipped(std::string name, std::string why) {
    return CheckStep{std::move(name), StepOutcome::skipped, std::move(why), {}};
}

// Validates the section of each configured source before building any of them. The first invalid
// section ends the check with a single row, so no device is asked, and the problem still reaches
// the report as a row instead of an error.
asio::awaitable<std::vector<source::DeviceCheck>> check_devices(const config::AgentConfig& config) {
    if (config.source.contains(config::SourceKind::snmp)) {
        if (auto s = config.snmp.validate(); !s) {
            source::DeviceCheck row;
            // There is no device to name at this point, so the target column shows the
            // configuration key to look at.
            row.target = "snmp.targets";
            row.problem = "invalid SNMP config: " + s.error().report();
            co_return std::vector<source::DeviceCheck>{row};
        }
    }
    if (config.source.contains(config::SourceKind::usb)) {
        if (auto s = config.usb.validate(); !s) {
            source::DeviceCheck row;
            row.target = "usb.match";
            row.problem = "invalid USB config: " + s.error().report();
            co_return std::vector<source::DeviceCheck>{row};
        }
    }
    if (config.source.contains(config::SourceKind::nut)) {
        if (auto s = config.nut.validate(); !s) {
            source::DeviceCheck row;
            row.target = "nut.servers";
            row.problem = "invalid NUT config: " + s.error().report();
            co_return std::vector<source::DeviceCheck>{row};
        }
    }
    if (config.source.contains(config::SourceKind::apcupsd)) {
        if (auto s = config.apcupsd.validate(); !s) {
            source::DeviceCheck row;
            row.target = "apcupsd.servers";
            row.problem = "invalid apcupsd config: " + s.error().report();
            co_return std::vector<source::DeviceCheck>{row};
        }
    }
    if (config.source.contains(config::SourceKind::serial)) {
        if (auto s = config.serial.validate(); !s) {
            source::DeviceCheck row;
            row.target = "serial.ports";
            row.problem = "invalid serial config: " + s.error().report();
            co_return std::vector<source::DeviceCheck>{row};
        }
    }
    // From here on the sections in use have passed validation. The source is built for checking,
    // not for the polling of the run loop, and is kept in this frame while its devices are asked.
    auto executor = co_await asio::this_coro::executor;
    auto source = source::from_config(config, executor, source::SourceUse::check);
    co_return co_await source->check_devices();
}

// Name, TCP connection and TLS handshake, directly to the cloud's host; every step after a
// failed one is skipped.
asio::awaitable<void> check_connection(const std::string& url, const std::optional<std::string>& ca_file,
                                       std::vector<CheckStep>& steps) {
    using namespace asio::experimental::awaitable_operators;
    // A URL that cannot be split is reported under "resolve", because there is no separate step
    // for parsing.
    auto parts = client::split_url(url);
    if (!parts) {
        steps.push_back(failed("resolve", parts.error()));
        co_return;
    }
    const std::string where = fmt::format("{}:{}", parts->host, parts->port);
    auto executor = co_await asio::this_coro::executor;

    asio::ip::tcp::resolver resolver(executor);
    // Reused for the resolver, the peer lookup and the close. Redirecting errors into it keeps a
    // failed lookup from throwing out of the coroutine, so it can become a row of the report.
    asio::error_code ec;
    auto endpoints = co_await resolver.async_resolve(parts->host, std::to_string(parts->port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // A lookup may also succeed with an empty list, in which case ec holds no message and a text
    // of its own is used.
    if (ec || endpoints.empty()) {
        steps.push_back(failed("resolve", Error(ec ? ec.message() : "no addresses").context("resolving " + where)));
        co_return;
    }
    std::vector<std::string> addresses;
    // The resolver can return one address several times, so repeats are dropped for display. The
    // connect below still gets the full list.
    for (const auto& entry : endpoints) {
        auto text = entry.endpoint().address().to_string();
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
    }
    steps.push_back(passed("resolve", fmt::format("{} -> {}", parts->host, fmt::join(addresses, ", "))));

    asio::ip::tcp::socket socket(executor);
    asio::steady_timer limit(executor, kConnectLimit);
    asio::error_code connect_ec;
    // Nothing runs yet: the awaitable starts when the race awaits it. The error must go into
    // connect_ec, because the || operator waits for a side that ends without an exception. If a
    // refused connection threw, the race would go on until the timer fired and be reported as a
    // timeout.
    auto connecting = asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, connect_ec));
    auto raced = co_await (std::move(connecting) || limit.async_wait(asio::use_awaitable));
    // Index 1 is the timer, so the limit passed first and the connect was cancelled. With index 0
    // the connect finished, and connect_ec tells whether it worked.
    if (raced.index() == 1) {
        steps.push_back(failed("connect", Error(fmt::format("no connection within {} s", kConnectLimit.count()))
                                              .context("connecting to " + where)));
        co_return;
    }
    if (connect_ec) {
        steps.push_back(failed("connect", Error(connect_ec.message()).context("connecting to " + where)));
        co_return;
    }
    // The peer address shows which of the resolved addresses took the connection. If it cannot be
    // read, the step still passes and shows just host and port.
    const auto peer = socket.remote_endpoint(ec);
    steps.push_back(passed("connect", ec ? where : fmt::format("{} ({})", where, peer.address().to_string())));
    // This socket served the TCP step alone. The TLS step goes through the HTTP transport, which
    // does not use it.
    socket.close(ec);

    // The bundle in use is looked up from the same settings the transport gets, so the report
    // names the file that the verification relied on.
    const auto settings = client::HttpSettings::from_environment(ca_file);
    const std::string bundle = client::ca_bundle_in_use(settings);
    // Recorded as skipped and not as failed, so the token step still runs for a plain http URL.
    if (parts->scheme != "https") {
        steps.push_back(skipped("tls", "not used: the cloud URL is plain http"));
        co_return;
    }
    auto transport = client::make_curl_transport(settings);
    client::HttpRequest probe{client::Method::get, url, {}, {}, client::Redirects::follow, true};
    // The reply is not inspected, so its status plays no part here: the step fails only when the
    // transport itself returns an error.
    auto handshake = transport->send(std::move(probe));
    auto shook = co_await std::move(handshake);
    if (!shook) {
        steps.push_back(failed("tls", std::move(shook).error().context("TLS with CA bundle " + bundle)));
        co_return;
    }
    steps.push_back(passed("tls", "certificate verified against " + bundle));
}

// Appends the identity and token steps to the rows already gathered, so it has to run after
// check_connection: those rows decide whether a token is requested. The flag `enrolled` reports
// the identity by itself, whatever happens to the token.
asio::awaitable<void> check_token(const config::AgentConfig& config, std::vector<CheckStep>& steps,
                                  bool& enrolled) {
    auto id = identity::Identity::load(config.identity_path);
    enrolled = id.has_value();
    if (!id) {
        // The identity is read from disk, so this is reported even when the cloud could not be
        // reached. A token step is added as skipped to show that it was not tried.
        steps.push_back(CheckStep{"identity", StepOutcome::failed,
                                  "not enrolled: no identity at " + config.identity_path.string() +
                                      " \u2014 run `ampvigil enroll --code <CODE>` first",
                                  {}});
        steps.push_back(skipped("token", "no identity to ask with"));
        co_return;
    }
    steps.push_back(passed("identity", fmt::format("agent {} ({})", id->agent_id, config.identity_path.string())));
    // Looks at the rows so far, including the identity row just added. For example, resolve ok,
    // connect ok, tls skipped, identity ok counts as reachable, while a failed connect does not.
    const bool reachable = std::all_of(steps.begin(), steps.end(),
                                       [](const CheckStep& s) { return s.outcome != StepOutcome::failed; });
    if (!reachable) {
        steps.push_back(skipped("token", "the cloud cannot be reached"));
        co_return;
    }
    client::CloudClient cloud(config.cloud_url,
                              client::make_curl_transport(client::HttpSettings::from_environment(config.ca_file)));
    // The credentials have to be set before the token is requested, as they come from the stored
    // identity and not from the configuration.
    cloud.set_credentials({id->client_id, id->client_secret});
    auto token = co_await cloud.bearer_token();
    if (!token) {
        steps.push_back(failed("token", std::move(token).error().context("the token request failed")));
        co_return;
    }
    steps.push_back(passed("token", fmt::format("accepted: a token was issued to client {}", id->client_id)));
}

// ---- rendering ---------------------------------------------------------------------------------

const char* outcome_word(StepOutcome outcome) {
    // These words appear in both the text and the JSON report, so changing one changes the JSON
    // output too. The longest has seven characters, which the column width in render_text depends
    // on.
    switch (outcome) {
        case StepOutcome::ok: return "ok";
        case StepOutcome::failed: return "failed";
        case StepOutcome::skipped: return "skipped";
    }
    return "skipped";
}

// An absent reading gives "-", so it cannot be taken for zero. The general format drops trailing
// zeros: 230.0 with "V" gives "230 V", and 27.25 gives "27.25 V".
std::string number(const std::optional<double>& value, std::string_view unit) {
    if (!value) return "-";
    return fmt::format("{:g} {}", *value, unit);
}

// A status the poll could not read is shown as such, not as the "unknown" of a UPS reporting none.
std::string status_text(const source::Snapshot& s) {
    return s.status_known ? source::status_words(s.status_flags) : "not read";
}

// Below one minute the seconds are shown; above that, whole minutes rounded down. So 59 gives "59
// s", 60 gives "1 min" and 119 still gives "1 min".
std::string runtime(const std::optional<std::uint32_t>& seconds) {
    if (!seconds) return "-";
    if (*seconds < 60) return fmt::format("{} s", *seconds);
    return fmt::format("{} min", *seconds / 60);
}

// The name found by the check comes first, then the system name the device reports, then a dash
// when there is neither.
std::string display_name(const source::DeviceCheck& d) {
    if (d.name) return *d.name;
    if (d.device && d.device->sysname) return *d.device->sysname;
    return "-";
}

// Where a row's device was asked: its position in the configuration and its address, so that
// targets sharing one host and port stay apart.
std::string target_label(const source::DeviceCheck& d) {
    // Position 2 with target "ups-a" gives "#2 ups-a". Without a position the target stands alone.
    return d.position ? fmt::format("#{} {}", *d.position, d.target) : d.target;
}

// Wraps text in terminal colour sequences, or returns it unchanged when colour is off, so the
// rendering code needs no branches. The sequences add characters that take no room on screen, so
// text must be padded before it is painted.
class Paint {
public:
    explicit Paint(bool on) : on_(on) {}
    std::string operator()(std::string_view text, const char* code) const {
        return on_ ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : std::string(text);
    }
    static constexpr const char* kGreen = "32";
    static constexpr const char* kRed = "31";
    static constexpr const char* kYellow = "33";
    static constexpr const char* kBold = "1";

private:
    bool on_;
};

// Skipped steps are yellow, apart from the red of a failure.
const char* outcome_colour(StepOutcome outcome) {
    switch (outcome) {
        case StepOutcome::ok: return Paint::kGreen;
        case StepOutcome::failed: return Paint::kRed;
        case StepOutcome::skipped: return Paint::kYellow;
    }
    return Paint::kYellow;
}

// Gives null for an absent value, so the key stays in the JSON and a reader can tell "not known"
// from a real value.
json::Value optional_json(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value optional_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// An empty list needs its own test, since all_of is true for no elements and a check that found no
// devices would pass.
bool CheckReport::devices_ok() const {
    return !devices.empty() &&
           std::all_of(devices.begin(), devices.end(), [](const source::DeviceCheck& d) { return d.answered(); });
}

// The token step is the proof that the cloud took the identity. It is found by name, so "token"
// must match what check_token writes. With no such row, or a skipped one, the result is false.
bool CheckReport::cloud_ok() const {
    return std::any_of(cloud.begin(), cloud.end(), [](const CheckStep& s) {
        return s.name == "token" && s.outcome == StepOutcome::ok;
    });
}

// Gathers the whole report without stopping at a failure: devices first, then hints, then the
// cloud. Problems end up as rows in the report, and render_text or render_json turns it into
// output afterwards.
asio::awaitable<CheckReport> check(config::AgentConfig config, std::filesystem::path config_path) {
    CheckReport report;
    report.config_path = config_path.string();
    report.source = config.source.to_string();
    report.cloud_url = config.cloud_url;
    report.devices = co_await check_devices(config);
    // Counts a row whose device was identified as USB, even if it then gave no readings. A row
    // without a device does not count.
    const bool usb_found = std::any_of(report.devices.begin(), report.devices.end(), [](const source::DeviceCheck& d) {
        return d.device && d.device->source == model::kDeviceSourceUsb;
    });
    // Hints are looked up only when USB is configured and no USB device was identified.
    if (config.source.contains(config::SourceKind::usb) && !usb_found)
        report.hints = co_await source::usb_hints(config.nut.effective_servers());
    // The missing URL is added as a failed step, which also makes check_token skip the token
    // request while still reporting the identity.
    if (config.cloud_url.empty()) {
        report.cloud.push_back(
            CheckStep{"resolve", StepOutcome::failed, "no cloud URL configured (cloud_url, UPS_CLOUD_URL)", {}});
    } else {
        co_await check_connection(config.cloud_url, config.ca_file, report.cloud);
    }
    co_await check_token(config, report.cloud, report.enrolled);
    co_return report;
}

// Builds the device table, the hints, the cloud steps and a closing summary as one string. Nothing
// is printed here, and colour is the caller's choice.
std::string render_text(const CheckReport& report, bool colour) {
    const Paint paint(colour);
    std::string out = fmt::format("{} (configuration {}, source {})\n\n", paint("ampvigil check", Paint::kBold),
                                  report.config_path, report.source);

    // The device table: one row per configured target, named by position and address; a device
    // that did not answer says why instead of its readings. Device texts are escaped and capped.
    using Row = TableRow;
    // The eleven titles must stay in the order in which the cells are pushed below: five that
    // identify the device, then six readings.
    const Row header{"TARGET", "DEVICE UID", "MIB",    "MODEL",  "NAME", "STATUS",
                     "CHARGE", "RUNTIME",    "INPUT", "OUTPUT", "LOAD"};
    std::vector<Row> rows;
    for (const auto& d : report.devices) {
        // These five cells need no snapshot, so they are filled for devices that did not answer as
        // well, with "-" for what is unknown.
        Row row{cell(target_label(d), kTargetCap), cell(d.device ? d.device->device_uid : "-", kUidCap),
                d.profile.value_or("-"), cell(d.device && d.device->model ? *d.device->model : "-", kModelCap),
                cell(display_name(d), kNameCap)};
        // answered() guards the dereference of the snapshot. A row that fails it keeps five cells
        // and gets its problem text later, outside the table.
        if (d.answered()) {
            const auto& s = *d.snapshot;
            for (auto text : {status_text(s), number(s.battery_charge, "%"),
                              runtime(s.battery_runtime_s), number(s.input_voltage, "V"), number(s.output_voltage, "V"),
                              number(s.load_pct, "%")})
                row.push_back(std::move(text));
        }
        rows.push_back(std::move(row));
    }
    const auto lines = table_lines(header, rows);
    out += paint("Devices", Paint::kBold) + "\n";
    if (report.devices.empty()) {
        out += "  " + paint("no devices configured", Paint::kRed) + "\n";
    } else {
        out += lines[0] + "\n";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& d = report.devices[i];
            std::string text = lines[i + 1];
            // The problem is added after the table has been laid out, so a long message does not
            // widen any column. Control characters are escaped before painting, which leaves the
            // colour sequences themselves intact.
            if (!d.answered())
                text += "  " + paint(logging::escape_control(d.problem.empty() ? "no answer" : d.problem), Paint::kRed);
            out += trim_end(std::move(text)) + "\n";
        }
    }

    for (const auto& hint : report.hints) out += "  " + paint("hint:", Paint::kYellow) + " " + hint + "\n";

    out += "\n" + paint("Cloud", Paint::kBold) + " " + (report.cloud_url.empty() ? "-" : report.cloud_url) + "\n";
    // The longest step name sets the width. With "identity" as the longest it is 8, and the
    // details start after 20 characters: 2 of indent, 8 of name, 2 of gap, 7 of outcome and 1
    // space.
    std::size_t name_width = 0;
    for (const auto& step : report.cloud) name_width = std::max(name_width, step.name.size());
    for (const auto& step : report.cloud) {
        // Padded to seven characters before painting, because the colour sequences would otherwise
        // count towards the width and shift the details.
        const std::string word = fmt::format("{:<7}", outcome_word(step.outcome));
        out += fmt::format("  {:<{}}  {} {}\n", step.name, name_width, paint(word, outcome_colour(step.outcome)),
                           step.detail);
        // An empty name padded to the same width plus ten spaces puts each cause exactly under the
        // detail of its step.
        for (const auto& cause : step.causes) out += fmt::format("  {:<{}}          caused by: {}\n", "", name_width, cause);
    }

    // The summary counts answered rows against all rows. Its cloud part tests for an accepted
    // token first, then separates a missing identity from one that did not get a token.
    const auto answered = std::count_if(report.devices.begin(), report.devices.end(),
                                        [](const source::DeviceCheck& d) { return d.answered(); });
    out += fmt::format("\n{}/{} devices answered; {}. {}\n", answered, report.devices.size(),
                       report.cloud_ok()    ? "the cloud accepted the identity"
                       : !report.enrolled   ? "not enrolled"
                                            : "the cloud did not accept the identity",
                       report.ok() ? paint("Ready.", Paint::kGreen) : paint("Not ready.", Paint::kRed));
    return out;
}

// Carries the same report for programs: values stay unformatted and uncapped, and what is unknown
// is null instead of "-".
std::string render_json(const CheckReport& report) {
    json::Value devices = json::Value::array();
    for (const auto& d : report.devices) {
        json::Value row = json::Value::object();
        row["target"] = d.target;
        // The position has a key of its own here, where the text table joins it to the target.
        row["position"] = d.position ? json::Value(*d.position) : json::Value(nullptr);
        row["name"] = optional_json(d.name);
        row["mib"] = optional_json(d.profile);
        row["answered"] = d.answered();
        // Null for a device that answered, otherwise always a text: an empty problem becomes "no
        // answer", as in the table.
        row["problem"] = d.answered() ? json::Value(nullptr) : json::Value(d.problem.empty() ? "no answer" : d.problem);
        row["device_uid"] = d.device ? json::Value(d.device->device_uid) : json::Value(nullptr);
        row["vendor"] = d.device ? optional_json(d.device->vendor) : json::Value(nullptr);
        row["model"] = d.device ? optional_json(d.device->model) : json::Value(nullptr);
        row["serial"] = d.device ? optional_json(d.device->serial_raw) : json::Value(nullptr);
        row["sysname"] = d.device ? optional_json(d.device->sysname) : json::Value(nullptr);
        row["firmware"] = optional_json(d.firmware);
        // The reading keys exist only when there is a snapshot. Without one they are left out
        // altogether, unlike the device keys above, which are then null.
        if (d.snapshot) {
            const auto& s = *d.snapshot;
            row["status"] = status_text(s);
            // The flags are null when the status was not read, so a reader does not mistake their
            // stored value for a real status.
            row["status_flags"] = s.status_known ? json::Value(s.status_flags) : json::Value(nullptr);
            row["battery_charge"] = optional_json(s.battery_charge);
            // Given in seconds as measured, not rounded to minutes as in the table.
            row["battery_runtime_s"] =
                s.battery_runtime_s ? json::Value(*s.battery_runtime_s) : json::Value(nullptr);
            row["input_voltage"] = optional_json(s.input_voltage);
            row["output_voltage"] = optional_json(s.output_voltage);
            row["load_pct"] = optional_json(s.load_pct);
        }
        devices.push_back(std::move(row));
    }
    json::Value steps = json::Value::array();
    for (const auto& step : report.cloud) {
        json::Value item = json::Value::object();
        // Steps stay in an array because their order is the order in which they were tried.
        item["step"] = step.name;
        item["outcome"] = outcome_word(step.outcome);
        item["detail"] = step.detail;
        item["causes"] = step.causes;
        steps.push_back(std::move(item));
    }
    json::Value doc = json::Value::object();
    doc["ok"] = report.ok();
    doc["config"] = report.config_path;
    doc["source"] = report.source;
    doc["devices_ok"] = report.devices_ok();
    doc["devices"] = std::move(devices);
    // The key is present only when there are hints, so readers must not expect it.
    if (!report.hints.empty()) doc["hints"] = report.hints;
    json::Value cloud = json::Value::object();
    cloud["url"] = report.cloud_url;
    // Separate from "ok": an agent can have an identity and still be refused a token, or not reach
    // the cloud at all.
    cloud["enrolled"] = report.enrolled;
    cloud["ok"] = report.cloud_ok();
    cloud["steps"] = std::move(steps);
    doc["cloud"] = std::move(cloud);
    return json::write_pretty(doc) + "\n";
}

}  // namespace ampvigil::shipper
