// One exchange with apcupsd's network information server. It runs on a strand of its own; a
// timer on that strand closes the connection at the deadline, so a server that accepts and then
// says nothing (or talks forever) costs one socket for the deadline and no more. The caller
// waits a little past the deadline at most, even for a name lookup that does not return.
#include "source/apcupsd/nis.hpp"

#include <array>
#include <memory>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "util/async.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::apcupsd {
namespace {

using asio::ip::tcp;

// How much longer than the deadline the caller waits for a name lookup the timer cannot stop.
constexpr auto kLookupGrace = std::chrono::seconds(1);

// The records, or why there are none. A variant rather than a Result: asio's completion of a
// spawned coroutine needs a value it can default-construct.
using Answer = std::variant<std::vector<std::string>, Error>;

Result<std::vector<std::string>> to_result(Answer answer) {
    if (auto* error = std::get_if<Error>(&answer)) return std::move(*error);
    return std::get<std::vector<std::string>>(std::move(answer));
}

struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    bool expired = false;
};

std::string seconds_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

asio::awaitable<Answer> talk(Connection& c, const std::string& host, std::uint16_t port,
                                                      const std::string& command, const NisLimits& limits) {
    asio::error_code ec;
    auto endpoints =
        co_await c.resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message()).context("looking up " + host);
    co_await asio::async_connect(c.socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message()).context("connecting");
    const std::string frame = request_frame(command);
    co_await asio::async_write(c.socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message()).context("sending the request");

    std::vector<std::string> records;
    std::size_t total = 0;
    for (;;) {
        std::array<unsigned char, 2> head{};
        co_await asio::async_read(c.socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof)
            co_return Error(fmt::format("the server closed the connection after {} records, before the end record",
                                        records.size()));
        if (ec) co_return Error(ec.message()).context("reading the answer");
        const std::size_t length = (std::size_t{head[0]} << 8) | head[1];
        if (length == 0) co_return records;
        if (length > limits.max_record_bytes)
            co_return Error(fmt::format("a record of {} bytes, more than the {} a status line takes", length,
                                        limits.max_record_bytes));
        if (records.size() >= limits.max_records)
            co_return Error(fmt::format("more than {} records without an end record", limits.max_records));
        total += 2 + length;
        if (total > limits.max_answer_bytes)
            co_return Error(fmt::format("more than {} bytes without an end record", limits.max_answer_bytes));
        std::string record(length, '\0');
        co_await asio::async_read(c.socket, asio::buffer(record), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof)
            co_return Error(fmt::format("the server closed the connection inside a record of {} bytes", length));
        if (ec) co_return Error(ec.message()).context("reading the answer");
        while (!record.empty() && (record.back() == '\n' || record.back() == '\0')) record.pop_back();
        records.push_back(std::move(record));
    }
}

// Runs on a strand: the timer's handler and every operation on the connection are serialised.
asio::awaitable<Answer> converse(std::string host, std::uint16_t port, std::string command,
                                                          NisLimits limits) {
    auto c = std::make_shared<Connection>(co_await asio::this_coro::executor);
    c->timer.expires_after(limits.deadline);
    c->timer.async_wait([c](const asio::error_code& ec) {
        if (ec) return;
        c->expired = true;
        c->resolver.cancel();
        asio::error_code ignored;
        c->socket.close(ignored);
    });
    auto answer = co_await talk(*c, host, port, command, limits);
    c->timer.cancel();
    if (std::holds_alternative<Error>(answer) && c->expired) co_return Error(fmt::format("no answer within {} s", seconds_text(limits.deadline)));
    co_return answer;
}

}  // namespace

std::string request_frame(std::string_view command) {
    std::string frame;
    frame += static_cast<char>((command.size() >> 8) & 0xff);
    frame += static_cast<char>(command.size() & 0xff);
    frame += command;
    return frame;
}

asio::awaitable<Result<std::vector<std::string>>> exchange(std::string host, std::uint16_t port, std::string command,
                                                          NisLimits limits) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const auto waited = limits.deadline + kLookupGrace;
    auto talking = asio::co_spawn(strand, converse(std::move(host), port, std::move(command), limits), asio::use_awaitable);
    auto answer = co_await util::with_timeout(std::move(talking), waited);
    if (!answer) co_return Error(fmt::format("no answer within {} s", seconds_text(limits.deadline)));
    co_return to_result(std::move(*answer));
}

}  // namespace ampvigil::source::apcupsd
