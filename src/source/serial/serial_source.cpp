// The serial source: one Port per configured path. Everything a port holds (its open line, what
// it answered, the problem last logged) is touched on the port's strand only, and one exchange at
// a time holds its gate, so a poll, an identification and a command never interleave on a line.
#include "source/serial/serial_source.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <utility>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "source/serial/q1.hpp"
#include "source/serial/tty.hpp"
#include "util/async.hpp"

// g++ 12 mistakes asio's coroutine-frame allocator, which pairs aligned_alloc with its own
// operator delete, for a mismatched pair once the racing operators are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::serial {
namespace {

constexpr const char* kTarget = "ampvigil::source::serial";
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

}  // namespace

std::string serial_uid(const std::string& path) {
    return "serial:" + std::filesystem::path(path).lexically_normal().string();
}

namespace {

struct Port {
    Port(config::SerialPort c, const asio::any_io_executor& executor)
        : config(std::move(c)), uid(serial_uid(config.path)), strand(asio::make_strand(executor)), gate(strand, 1) {}

    const config::SerialPort config;
    const std::string uid;
    asio::strand<asio::any_io_executor> strand;
    // Full while an exchange holds the line; the next one waits to send.
    asio::experimental::channel<void(asio::error_code, bool)> gate;

    std::optional<asio::serial_port> line;
    std::optional<q1::Identity> identity;
    std::optional<q1::Ratings> ratings;
    Clock::time_point identify_at{};  // when the identity is asked (again)
    bool heard = false;               // anything at all came back from the last exchange
    std::string problem;              // the last problem logged; empty while it answers

    model::DeviceDecl declaration() const {
        model::DeviceDecl d;
        d.device_uid = uid;
        d.source = model::kDeviceSourceSerial;
        d.identity_method = model::kIdentitySerialPath;
        d.port_path = config.path;
        if (identity) {
            d.vendor = identity->maker;
            d.model = identity->model;
        }
        if (config.commands) d.capabilities = q1::supported_commands();
        return d;
    }

    void close() {
        if (!line) return;
        asio::error_code ignored;
        line->close(ignored);
        line.reset();
    }

    Status ensure_open() {
        if (line) return {};
        auto fd = open_tty(config.path, config.baud);
        if (!fd) return std::move(fd).error();
        line.emplace(strand);
        asio::error_code ec;
        line->assign(*fd, ec);
        if (ec) {
            ::close(*fd);
            line.reset();
            return Error(fmt::format("{}: {}", config.path, ec.message()));
        }
        return {};
    }

    // Logs a problem once, and the recovery once.
    void note(const Status& outcome) {
        if (outcome) {
            if (!problem.empty())
                AV_INFO(kTarget, "serial UPS answers again", logging::field("device_uid", uid),
                        logging::field("path", config.path));
            problem.clear();
            return;
        }
        // Known by its words without the counts in brackets: a babbling unit drops a different
        // number of bytes at every poll and is still the same problem.
        const std::string text = outcome.error().report();
        const std::string key = text.substr(0, text.find(" within "));
        if (key == problem) return;
        problem = key;
        AV_WARN(kTarget, "serial UPS cannot be read", logging::field("device_uid", uid),
                logging::field("path", config.path), logging::field("error", text));
    }
};

// Holds a port's gate for one exchange; released on every way out.
struct Held {
    Port* port;
    explicit Held(Port* p) : port(p) {}
    Held(Held&& other) noexcept : port(std::exchange(other.port, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (port) port->gate.try_receive([](asio::error_code, bool) {});
    }
};

asio::awaitable<Held> hold(Port& port) {
    co_await port.gate.async_send(asio::error_code{}, true, kUseTuple);
    co_return Held(&port);
}

// Sends `request` and reads until a reply `parse` takes, or until the wait for it passes; then,
// up to `attempts` times in all, sends it again. On the port's strand, holding its gate.
template <class T, class Parse>
asio::awaitable<Result<T>> exchange(Port& port, const q1::Request& request, Parse parse, const SerialTiming& timing,
                                    int attempts) {
    using namespace asio::experimental::awaitable_operators;
    port.heard = false;
    q1::ReplyReader<T> reader(request, std::move(parse));
    for (int attempt = 0; attempt < std::max(attempts, 1); ++attempt) {
        if (auto opened = port.ensure_open(); !opened) co_return std::move(opened).error();
        // What is left of an earlier reply is not an answer to this request.
        ::tcflush(port.line->native_handle(), TCIFLUSH);
        auto [write_error, written] =
            co_await asio::async_write(*port.line, asio::buffer(request.text.data(), request.text.size()), kUseTuple);
        (void)written;
        if (write_error) {
            port.close();
            if (port_gone(write_error.value()))
                co_return Error(fmt::format("{}: the port went away ({})", port.config.path, write_error.message()));
            co_return Error(fmt::format("{}: writing {}: {}", port.config.path, request.name, write_error.message()));
        }
        const auto started = Clock::now();
        asio::steady_timer timer(port.strand);
        std::array<char, 256> buffer{};
        for (;;) {
            timer.expires_at(started + timing.reply_wait);
            auto outcome = co_await (port.line->async_read_some(asio::buffer(buffer), kUseTuple) ||
                                     timer.async_wait(kUseTuple));
            if (outcome.index() == 1) break;  // the wait passed
            auto [read_error, n] = std::get<0>(outcome);
            if (read_error) {
                const int code = read_error.value();
                port.close();
                if (port_gone(code))
                    co_return Error(fmt::format("{}: the port went away ({})", port.config.path, read_error.message()));
                co_return Error(fmt::format("{}: reading: {}", port.config.path, read_error.message()));
            }
            if (n > 0) port.heard = true;
            if (auto answer = reader.feed(std::string_view(buffer.data(), n))) co_return std::move(*answer);
        }
        reader.give_up_attempt(timing.reply_wait);
    }
    co_return reader.failure();
}

// F and I: the ratings (for a status line's per-cell battery voltage) and the maker and model.
// A unit that answered nothing to I is not asked F.
asio::awaitable<void> identify(Port& port, const SerialTiming& timing) {
    auto identity = co_await exchange<q1::Identity>(port, q1::kIdentity, q1::parse_identity, timing, 1);
    const bool answered = static_cast<bool>(identity);
    if (identity) port.identity = std::move(*identity);
    if (answered || port.heard) {
        auto ratings = co_await exchange<q1::Ratings>(port, q1::kRatings, q1::parse_ratings, timing, 1);
        if (ratings) port.ratings = std::move(*ratings);
    }
    port.identify_at = Clock::now() + (answered ? timing.identity_ttl : timing.identity_retry);
}

asio::awaitable<Result<q1::Status>> read_status(Port& port, const SerialTiming& timing) {
    auto parse = [&port](std::string_view body) { return q1::parse_status(body, port.ratings); };
    co_return co_await exchange<q1::Status>(port, q1::kStatus, parse, timing, timing.attempts);
}

}  // namespace

struct SerialSource::Shared {
    Shared(const config::SerialConfig& config, const asio::any_io_executor& executor, SerialTiming t) : timing(t) {
        for (const auto& p : config.ports) ports.push_back(std::make_shared<Port>(p, executor));
    }

    const SerialTiming timing;
    std::vector<std::shared_ptr<Port>> ports;  // fixed at creation, in configuration order

    std::mutex mutex;  // guards the declarations, which every port's strand updates
    std::vector<model::DeviceDecl> decls;
    std::optional<Clock::time_point> identified_at;

    std::shared_ptr<Port> find(const std::string& uid) const {
        for (const auto& p : ports)
            if (p->uid == uid) return p;
        return nullptr;
    }

    void store(std::size_t index, model::DeviceDecl decl) {
        std::lock_guard lock(mutex);
        if (decls.size() != ports.size()) decls.resize(ports.size());
        decls[index] = std::move(decl);
    }

    std::size_t index_of(const Port& port) const {
        for (std::size_t i = 0; i < ports.size(); ++i)
            if (ports[i].get() == &port) return i;
        return 0;
    }
};

namespace {

using Shared = SerialSource::Shared;

// Identification of one port, on its strand.
asio::awaitable<model::DeviceDecl> identify_port(std::shared_ptr<Shared> shared, std::shared_ptr<Port> port) {
    auto held = co_await hold(*port);
    co_await identify(*port, shared->timing);
    auto decl = port->declaration();
    shared->store(shared->index_of(*port), decl);
    co_return decl;
}

struct Polled {
    std::optional<Snapshot> snapshot;
    std::string problem;
};

// One poll of one port, on its strand: Q1, and the identity when it is due.
asio::awaitable<Polled> poll_port(std::shared_ptr<Shared> shared, std::shared_ptr<Port> port) {
    auto held = co_await hold(*port);
    auto status = co_await read_status(*port, shared->timing);
    if (!status) {
        Status failed = std::move(status).error();
        port->note(failed);
        co_return Polled{std::nullopt, failed.error().report()};
    }
    port->note(Status{});
    if (!port->identity && Clock::now() >= port->identify_at) {
        co_await identify(*port, shared->timing);
        shared->store(shared->index_of(*port), port->declaration());
    }
    co_return Polled{std::move(status->snapshot), {}};
}

asio::awaitable<DeviceCheck> check_port(std::shared_ptr<Shared> shared, std::shared_ptr<Port> port,
                                        std::size_t position) {
    DeviceCheck row;
    row.target = port->config.path;
    row.name = port->config.name;
    row.position = position;
    row.profile = "q1";
    {
        auto held = co_await hold(*port);
        co_await identify(*port, shared->timing);
    }
    auto polled = co_await poll_port(shared, port);
    row.device = port->declaration();
    row.snapshot = std::move(polled.snapshot);
    row.problem = std::move(polled.problem);
    co_return row;
}

// A command on one port, on its strand: the beeper bit read first for a toggle, and read again
// after it to see that the unit did toggle.
asio::awaitable<Status> command_port(std::shared_ptr<Shared> shared, std::shared_ptr<Port> port, std::string name) {
    auto held = co_await hold(*port);
    std::optional<bool> beeper;
    if (q1::needs_beeper_state(name)) {
        auto status = co_await read_status(*port, shared->timing);
        if (status) beeper = status->beeper_on;
    }
    auto request = q1::command_request(name, beeper);
    if (!request) co_return std::move(request).error();
    if (request->empty()) {
        AV_INFO(kTarget, "beeper already as asked; nothing sent", logging::field("device_uid", port->uid),
                logging::field("command", name));
        co_return Status{};
    }
    if (auto opened = port->ensure_open(); !opened)
        co_return std::move(opened).error().context("command not sent");
    auto [error, n] = co_await asio::async_write(*port->line, asio::buffer(*request), kUseTuple);
    (void)n;
    if (error) {
        port->close();
        co_return Error(fmt::format("{}: {}", port->config.path, error.message())).context("command not sent");
    }
    if (beeper) {
        auto after = co_await read_status(*port, shared->timing);
        if (after && after->beeper_on == *beeper)
            co_return Error("the Q was sent but the beeper bit had not changed when read again (a retry reads "
                            "it first, so it never toggles twice)");
    }
    AV_INFO(kTarget, "instant command carried out", logging::field("device_uid", port->uid),
            logging::field("command", name));
    co_return Status{};
}

class SerialCommandExecutor final : public CommandExecutor {
public:
    explicit SerialCommandExecutor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) override {
        auto port = shared_->find(device_uid);
        if (!port || !port->config.commands) co_return std::vector<std::string>{};
        co_return q1::supported_commands();
    }

    asio::awaitable<Status> execute(std::string device_uid, std::string name) override {
        auto port = shared_->find(device_uid);
        if (!port) co_return Status(Error("unknown serial device"));
        if (!port->config.commands)
            co_return Status(Error(fmt::format("commands are not enabled for {} (serial.ports[].commands)",
                                               port->config.path)));
        auto running = command_port(shared_, port, std::move(name));
        co_return co_await asio::co_spawn(port->strand, std::move(running), asio::use_awaitable);
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace

SerialSource::SerialSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
SerialSource::~SerialSource() = default;

std::unique_ptr<SerialSource> SerialSource::create(const config::SerialConfig& config,
                                                   const asio::any_io_executor& executor, SerialTiming timing) {
    return std::unique_ptr<SerialSource>(new SerialSource(std::make_shared<Shared>(config, executor, timing)));
}

asio::awaitable<std::vector<model::DeviceDecl>> SerialSource::devices() {
    auto shared = shared_;
    bool stale;
    {
        std::lock_guard lock(shared->mutex);
        stale = !shared->identified_at || Clock::now() - *shared->identified_at >= shared->timing.identity_ttl;
        if (stale) shared->identified_at = Clock::now();
    }
    if (stale) {
        std::vector<asio::awaitable<model::DeviceDecl>> ops;
        for (const auto& port : shared->ports) {
            auto identifying = identify_port(shared, port);
            ops.push_back(asio::co_spawn(port->strand, std::move(identifying), asio::use_awaitable));
        }
        auto all = util::when_all(std::move(ops));
        co_await std::move(all);
    }
    std::lock_guard lock(shared->mutex);
    co_return shared->decls;
}

asio::awaitable<std::optional<Snapshot>> SerialSource::snapshot(std::string device_uid) {
    auto shared = shared_;
    auto port = shared->find(device_uid);
    if (!port) co_return std::nullopt;
    auto polling = poll_port(shared, port);
    auto polled = co_await asio::co_spawn(port->strand, std::move(polling), asio::use_awaitable);
    co_return std::move(polled.snapshot);
}

asio::awaitable<std::vector<DeviceCheck>> SerialSource::check_devices() {
    auto shared = shared_;
    std::vector<asio::awaitable<DeviceCheck>> ops;
    for (std::size_t i = 0; i < shared->ports.size(); ++i) {
        auto checking = check_port(shared, shared->ports[i], i);
        ops.push_back(asio::co_spawn(shared->ports[i]->strand, std::move(checking), asio::use_awaitable));
    }
    auto all = util::when_all(std::move(ops));
    co_return co_await std::move(all);
}

std::unique_ptr<CommandExecutor> SerialSource::command_executor() {
    for (const auto& p : shared_->ports)
        if (p->config.commands) return std::make_unique<SerialCommandExecutor>(shared_);
    return nullptr;
}

}  // namespace ampvigil::source::serial
