// One connection to an upsd: TCP, upgraded with STARTTLS as the server's `tls` asks, one request
// at a time. Every request has a deadline (the socket is closed when it passes), every reply line
// and every list a size cap, so that a silent or hostile server costs its own requests only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "config/config.hpp"
#include "util/error.hpp"

namespace asio::ssl {
class context;
template <typename Stream>
class stream;
}  // namespace asio::ssl

namespace ampvigil::source::nut {

struct Limits {
    std::chrono::steady_clock::duration request = std::chrono::seconds(5);  // one request and its reply
    std::size_t line_bytes = 4096;     // one reply line
    std::size_t list_entries = 4096;   // lines of one list reply
};

// The TLS context every connection of a source shares, made on first use: the CA bundle in use
// (SSL_CERT_FILE, else the system's) checks the server's certificate.
using TlsContextProvider = std::function<std::shared_ptr<asio::ssl::context>()>;
std::shared_ptr<asio::ssl::context> make_tls_context();

// A list reply, or the ERR code the server answered instead.
struct ListReply {
    std::vector<std::string> lines;       // between BEGIN and END
    std::optional<std::string> refused;   // "DATA-STALE" for "ERR DATA-STALE"
};

class Connection {
public:
    Connection(asio::any_io_executor executor, config::NutServer server, TlsContextProvider tls, Limits limits = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects, then upgrades as `tls` asks: `required` fails without TLS, `automatic` stays plain
    // when the server offers none. A failed certificate check always fails.
    asio::awaitable<Status> open();
    bool is_open() const;
    bool encrypted() const { return tls_ != nullptr; }
    // Whether the peer connected is this host (a loopback address).
    bool to_loopback() const { return loopback_; }

    // Requests are taken by reference: the caller awaits each at once, and g++ 12 destroys a
    // temporary passed by value to a coroutine twice.
    // One request and its one-line reply (an ERR line is a reply, not an error). An error means
    // the connection is no longer usable; it is closed.
    asio::awaitable<Result<std::string>> ask(const std::string& request);
    // "LIST <what>": the lines between "BEGIN LIST <what>" and "END LIST <what>".
    asio::awaitable<Result<ListReply>> list(const std::string& what);
    // USERNAME and PASSWORD, only over TLS, to this host, or when plain logins are allowed; the
    // password is in no error text.
    asio::awaitable<Status> login();

    void close();

private:
    asio::awaitable<Status> send(const std::string& request);
    asio::awaitable<Result<std::string>> read_line();
    asio::awaitable<Status> start_tls();
    void arm();
    void disarm();
    Error failure(std::string what, const asio::error_code& ec);

    asio::any_io_executor executor_;
    config::NutServer server_;
    TlsContextProvider tls_context_;
    Limits limits_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    std::shared_ptr<asio::ssl::context> context_;  // held while tls_ uses it
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
    asio::steady_timer watchdog_;
    // Which request the watchdog's deadline is for; the watchdog holds it weakly, so that a
    // deadline that passes after the connection is gone touches nothing.
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
    bool timed_out_ = false;
    bool loopback_ = false;
    std::string in_;
};

// Whether a password may go to this server over this connection, and why not when it may not.
Status may_send_password(const config::NutServer& server, bool encrypted, bool to_loopback);

}  // namespace ampvigil::source::nut
