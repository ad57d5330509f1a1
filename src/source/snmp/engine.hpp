// The SNMP message engine: libsnmp driven from the asio event loop. libsnmp is not reentrant
// (global request ids and settings), so every call into it happens on the engine's strand and,
// across engines, under one process-wide lock.
#pragma once

#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace ampvigil::source::snmp {

class Engine {
public:
    explicit Engine(const asio::any_io_executor& executor);

    // Everything that touches a client runs here.
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

private:
    asio::strand<asio::any_io_executor> strand_;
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
