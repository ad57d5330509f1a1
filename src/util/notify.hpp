// Telling the service manager how the agent is doing: readiness, a status line, the start of a
// graceful stop and watchdog pings, as datagrams on the socket named by NOTIFY_SOCKET. Outside
// a service manager (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace ampvigil::util {

class ServiceNotifier {
public:
    // Inert: sends nothing.
    ServiceNotifier() = default;
    // The socket from NOTIFY_SOCKET, and the watchdog period from WATCHDOG_USEC when
    // WATCHDOG_PID is unset or names this process.
    static ServiceNotifier from_environment();
    // For tests: an explicit socket address ("/run/...", or "@name" for the abstract namespace).
    ServiceNotifier(std::string socket_address, std::optional<std::chrono::microseconds> watchdog_period);

    bool active() const { return !address_.empty(); }

    void ready() const { send("READY=1"); }
    void stopping() const { send("STOPPING=1"); }
    // One line; line breaks in `line` become spaces so that it cannot add assignments.
    void status(std::string_view line) const;
    void watchdog() const { send("WATCHDOG=1"); }

    // The period the manager expects a ping within, when it runs a watchdog for this process.
    std::optional<std::chrono::microseconds> watchdog_period() const { return watchdog_; }

    // Sends newline-separated assignments as one datagram; false when it could not be sent.
    // Never blocks: a full socket drops the message.
    bool send(std::string_view message) const;

private:
    std::string address_;
    std::optional<std::chrono::microseconds> watchdog_;
};

// Pings the watchdog at half its period until the awaiting operation is cancelled. Runs on the
// caller's executor, so the pings stop when that executor stops running handlers. Returns at
// once when the notifier has no watchdog.
asio::awaitable<void> feed_watchdog(ServiceNotifier notifier);

}  // namespace ampvigil::util
