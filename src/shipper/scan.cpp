// Finding UPSes for commissioning: the USB bus through the USB source, named addresses through
// the SNMP source's identification, apcupsd servers through the apcupsd source, reported as
// tables or one JSON object.
#include "shipper/scan.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "shipper/table.hpp"
#include "util/json.hpp"

namespace ampvigil::shipper {
namespace {

constexpr std::size_t kTextCap = 32, kUidCap = 48, kFindingCap = 100;

std::string credential_label(const config::SnmpTarget& credential, std::size_t communities_before) {
    if (credential.version == config::SnmpVersion::v3) return "v3 user";
    return fmt::format("community {}", communities_before + 1);
}

std::string or_dash(const std::optional<std::string>& text, std::size_t cap) { return text ? cell(*text, cap) : "-"; }

json::Value optional_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// What answered at an address that is not a UPS: its own words for itself.
std::string what_answered(const source::snmp::ScanFinding& f) {
    std::vector<std::string> parts;
    if (f.sysname) parts.push_back("sysName " + *f.sysname);
    if (f.sysobjectid) parts.push_back("sysObjectID " + *f.sysobjectid);
    const std::string why = f.problem.empty() ? "not a UPS" : f.problem;
    if (parts.empty()) return why;
    return fmt::format("{}: {}", fmt::join(parts, ", "), why);
}

}  // namespace

std::size_t ScanReport::snmp_answered() const {
    return static_cast<std::size_t>(std::count_if(snmp.begin(), snmp.end(), [](const auto& f) { return f.answered; }));
}

std::size_t ScanReport::snmp_upses() const {
    return static_cast<std::size_t>(std::count_if(snmp.begin(), snmp.end(), [](const auto& f) { return f.is_ups(); }));
}

std::size_t ScanReport::usb_upses() const {
    return static_cast<std::size_t>(std::count_if(usb.begin(), usb.end(), [](const auto& d) { return d.device.has_value(); }));
}

std::size_t ScanReport::nut_upses() const {
    return static_cast<std::size_t>(std::count_if(nut.begin(), nut.end(), [](const auto& d) { return d.device.has_value(); }));
}

std::vector<config::NutServer> ScanReport::nut_servers_found() const {
    std::vector<config::NutServer> found;
    for (const auto& server : nut_servers) {
        const std::string suffix = "@" + server.address();
        const bool lists_one = std::any_of(nut.begin(), nut.end(), [&](const source::DeviceCheck& d) {
            return d.device && d.target.size() > suffix.size() &&
                   d.target.compare(d.target.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        if (lists_one) found.push_back(server);
    }
    return found;
}

std::size_t ScanReport::apcupsd_upses() const {
    return static_cast<std::size_t>(
        std::count_if(apcupsd.begin(), apcupsd.end(), [](const auto& d) { return d.device.has_value(); }));
}

std::vector<config::ApcupsdServer> ScanReport::apcupsd_servers() const {
    std::vector<config::ApcupsdServer> servers;
    for (std::size_t i = 0; i < apcupsd.size() && i < apcupsd_asked.size(); ++i)
        if (apcupsd[i].device) servers.push_back(apcupsd_asked[i]);
    return servers;
}

std::size_t ScanReport::serial_upses() const {
    return static_cast<std::size_t>(
        std::count_if(serial.begin(), serial.end(), [](const auto& d) { return d.answered(); }));
}

std::vector<config::SnmpTarget> ScanReport::snmp_targets() const {
    std::vector<config::SnmpTarget> targets;
    for (const auto& f : snmp) {
        if (!f.is_ups() || !f.credential) continue;
        config::SnmpTarget t = credentials[*f.credential];
        t.host = f.address.host;
        t.port = f.address.addr.port();
        targets.push_back(std::move(t));
    }
    return targets;
}

asio::awaitable<Result<ScanReport>> scan(config::AgentConfig config, ScanRequest request,
                                         std::function<void(std::size_t, std::size_t)> progress) {
    const auto started = std::chrono::steady_clock::now();
    ScanReport report;
    std::vector<source::snmp::ScanAddress> addresses;
    if (!request.snmp.empty()) {
        auto expanded = source::snmp::expand_scan_targets(request.snmp, request.port, request.max_addresses);
        if (!expanded) co_return std::move(expanded).error();
        addresses = std::move(*expanded);
    }
    if (request.credentials.empty()) {
        config::SnmpTarget public_community;
        public_community.community = "public";
        request.credentials.push_back(std::move(public_community));
    }
    std::size_t communities = 0;
    for (const auto& c : request.credentials) {
        report.credential_labels.push_back(credential_label(c, communities));
        if (c.version == config::SnmpVersion::v2c) ++communities;
    }
    report.credentials = request.credentials;

    if (request.usb) {
        report.usb_scanned = true;
        report.usb = co_await source::discover_usb(config.usb);
        if (report.usb_upses() == 0) report.usb_hints = co_await source::usb_hints(config.nut.effective_servers());
    }
    if (!request.serial.empty()) {
        report.serial_scanned = true;
        report.serial = co_await source::discover_serial(std::move(request.serial));
    }
    if (!addresses.empty()) {
        report.addresses_tried = addresses.size();
        source::snmp::ScanOptions options;
        options.credentials = request.credentials;
        options.timeout = request.timeout;
        options.retries = 1;
        options.max_in_flight = config.snmp.max_in_flight;
        const std::size_t total = addresses.size();
        std::function<void(std::size_t)> each;
        if (progress) each = [progress, total](std::size_t done) { progress(done, total); };
        auto executor = co_await asio::this_coro::executor;
        report.snmp = co_await source::snmp::scan_addresses(std::move(addresses), std::move(options), executor,
                                                            std::move(each));
    }
    if (!request.nut.empty()) {
        report.nut_servers = request.nut;
        report.nut = co_await source::discover_nut(report.nut_servers);
    }
    if (request.apcupsd) {
        report.apcupsd_scanned = true;
        report.apcupsd_asked = *request.apcupsd;
        config::ApcupsdConfig asked;
        asked.servers = *request.apcupsd;
        report.apcupsd = co_await source::discover_apcupsd(asked, request.timeout);
    }
    report.took = std::chrono::steady_clock::now() - started;
    co_return report;
}

std::string render_scan_text(const ScanReport& report) {
    std::string out;
    if (report.usb_scanned) {
        out += "USB\n";
        if (report.usb.empty()) {
            out += "  no USB UPS found\n";
        } else {
            std::vector<TableRow> rows;
            for (const auto& d : report.usb) {
                const auto* decl = d.device ? &*d.device : nullptr;
                rows.push_back({decl ? or_dash(decl->vid_pid, kTextCap) : "-", decl ? or_dash(decl->vendor, kTextCap) : "-",
                                decl ? or_dash(decl->model, kTextCap) : "-",
                                decl ? or_dash(decl->serial_raw, kTextCap) : "-",
                                decl ? or_dash(decl->port_path, kTextCap) : "-",
                                decl ? cell(decl->device_uid, kUidCap) : "-"});
            }
            const auto lines = table_lines({"VID:PID", "MAKER", "MODEL", "SERIAL", "PORT", "DEVICE UID"}, rows);
            out += trim_end(lines[0]) + "\n";
            for (std::size_t i = 0; i < report.usb.size(); ++i) {
                std::string text = lines[i + 1];
                if (!report.usb[i].problem.empty()) text += "  " + cell(report.usb[i].problem, kFindingCap);
                out += trim_end(std::move(text)) + "\n";
            }
        }
        for (const auto& hint : report.usb_hints) out += "  hint: " + hint + "\n";
    }
    if (report.serial_scanned) {
        if (!out.empty()) out += "\n";
        out += "Serial (Q1)\n";
        std::vector<TableRow> rows;
        for (const auto& d : report.serial) {
            const auto* decl = d.device ? &*d.device : nullptr;
            rows.push_back({cell(d.target, kTextCap), decl ? or_dash(decl->vendor, kTextCap) : "-",
                            decl ? or_dash(decl->model, kTextCap) : "-",
                            d.answered() && decl ? cell(decl->device_uid, kUidCap) : "-"});
        }
        const auto lines = table_lines({"PATH", "MAKER", "MODEL", "DEVICE UID"}, rows);
        out += trim_end(lines[0]) + "\n";
        for (std::size_t i = 0; i < report.serial.size(); ++i) {
            std::string text = lines[i + 1];
            if (!report.serial[i].answered()) text += "  " + cell(report.serial[i].problem, kFindingCap);
            out += trim_end(std::move(text)) + "\n";
        }
    }
    if (report.addresses_tried > 0) {
        if (!out.empty()) out += "\n";
        out += "SNMP\n";
        std::vector<TableRow> rows;
        for (const auto& f : report.snmp) {
            if (!f.answered) continue;
            const std::string credential = f.credential ? report.credential_labels[*f.credential] : "-";
            if (f.is_ups()) {
                rows.push_back({f.address.addr.to_string(), credential, f.profile.value_or("-"),
                                or_dash(f.device->model, kTextCap), or_dash(f.device->serial_raw, kTextCap),
                                cell(f.device->device_uid, kUidCap)});
            } else {
                rows.push_back({f.address.addr.to_string(), credential, "-", "-", "-", cell(what_answered(f), kFindingCap)});
            }
        }
        if (rows.empty()) {
            out += "  no address answered\n";
        } else {
            for (const auto& line : table_lines({"ADDRESS", "CREDENTIAL", "MIB", "MODEL", "SERIAL", "DEVICE UID"}, rows))
                out += trim_end(line) + "\n";
        }
    }
    if (!report.nut_servers.empty()) {
        if (!out.empty()) out += "\n";
        out += "NUT (upsd)\n";
        std::vector<TableRow> rows;
        for (const auto& d : report.nut) {
            const auto* decl = d.device ? &*d.device : nullptr;
            rows.push_back({cell(d.target, kFindingCap), decl ? or_dash(decl->vendor, kTextCap) : "-",
                            decl ? or_dash(decl->model, kTextCap) : "-", decl ? or_dash(decl->serial_raw, kTextCap) : "-",
                            decl ? cell(decl->device_uid, kUidCap) : "-"});
        }
        const auto lines = table_lines({"UPS", "MAKER", "MODEL", "SERIAL", "DEVICE UID"}, rows);
        out += trim_end(lines[0]) + "\n";
        for (std::size_t i = 0; i < report.nut.size(); ++i) {
            std::string text = lines[i + 1];
            if (!report.nut[i].problem.empty()) text += "  " + cell(report.nut[i].problem, kFindingCap);
            out += trim_end(std::move(text)) + "\n";
        }
    }
    if (report.apcupsd_scanned) {
        if (!out.empty()) out += "\n";
        out += "APCUPSD\n";
        std::vector<TableRow> rows;
        for (const auto& d : report.apcupsd) {
            const auto* decl = d.device ? &*d.device : nullptr;
            rows.push_back({d.target, decl ? or_dash(decl->model, kTextCap) : "-",
                            decl ? or_dash(decl->serial_raw, kTextCap) : "-", decl ? or_dash(decl->sysname, kTextCap) : "-",
                            decl ? cell(decl->device_uid, kUidCap) : "-"});
        }
        const auto lines = table_lines({"SERVER", "MODEL", "SERIAL", "UPS NAME", "DEVICE UID"}, rows);
        out += trim_end(lines[0]) + "\n";
        for (std::size_t i = 0; i < report.apcupsd.size(); ++i) {
            std::string text = lines[i + 1];
            if (!report.apcupsd[i].problem.empty()) text += "  " + cell(report.apcupsd[i].problem, kFindingCap);
            out += trim_end(std::move(text)) + "\n";
        }
    }
    const std::string nut_count = report.nut_servers.empty() ? "" : fmt::format(", {} NUT", report.nut_upses());
    const std::string apcupsd_count =
        report.apcupsd_scanned ? fmt::format(", {} apcupsd", report.apcupsd_upses()) : std::string();
    const std::string serial_found =
        report.serial_scanned ? fmt::format(", {} serial", report.serial_upses()) : std::string();
    out += fmt::format("\n{} addresses tried, {} answered, {} UPSes found ({} USB, {} SNMP{}{}{}) in {:.1f} s\n",
                       report.addresses_tried, report.snmp_answered(), report.upses(), report.usb_upses(),
                       report.snmp_upses(), nut_count, apcupsd_count, serial_found, report.took.count());
    return out;
}

std::string render_scan_json(const ScanReport& report) {
    json::Value doc = json::Value::object();
    if (report.usb_scanned) {
        json::Value usb = json::Value::array();
        for (const auto& d : report.usb) {
            json::Value row = json::Value::object();
            row["node"] = d.target;
            row["ups"] = d.device.has_value();
            row["problem"] = d.problem.empty() ? json::Value(nullptr) : json::Value(d.problem);
            if (d.device) {
                row["vid_pid"] = optional_json(d.device->vid_pid);
                row["vendor"] = optional_json(d.device->vendor);
                row["model"] = optional_json(d.device->model);
                row["serial"] = optional_json(d.device->serial_raw);
                row["port"] = optional_json(d.device->port_path);
                row["device_uid"] = d.device->device_uid;
            }
            usb.push_back(std::move(row));
        }
        doc["usb"] = std::move(usb);
        if (!report.usb_hints.empty()) doc["usb_hints"] = report.usb_hints;
    }
    if (report.serial_scanned) {
        json::Value serial = json::Value::array();
        for (const auto& d : report.serial) {
            json::Value row = json::Value::object();
            row["path"] = d.target;
            row["ups"] = d.answered();
            row["problem"] = d.answered() ? json::Value(nullptr) : json::Value(d.problem);
            row["device_uid"] = d.device ? json::Value(d.device->device_uid) : json::Value(nullptr);
            row["vendor"] = d.device ? optional_json(d.device->vendor) : json::Value(nullptr);
            row["model"] = d.device ? optional_json(d.device->model) : json::Value(nullptr);
            if (d.snapshot) row["metrics"] = json::Value(d.snapshot->to_metrics());
            serial.push_back(std::move(row));
        }
        doc["serial"] = std::move(serial);
    }
    json::Value snmp = json::Value::array();
    for (const auto& f : report.snmp) {
        if (!f.answered) continue;
        json::Value row = json::Value::object();
        row["address"] = f.address.addr.to_string();
        row["host"] = f.address.host;
        row["credential"] = f.credential ? json::Value(report.credential_labels[*f.credential]) : json::Value(nullptr);
        row["ups"] = f.is_ups();
        row["mib"] = optional_json(f.profile);
        row["sysname"] = optional_json(f.sysname);
        row["sysobjectid"] = optional_json(f.sysobjectid);
        row["problem"] = f.problem.empty() ? json::Value(nullptr) : json::Value(f.problem);
        if (f.device) {
            row["vendor"] = optional_json(f.device->vendor);
            row["model"] = optional_json(f.device->model);
            row["serial"] = optional_json(f.device->serial_raw);
            row["device_uid"] = f.device->device_uid;
        }
        snmp.push_back(std::move(row));
    }
    doc["snmp"] = std::move(snmp);
    json::Value targets = json::Value::array();
    for (const auto& t : report.snmp_targets()) targets.push_back(config::encode_target(t));
    doc["snmp_targets"] = std::move(targets);
    if (!report.nut_servers.empty()) {
        json::Value nut = json::Value::array();
        for (const auto& d : report.nut) {
            json::Value row = json::Value::object();
            row["target"] = d.target;
            row["ups"] = d.device.has_value();
            row["problem"] = d.problem.empty() ? json::Value(nullptr) : json::Value(d.problem);
            if (d.device) {
                row["name"] = optional_json(d.device->name);
                row["description"] = optional_json(d.device->description);
                row["vendor"] = optional_json(d.device->vendor);
                row["model"] = optional_json(d.device->model);
                row["serial"] = optional_json(d.device->serial_raw);
                row["device_uid"] = d.device->device_uid;
            }
            nut.push_back(std::move(row));
        }
        doc["nut"] = std::move(nut);
    }
    if (report.apcupsd_scanned) {
        json::Value rows = json::Value::array();
        for (const auto& d : report.apcupsd) {
            json::Value row = json::Value::object();
            row["server"] = d.target;
            row["ups"] = d.device.has_value();
            row["problem"] = d.problem.empty() ? json::Value(nullptr) : json::Value(d.problem);
            row["firmware"] = optional_json(d.firmware);
            if (d.device) {
                row["model"] = optional_json(d.device->model);
                row["serial"] = optional_json(d.device->serial_raw);
                row["ups_name"] = optional_json(d.device->sysname);
                row["device_uid"] = d.device->device_uid;
            }
            rows.push_back(std::move(row));
        }
        doc["apcupsd"] = std::move(rows);
        json::Value servers = json::Value::array();
        for (const auto& s : report.apcupsd_servers()) {
            json::Value entry = json::Value::object();
            entry["host"] = s.host;
            entry["port"] = s.port;
            servers.push_back(std::move(entry));
        }
        doc["apcupsd_servers"] = std::move(servers);
    }
    json::Value summary = json::Value::object();
    summary["addresses_tried"] = report.addresses_tried;
    summary["answered"] = report.snmp_answered();
    summary["ups_found"] = report.upses();
    summary["usb_upses"] = report.usb_upses();
    summary["snmp_upses"] = report.snmp_upses();
    summary["nut_upses"] = report.nut_upses();
    if (report.apcupsd_scanned) summary["apcupsd_upses"] = report.apcupsd_upses();
    if (report.serial_scanned) summary["serial_upses"] = report.serial_upses();
    summary["seconds"] = report.took.count();
    doc["summary"] = std::move(summary);
    return json::write_pretty(doc) + "\n";
}

}  // namespace ampvigil::shipper
