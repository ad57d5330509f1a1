// The notification datagram, written by hand: the protocol is one sendmsg on a Unix datagram
// socket, and the library that wraps it would add five shared libraries to the process.
#include "util/notify.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/env.hpp"

namespace ampvigil::util {
namespace {

// The whole text must be the number: "30s" fails because parsing stops before the end, and empty
// or out-of-range text fails through the error code.
template <class T>
std::optional<T> parse_number(const std::string& text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket_address, std::optional<std::chrono::microseconds> watchdog_period)
    : address_(std::move(socket_address)), watchdog_(watchdog_period) {}

ServiceNotifier ServiceNotifier::from_environment() {
    auto socket = env("NOTIFY_SOCKET");
    if (!socket || socket->empty()) return {};
    std::optional<std::chrono::microseconds> period;
    if (auto usec = env("WATCHDOG_USEC")) {
        auto value = parse_number<unsigned long long>(*usec);
        bool ours = true;
        // An unset or empty PID counts as a match. Text that isn't a number parses to nothing,
        // which equals no process ID, so the watchdog stays off.
        if (auto pid = env("WATCHDOG_PID"); pid && !pid->empty())
            ours = parse_number<long long>(*pid) == static_cast<long long>(::getpid());
        if (value && *value > 0 && ours) period = std::chrono::microseconds(static_cast<std::int64_t>(*value));
    }
    return ServiceNotifier(std::move(*socket), period);
}

void ServiceNotifier::status(std::string_view line) const {
    if (!active()) return;
    std::string message = "STATUS=";
    for (char c : line) message.push_back(c == '\n' || c == '\r' ? ' ' : c);
    send(message);
}

bool ServiceNotifier::send(std::string_view message) const {
    if (!active()) return false;
    // A path, or an abstract socket written with a leading "@".
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A name that fills sun_path is refused too, which leaves room for a path's terminating zero.
    // The active() check above guarantees that the first character exists.
    if (address_.size() >= sizeof(addr.sun_path) || (address_[0] != '/' && address_[0] != '@')) return false;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    // An abstract name is delimited by this length, not by a terminator, so an extra zero would
    // name a different socket. "@abc" counts 4 bytes and "/abc" counts 5 with its terminator.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                               (address_[0] == '/' ? 1 : 0));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent;
    do {
        // The flags turn a full queue or a vanished peer into an error return instead of a wait or
        // a SIGPIPE; only an interrupted call is repeated.
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&addr), length);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

// The notifier is taken by value so that the coroutine frame owns it across suspensions.
asio::awaitable<void> feed_watchdog(ServiceNotifier notifier) {
    const auto period = notifier.watchdog_period();
    if (!notifier.active() || !period) co_return;
    // Half the period, as the manager recommends: one late ping still arrives in time.
    const auto every = *period / 2;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The first ping goes out before any wait; with a 30 s period the next follows 15 s later.
        notifier.watchdog();
        timer.expires_after(every);
        asio::error_code ec;
        // Cancellation arrives in ec instead of as an exception, so the loop can end quietly.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace ampvigil::util
