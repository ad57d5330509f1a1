// Test peers for the SNMP tests: snmpsim and snmpd started as child processes on free loopback
// ports, a raw UDP responder for hand-made replies, and a tiny BER encoder for those replies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "source/source.hpp"
#include "util/json.hpp"

extern char** environ;

namespace snmp_test {

namespace fs = std::filesystem;

inline fs::path fixture_dir() { return fs::path(AMPVIGIL_SOURCE_DIR) / "tests" / "fixtures" / "snmp"; }

// A private directory readable by the unprivileged user the simulator switches to.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ampvigil-snmp-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// ---- BER, just enough for GetRequest/GetNextRequest and Response messages -----------------------

inline std::string ber_length(std::size_t n) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    std::string bytes;
    while (n) {
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        n >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}
inline std::string tlv(std::uint8_t tag, const std::string& content) {
    return std::string(1, static_cast<char>(tag)) + ber_length(content.size()) + content;
}
inline std::string ber_int(std::int64_t v, std::uint8_t tag = 0x02) {
    std::string bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
        v >>= 8;
    } while (!((v == 0 && !(bytes.front() & 0x80)) || (v == -1 && (bytes.front() & 0x80))));
    return tlv(tag, bytes);
}
inline std::string ber_oid(const std::vector<std::uint32_t>& arcs) {
    std::string out(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        std::string enc(1, static_cast<char>(arcs[i] & 0x7f));
        for (std::uint32_t v = arcs[i] >> 7; v; v >>= 7) enc.insert(enc.begin(), static_cast<char>(0x80 | (v & 0x7f)));
        out += enc;
    }
    return tlv(0x06, out);
}
using VarBindList = std::vector<std::pair<std::vector<std::uint32_t>, std::string>>;  // name, encoded value
inline std::string response_message(const std::string& community, std::int64_t request_id, const VarBindList& varbinds,
                                    int error_status, int error_index) {
    std::string list;
    for (const auto& [name, value] : varbinds) list += tlv(0x30, ber_oid(name) + value);
    const std::string pdu = ber_int(request_id) + ber_int(error_status) + ber_int(error_index) + tlv(0x30, list);
    return tlv(0x30, ber_int(1) + tlv(0x04, community) + tlv(0xA2, pdu));
}
inline std::string response_message(const std::string& community, std::int64_t request_id,
                                    const std::vector<std::uint32_t>& name, const std::string& encoded_value,
                                    int error_status = 0) {
    return response_message(community, request_id, {{name, encoded_value}}, error_status, error_status ? 1 : 0);
}

// Reads the PDU type, request id, the two integers after it and the OIDs of a v2c message.
struct ParsedRequest {
    std::uint8_t pdu_type = 0;  // 0xA0 get, 0xA1 get-next, 0xA2 response, 0xA5 get-bulk
    std::int64_t request_id = 0;
    std::int64_t error_status = 0;  // non-repeaters of a get-bulk
    std::int64_t error_index = 0;   // max-repetitions of a get-bulk
    std::vector<std::uint32_t> name;                // the first OID
    std::vector<std::vector<std::uint32_t>> names;  // every OID, in order
};
inline std::optional<ParsedRequest> parse_request(const std::string& m) {
    std::size_t pos = 0;
    auto header = [&](std::uint8_t* tag) -> std::optional<std::size_t> {
        if (pos + 2 > m.size()) return std::nullopt;
        *tag = static_cast<std::uint8_t>(m[pos++]);
        std::size_t len = static_cast<std::uint8_t>(m[pos++]);
        if (len & 0x80) {
            int n = len & 0x7f;
            len = 0;
            while (n--) len = (len << 8) | static_cast<std::uint8_t>(m[pos++]);
        }
        return len;
    };
    std::uint8_t tag = 0;
    auto read_int = [&]() -> std::int64_t {
        auto len = header(&tag).value_or(0);
        std::int64_t v = (len && (m[pos] & 0x80)) ? -1 : 0;
        for (std::size_t i = 0; i < len; ++i) v = (v << 8) | static_cast<std::uint8_t>(m[pos++]);
        return v;
    };
    if (!header(&tag)) return std::nullopt;  // message sequence
    read_int();                              // version
    pos += header(&tag).value_or(0);         // community
    if (!header(&tag)) return std::nullopt;  // PDU
    ParsedRequest r;
    r.pdu_type = tag;
    r.request_id = read_int();
    r.error_status = read_int();
    r.error_index = read_int();
    const std::size_t list_end = pos + header(&tag).value_or(0);  // varbind list
    while (pos < list_end && pos < m.size()) {
        const std::size_t varbind_end = pos + header(&tag).value_or(0);
        auto len = header(&tag).value_or(0);
        if (tag != 0x06 || len == 0 || varbind_end > m.size()) return std::nullopt;
        const std::size_t end = pos + len;
        auto first = static_cast<std::uint8_t>(m[pos++]);
        std::vector<std::uint32_t> name{static_cast<std::uint32_t>(first / 40), static_cast<std::uint32_t>(first % 40)};
        std::uint32_t arc = 0;
        while (pos < end) {
            auto b = static_cast<std::uint8_t>(m[pos++]);
            arc = (arc << 7) | (b & 0x7f);
            if (!(b & 0x80)) {
                name.push_back(arc);
                arc = 0;
            }
        }
        r.names.push_back(std::move(name));
        pos = varbind_end;
    }
    if (r.names.empty()) return std::nullopt;
    r.name = r.names.front();
    return r;
}

// ---- a UDP socket for hand-made peers -----------------------------------------------------------

class UdpSocket {
public:
    explicit UdpSocket(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        a.sin_port = htons(port);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
        set_receive_timeout(std::chrono::seconds(5));
    }
    void set_receive_timeout(std::chrono::microseconds limit) {
        timeval tv{static_cast<time_t>(limit.count() / 1000000), static_cast<suseconds_t>(limit.count() % 1000000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpSocket() { close(fd_); }
    int fd() const { return fd_; }
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // One datagram and its sender; nothing after the receive timeout.
    std::optional<std::pair<std::string, sockaddr_in>> receive() {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        return std::make_pair(std::string(buf, static_cast<std::size_t>(n)), from);
    }
    void send_to(const std::string& data, const sockaddr_in& to) {
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
};

// ---- child processes ----------------------------------------------------------------------------

class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
        for (const auto& e : extra_env) env_strings.push_back(e);
        std::vector<char*> env;
        for (auto& e : env_strings) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = o.pid_;
        o.pid_ = -1;
        return *this;
    }
    ~Child() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Sends a GET for sysObjectID.0 with `community` until the agent answers at all.
inline bool wait_until_answering(std::uint16_t port, const std::string& community, std::chrono::seconds limit) {
    UdpSocket probe;
    probe.set_receive_timeout(std::chrono::milliseconds(200));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::vector<std::uint32_t> oid{1, 3, 6, 1, 2, 1, 1, 2, 0};
    const std::string varbind = tlv(0x30, ber_oid(oid) + tlv(0x05, ""));
    const std::string get = tlv(0x30, ber_int(1) + tlv(0x04, community) +
                                          tlv(0xA0, ber_int(4242) + ber_int(0) + ber_int(0) + tlv(0x30, varbind)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        probe.send_to(get, to);
        if (probe.receive()) return true;
    }
    return false;
}

// A hand-made agent: a thread that hands every datagram it receives to a script, which may
// answer through the agent's own socket or any other.
class ScriptedAgent {
public:
    using Script = std::function<void(UdpSocket& self, const ParsedRequest& request, const sockaddr_in& from, int n)>;
    explicit ScriptedAgent(Script script) : script_(std::move(script)) {
        socket_.set_receive_timeout(std::chrono::milliseconds(50));
        thread_ = std::thread([this] {
            int n = 0;
            while (!stop_) {
                auto datagram = socket_.receive();
                if (!datagram) continue;
                if (auto request = parse_request(datagram->first)) script_(socket_, *request, datagram->second, n++);
            }
        });
    }
    ~ScriptedAgent() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.port(); }

private:
    UdpSocket socket_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The requests a peer saw, each as "get N" (N objects), "getnext N" or "getbulk M" (M repetitions).
class RequestLog {
public:
    void record(const ParsedRequest& r) {
        std::string text = r.pdu_type == 0xA0   ? "get " + std::to_string(r.names.size())
                           : r.pdu_type == 0xA1 ? "getnext " + std::to_string(r.names.size())
                           : r.pdu_type == 0xA5 ? "getbulk " + std::to_string(r.error_index)
                                                : "pdu " + std::to_string(r.pdu_type);
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(text));
    }
    // The requests since the last call, in arrival order.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

inline std::vector<std::uint32_t> oid_arcs(const std::string& dotted) {
    std::vector<std::uint32_t> arcs;
    std::size_t pos = dotted.front() == '.' ? 1 : 0;
    while (pos < dotted.size()) {
        const auto dot = dotted.find('.', pos);
        arcs.push_back(static_cast<std::uint32_t>(std::stoul(dotted.substr(pos, dot - pos))));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return arcs;
}

// A hand-made agent serving the records of a simulator data file ("OID|TYPE|VALUE" lines) to
// GET, GETNEXT and GETBULK requests, with faults some agents have. It logs what it answers.
class TableAgent {
public:
    struct Faults {
        std::size_t too_big_above = 0;    // a GET of more objects than this is answered tooBig (0: never)
        bool gen_err_for_unknown = false;  // a GET naming an unknown object fails with genErr naming it
        bool refuse_bulk = false;          // every GETBULK fails with genErr
        // Any request naming one of these objects (dotted) fails with genErr naming it, while
        // `set_refusing` has not turned it off.
        std::vector<std::string> gen_err_on{};
        // Any request naming one of these objects (dotted) goes unanswered.
        std::vector<std::string> silent_on{};
    };
    TableAgent(const std::string& records, Faults faults) : faults_(faults) {
        std::istringstream in(records);
        for (std::string line; std::getline(in, line);) {
            const auto a = line.find('|'), b = line.find('|', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            table_[oid_arcs(line.substr(0, a))] = encode(line.substr(a + 1, b - a - 1), line.substr(b + 1));
        }
        agent_.emplace([this](UdpSocket& self, const ParsedRequest& req, const sockaddr_in& from, int) {
            answer(self, req, from);
        });
    }
    std::uint16_t port() const { return agent_->port(); }
    void set_silent(bool silent) { silent_ = silent; }
    void set_refusing(bool refusing) { refusing_ = refusing; }
    RequestLog& log() { return log_; }

private:
    static std::string encode(const std::string& type, const std::string& value) {
        if (type == "2") return ber_int(std::stoll(value));
        if (type == "4") return tlv(0x04, value);
        if (type == "4x") {
            std::string bytes;
            for (std::size_t i = 0; i + 1 < value.size(); i += 2)
                bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
            return tlv(0x04, bytes);
        }
        if (type == "6") return ber_oid(oid_arcs(value));
        if (type == "65") return ber_int(std::stoll(value), 0x41);
        if (type == "66") return ber_int(std::stoll(value), 0x42);
        if (type == "67") return ber_int(std::stoll(value), 0x43);
        if (type == "70") return ber_int(std::stoll(value), 0x46);
        throw std::runtime_error("record type not served: " + type);
    }
    void answer(UdpSocket& self, const ParsedRequest& req, const sockaddr_in& from) {
        log_.record(req);
        if (silent_) return;
        for (const auto& name : req.names)
            for (const auto& dropped : faults_.silent_on)
                if (name == oid_arcs(dropped)) return;
        VarBindList out;
        int status = 0, index = 0;
        const auto fail = [&](int error_status, int error_index) {
            status = error_status;
            index = error_index;
            out.clear();
            for (const auto& name : req.names) out.emplace_back(name, tlv(0x05, ""));
        };
        const auto next = [&](const std::vector<std::uint32_t>& after) -> VarBindList::value_type {
            auto it = table_.upper_bound(after);
            if (it == table_.end()) return {after, tlv(0x82, "")};  // endOfMibView
            return {it->first, it->second};
        };
        for (std::size_t i = 0; i < req.names.size() && refusing_; ++i)
            for (const auto& refused : faults_.gen_err_on)
                if (req.names[i] == oid_arcs(refused) && !status) fail(5, static_cast<int>(i + 1));
        if (status) {
            // refused above
        } else if (req.pdu_type == 0xA0 && faults_.too_big_above && req.names.size() > faults_.too_big_above) {
            status = 1;  // tooBig: no objects at all
        } else if (req.pdu_type == 0xA0) {
            for (std::size_t i = 0; i < req.names.size() && !status; ++i) {
                auto it = table_.find(req.names[i]);
                if (it != table_.end())
                    out.emplace_back(*it);
                else if (faults_.gen_err_for_unknown)
                    fail(5, static_cast<int>(i + 1));
                else
                    out.emplace_back(req.names[i], tlv(0x80, ""));  // noSuchObject
            }
        } else if (req.pdu_type == 0xA1) {
            for (const auto& name : req.names) out.push_back(next(name));
        } else if (req.pdu_type == 0xA5 && faults_.refuse_bulk) {
            fail(5, 1);
        } else if (req.pdu_type == 0xA5) {
            auto cursor = req.name;
            for (std::int64_t i = 0; i < req.error_index; ++i) {
                auto row = next(cursor);
                const bool end = row.second == tlv(0x82, "");
                out.push_back(std::move(row));
                if (end) break;
                cursor = out.back().first;
            }
        }
        self.send_to(response_message("public", req.request_id, out, status, index), from);
    }

    Faults faults_;
    std::map<std::vector<std::uint32_t>, std::string> table_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> refusing_{true};
    RequestLog log_;
    std::optional<ScriptedAgent> agent_;  // last: its thread uses everything above
};

// A relay on loopback in front of an agent, logging the requests that pass through it.
class CountingRelay {
public:
    explicit CountingRelay(std::uint16_t upstream_port) {
        upstream_.sin_family = AF_INET;
        upstream_.sin_port = htons(upstream_port);
        inet_pton(AF_INET, "127.0.0.1", &upstream_.sin_addr);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return front_.port(); }
    RequestLog& log() { return log_; }

private:
    void run() {
        std::map<std::int64_t, sockaddr_in> askers;  // request ids are unique within the client process
        pollfd fds[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                if (auto d = front_.receive()) {
                    if (auto req = parse_request(d->first)) {
                        log_.record(*req);
                        askers[req->request_id] = d->second;
                    }
                    back_.send_to(d->first, upstream_);
                }
            }
            if (fds[1].revents & POLLIN) {
                if (auto d = back_.receive()) {
                    auto reply = parse_request(d->first);
                    if (reply && askers.count(reply->request_id)) front_.send_to(d->first, askers[reply->request_id]);
                }
            }
        }
    }

    UdpSocket front_, back_;
    sockaddr_in upstream_{};
    RequestLog log_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// snmpsim on a free loopback port, serving the data files of its own directory: the community
// selects the file (community "ups-online" reads "ups-online.snmprec").
class SnmpSim {
public:
    SnmpSim() {
        fs::create_directories(dir_.path() / "data");
        fs::create_directories(dir_.path() / "cache");
        fs::permissions(dir_.path() / "data", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        fs::permissions(dir_.path() / "cache", fs::perms::all);  // the simulator writes its indexes here
    }
    // Copies a fixture file (tests/fixtures/snmp/NAME.snmprec) under the community `community`.
    void add_fixture(const std::string& name, const std::string& community = "") {
        fs::copy_file(fixture_dir() / (name + ".snmprec"), data_file(community.empty() ? name : community),
                      fs::copy_options::overwrite_existing);
    }
    static std::string read_fixture(const std::string& name) {
        std::ifstream in(fixture_dir() / (name + ".snmprec"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes a data file; a rewrite gets a later modification time so that the simulator reloads it.
    void write(const std::string& community, const std::string& records) {
        const auto path = data_file(community);
        const bool existed = fs::exists(path);
        const auto before = existed ? fs::last_write_time(path) : fs::file_time_type{};
        std::ofstream(path, std::ios::trunc) << records;
        // The simulator rebuilds its index only for a file newer than the index, which it may
        // have built long after the file was first written (a slow start): move the time past
        // both, in whole seconds, the resolution it compares.
        if (existed) fs::last_write_time(path, std::max(before, fs::file_time_type::clock::now()) + std::chrono::seconds(2));
    }
    // Serves on 127.0.0.1 and each extra loopback address ("127.0.0.2", "[::1]"), all on one port
    // (a free one unless given). `options` go before the data directory they apply to (an SNMPv3
    // engine id and user).
    void start(const std::string& ready_community, std::uint16_t port = 0,
               const std::vector<std::string>& extra_addresses = {}, const std::vector<std::string>& options = {}) {
        port_ = port ? port : free_udp_port();
        std::vector<std::string> argv{"/usr/bin/snmpsimd", "--cache-dir=" + (dir_.path() / "cache").string(),
                                      "--logging-method=null"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--data-dir=" + (dir_.path() / "data").string());
        argv.push_back("--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port_));
        for (const auto& a : extra_addresses)  // "[::1]" for IPv6
            argv.push_back(std::string(a.front() == '[' ? "--agent-udpv6-endpoint=" : "--agent-udpv4-endpoint=") + a +
                           ":" + std::to_string(port_));
        if (geteuid() == 0) {
            argv.push_back("--process-user=nobody");
            argv.push_back("--process-group=nogroup");
        }
        child_ = Child(argv);
        if (!wait_until_answering(port_, ready_community, std::chrono::seconds(60)))
            throw std::runtime_error("snmpsim did not come up");
    }
    std::uint16_t port() const { return port_; }
    void stop() { child_.stop(); }

private:
    fs::path data_file(const std::string& community) const { return dir_.path() / "data" / (community + ".snmprec"); }
    TempDir dir_;
    Child child_;
    std::uint16_t port_ = 0;
};

// net-snmp's own agent on a free loopback port, with the UPS-MIB subtree served by a
// pass_persist script from a values file, and its own system group. With a write community the
// agent takes SETs, which the script records in set_log() one per line ("OID TYPE VALUE").
class Snmpd {
public:
    Snmpd(const std::string& sysname, const std::string& values_fixture, const std::string& write_community = "") {
        port_ = free_udp_port();
        const auto conf = dir_.path() / "snmpd.conf";
        const auto values = values_path();
        fs::copy_file(fixture_dir() / values_fixture, values);
        std::ofstream(conf) << "agentaddress udp:127.0.0.1:" << port_ << "\n"
                            << "rocommunity public 127.0.0.1\n"
                            << (write_community.empty() ? "" : "rwcommunity " + write_community + " 127.0.0.1\n")
                            << "sysName " << sysname << "\n"
                            << "sysDescr net-snmp test agent\n"
                            << "pass_persist .1.3.6.1.2.1.33 /usr/bin/python3 "
                            << (fixture_dir() / "upsmib_pass.py").string() << " " << values.string() << " "
                            << set_log().string() << "\n";
        child_ = Child({"/usr/sbin/snmpd", "-f", "-C", "-Lf", "/dev/null", "-c", conf.string(), "-p",
                        (dir_.path() / "snmpd.pid").string()},
                       {"MIBS=", "MIBDIRS=", "SNMP_PERSISTENT_DIR=" + dir_.path().string(), "HOME=" + dir_.path().string()});
        if (!wait_until_answering(port_, "public", std::chrono::seconds(30)))
            throw std::runtime_error("snmpd did not come up");
    }
    std::uint16_t port() const { return port_; }
    fs::path values_path() const { return dir_.path() / "values.txt"; }
    fs::path set_log() const { return dir_.path() / "sets.log"; }
    // The SETs the agent handed to the script so far, one "OID TYPE VALUE" per entry.
    std::vector<std::string> sets() const {
        std::vector<std::string> out;
        std::ifstream in(set_log());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    Child child_;
};

// One object read with net-snmp's own tool, its value as the tool prints it (-Oqv); empty when
// nothing came back.
inline std::string snmpget_value(std::uint16_t port, const std::string& community, const std::string& oid) {
    const std::string cmd = "snmpget -v2c -c " + community + " -t 2 -r 1 -Oqv 127.0.0.1:" + std::to_string(port) + " " +
                            oid + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[64];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A snapshot's metrics object as compact JSON, or "<none>".
inline std::string metrics_text(const std::optional<ampvigil::source::Snapshot>& s) {
    if (!s) return "<none>";
    ampvigil::json::Value object = ampvigil::json::Value::object();
    for (const auto& [k, v] : s->to_metrics()) object[k] = v;
    return ampvigil::json::write_compact(object);
}

// Runs one coroutine to completion on its own small thread pool.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
    return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

}  // namespace snmp_test
