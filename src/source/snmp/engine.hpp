// The SNMP message engine: libsnmp driven from the asio event loop. libsnmp is not reentrant
// (global request ids and settings), so every call into it happens on the engine's strand and,
// across engines, under one process-wide lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "source/snmp/pacer.hpp"

namespace ampvigil::source::snmp {

// A poll's or an identification's turn (see Pacer); it ends when destroyed, on the strand.
class Turn {
public:
    explicit Turn(std::shared_ptr<Pacer> pacer) : pacer_(std::move(pacer)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (pacer_) pacer_->end_turn();
    }

private:
    std::shared_ptr<Pacer> pacer_;
};

// The v1/v2c sessions no client uses at the moment, each with its socket still connected to its
// agent, kept for the next client of the same target (see client.cpp).
class IdleSessions;
std::shared_ptr<IdleSessions> make_idle_sessions();

class Engine {
public:
    // `max_in_flight`: the ceiling of the window of requests in flight over all clients.
    explicit Engine(const asio::any_io_executor& executor, std::size_t max_in_flight = Pacer::kDefaultCeiling);

    // Everything that touches a client runs here.
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
    // The window every client's requests go through; shared, as a client's session may outlive
    // the engine by a queued wait.
    const std::shared_ptr<Pacer>& pacer() const { return pacer_; }
    // Waits for a turn, without suspending when the window has room. Call on the strand.
    asio::awaitable<Turn> take_turn() const;
    // Shared, as the pacer is: a client dropped after the engine still hands its session back.
    const std::shared_ptr<IdleSessions>& idle_sessions() const { return idle_sessions_; }

private:
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Pacer> pacer_;
    std::shared_ptr<IdleSessions> idle_sessions_;
};

// Held around every libsnmp call. Uncontended while one engine exists; it only matters when
// several sources (or tests) run engines on different strands.
std::unique_lock<std::mutex> lock_library();

// One-time library set-up: no configuration files, no MIB files, no persistent state, library
// log lines routed into the agent's logger, and the open-file limit raised so that more than
// 1,023 clients can be open at once. Called by every engine; idempotent.
void prepare_library();

// One-time set-up of the library's SNMPv3 machinery (local engine id, USM, its IV salts), done
// without reading any file. Call under the library lock on the engine's strand before the first
// v3 session is opened; idempotent.
void prepare_usm_locked();

}  // namespace ampvigil::source::snmp
