/*
 * Speaks upsd's line protocol over one socket, with a timer guarding each exchange. Opening
 * resolves, connects and, unless TLS is off, tries the upgrade; after that, requests are written
 * as lines and replies are cut from a buffer that carries leftover bytes to the next read. The
 * timer ends a stuck operation by closing the socket under it, and the flag it sets turns the
 * resulting I/O error into a timeout message. Transport failures and malformed replies close the
 * connection, while an ERR answer to a request leaves it usable. Login comes after opening,
 * because it depends on the encryption and peer address settled there.
 */
#include "source/nut/connection.hpp"

#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "source/nut/protocol.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::nut {
namespace {

// Drops trailing zeros: 5 s prints as "5" and 1500 ms as "1.5".
std::string seconds_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

}  // namespace

std::shared_ptr<asio::ssl::context> make_tls_context() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    asio::error_code ec;
    // An error here is not reported; without a usable CA, verify_peer makes the handshake fail
    // later instead.
    context->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

Status may_send_password(const config::NutServer& server, bool encrypted, bool to_loopback) {
    if (encrypted || to_loopback || server.allow_plaintext_login) return {};
    return Error(fmt::format("password not sent to {}: the connection is not encrypted (STARTTLS) and the server is "
                             "not this host; set `tls` to \"required\" with a certificate the server can show, or "
                             "`allow_plaintext_login` to send it in clear",
                             server.address()));
}

// Resolver, socket and watchdog share one executor, and no lock guards the members they touch, so
// that executor must not run this connection's handlers concurrently.
Connection::Connection(asio::any_io_executor executor, config::NutServer server, TlsContextProvider tls, Limits limits)
    : executor_(executor), server_(std::move(server)), tls_context_(std::move(tls)), limits_(limits),
      resolver_(executor), socket_(executor), watchdog_(executor) {}

Connection::~Connection() = default;

// After the upgrade `socket_` has been moved from, so the stream inside `tls_` is the one to ask.
bool Connection::is_open() const { return tls_ ? tls_->lowest_layer().is_open() : socket_.is_open(); }

// Works in any state and can be repeated. The stream goes before the context it uses, and the
// buffer is emptied so that bytes from the old connection are not read as a reply on the next one.
void Connection::close() {
    asio::error_code ec;
    if (tls_) {
        tls_->lowest_layer().close(ec);
        tls_.reset();
        context_.reset();
    }
    socket_.close(ec);
    in_.clear();
    disarm();
}

// The deadline of one request: when it passes the socket is closed, which ends the read or
// write under way. The generation keeps a late expiry from closing a later request's socket.
void Connection::arm() {
    timed_out_ = false;
    // Example: the first request arms as 1 and disarms to 2, the next arms as 3. An expiry of the
    // first that was already queued still carries 1, differs from 3 and returns. The handler
    // touches `this` only after the weak pointer has locked.
    const std::uint64_t generation = ++*generation_;
    watchdog_.expires_after(limits_.request);
    watchdog_.async_wait([this, generation, alive = std::weak_ptr<std::uint64_t>(generation_)](const asio::error_code& ec) {
        const auto current = alive.lock();
        if (ec || !current || generation != *current) return;
        timed_out_ = true;
        resolver_.cancel();  // a name that takes too long to resolve
        asio::error_code ignored;
        if (tls_) tls_->lowest_layer().close(ignored);
        socket_.close(ignored);
    });
}

// Cancelling cannot recall an expiry already queued for delivery; raising the generation makes
// that one stale.
void Connection::disarm() {
    ++*generation_;
    watchdog_.cancel();
}

// The timeout flag is tested first because the watchdog's close surfaces as an aborted operation,
// which would hide the real cause. The flag lasts until the next arm(), so calling close()
// beforehand does not lose it.
Error Connection::failure(std::string what, const asio::error_code& ec) {
    Error e(timed_out_ ? fmt::format("no answer within {} s", seconds_text(limits_.request))
            : ec == asio::error::eof ? std::string("the server closed the connection")
                                     : ec.message());
    return std::move(e).context(std::move(what));
}

asio::awaitable<Status> Connection::open() {
    close();
    // One deadline covers both resolving and connecting. It must follow close(), which disarms the
    // watchdog.
    arm();
    asio::error_code ec;
    auto endpoints = co_await resolver_.async_resolve(server_.host, std::to_string(server_.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || endpoints.empty()) {
        // An empty result can come without an error code, hence the separate "no addresses" text.
        auto e = timed_out_ ? failure("resolving " + server_.host, ec)
                            : Error(ec ? ec.message() : "no addresses").context("resolving " + server_.host);
        disarm();
        co_return e;
    }
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        auto e = failure("connecting to " + server_.address(), ec);
        close();
        co_return e;
    }
    disarm();
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    // Judged by the address actually connected, not by the configured name. If it cannot be read,
    // the peer counts as remote and login() stays under the stricter password rule.
    const auto peer = socket_.remote_endpoint(ec);
    loopback_ = !ec && peer.address().is_loopback();
    if (server_.tls == config::NutTls::off) co_return Status{};
    co_return co_await start_tls();
}

asio::awaitable<Status> Connection::start_tls() {
    const std::string starttls = "STARTTLS";
    // The exchange runs in clear under its own deadline; ask() disarms afterwards, so the
    // handshake below arms again.
    auto reply = co_await ask(starttls);
    if (!reply) co_return std::move(reply).error();
    // Named before the test: g++ 12 destroys a coroutine's condition variable twice.
    const auto code = error_code(*reply);
    if (code) {
        if (server_.tls == config::NutTls::automatic) co_return Status{};  // plain, for reading only
        close();
        co_return Error(fmt::format("{} offers no TLS ({}) and `tls` is \"required\"", server_.address(),
                                    explain_error(*code)));
    }
    if (reply->rfind("OK STARTTLS", 0) != 0) {
        close();
        co_return Error(fmt::format("unexpected answer to STARTTLS: {}", reply->substr(0, 80)));
    }
    if (!in_.empty()) {  // bytes after the answer, before the handshake: not a server to trust
        close();
        co_return Error("the server sent data before the TLS handshake");
    }
    context_ = tls_context_();
    // The connected socket moves into the stream, and from here reads, writes and close() must go
    // through `tls_`. The context is stored first because the stream is built on it.
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket_), *context_);
    tls_->set_verify_mode(asio::ssl::verify_peer);
    // A certificate with a valid chain must also name the configured host. The next line sends
    // that name in the handshake, so a server holding several certificates can pick the matching
    // one.
    tls_->set_verify_callback(asio::ssl::host_name_verification(server_.host));
    SSL_set_tlsext_host_name(tls_->native_handle(), server_.host.c_str());
    arm();
    asio::error_code ec;
    co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        auto e = failure(fmt::format("TLS handshake with {}", server_.address()), ec);
        close();
        co_return e;
    }
    disarm();
    co_return Status{};
}

// Neither arms the watchdog nor closes on failure; callers do both. `line` stays in the coroutine
// frame because asio's buffer refers to it without copying.
asio::awaitable<Status> Connection::send(const std::string& request) {
    const std::string line = request + "\n";
    asio::error_code ec;
    if (tls_)
        co_await asio::async_write(*tls_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    else
        co_await asio::async_write(socket_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure("sending a request", ec);
    co_return Status{};
}

asio::awaitable<Result<std::string>> Connection::read_line() {
    for (;;) {
        if (auto nl = in_.find('\n'); nl != std::string::npos) {
            // The cap excludes the newline but counts a carriage return. With 4096, a newline at
            // index 4096 is accepted and one at 4097 is refused.
            if (nl > limits_.line_bytes) break;
            std::string line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return line;
        }
        // Exactly 4096 buffered bytes without a newline still allow another read, as the next byte
        // may be the newline.
        if (in_.size() > limits_.line_bytes) break;
        char chunk[4096];
        asio::error_code ec;
        std::size_t n = 0;
        if (tls_)
            n = co_await tls_->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        else
            n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return failure("reading the reply", ec);
        in_.append(chunk, n);
    }
    co_return Error(fmt::format("a reply line is longer than {} bytes", limits_.line_bytes));
}

asio::awaitable<Result<std::string>> Connection::ask(const std::string& request) {
    if (!is_open()) co_return Error("not connected");
    arm();
    auto sent = co_await send(request);
    if (!sent) {
        close();
        co_return std::move(sent).error();
    }
    auto reply = co_await read_line();
    disarm();
    // After a failed read the reply could still arrive later and be taken for the answer to the
    // next request, so the connection is dropped.
    if (!reply) close();
    co_return reply;
}

asio::awaitable<Result<ListReply>> Connection::list(const std::string& what) {
    if (!is_open()) co_return Error("not connected");
    // Closing also disarms the watchdog and discards the rest of the list, which would otherwise
    // be read as later replies.
    auto fail = [this](Error e) {
        close();
        return Result<ListReply>(std::move(e));
    };
    // One deadline for the whole list: a server that never ends it costs one request's time.
    arm();
    const std::string request = "LIST " + what;
    auto sent = co_await send(request);
    if (!sent) {
        disarm();
        co_return fail(std::move(sent).error());
    }
    ListReply out;
    auto first = co_await read_line();
    if (!first) co_return fail(std::move(first).error().context("LIST " + what));
    // An ERR line is the whole reply, so the stream is still in step and the connection stays
    // open.
    const auto code = error_code(*first);
    if (code) {
        disarm();
        out.refused = std::move(*code);
        co_return out;
    }
    if (*first != "BEGIN LIST " + what)
        co_return fail(Error(fmt::format("expected \"BEGIN LIST {}\", got \"{}\"", what, first->substr(0, 80))));
    const std::string end = "END LIST " + what;
    for (;;) {
        auto line = co_await read_line();
        if (!line) co_return fail(std::move(line).error().context("LIST " + what));
        if (*line == end) break;
        // Checked after the END test, so a list of exactly 4096 entries passes and the 4097th line
        // fails it.
        if (out.lines.size() >= limits_.list_entries)
            co_return fail(Error(fmt::format("LIST {} holds more than {} entries", what, limits_.list_entries)));
        out.lines.push_back(std::move(*line));
    }
    disarm();
    co_return out;
}

asio::awaitable<Status> Connection::login() {
    if (!server_.username || !server_.password) co_return Error("no username and password configured");
    // Checked before the username is sent, so a refused login puts nothing on the wire. A server
    // that answers ERR later leaves the connection open, as ask() counts that as a reply.
    if (auto allowed = may_send_password(server_, encrypted(), to_loopback()); !allowed) co_return allowed;
    const std::string username = "USERNAME " + nut::quoted(*server_.username);
    auto user = co_await ask(username);
    if (!user) co_return std::move(user).error().context("USERNAME");
    const auto user_refused = error_code(*user);
    if (user_refused) co_return Error(explain_error(*user_refused)).context("USERNAME refused");
    const std::string password = "PASSWORD " + nut::quoted(*server_.password);
    auto pass = co_await ask(password);
    if (!pass) co_return std::move(pass).error().context("PASSWORD");
    const auto pass_refused = error_code(*pass);
    if (pass_refused) co_return Error(explain_error(*pass_refused)).context("PASSWORD refused");
    co_return Status{};
}

}  // namespace ampvigil::source::nut
