// One SNMP client (v2c, or v3 with the user-based security model): its own UDP socket, connected to its agent so that the kernel drops
// datagrams from any other address, and one request in flight at a time. A client is used,
// created and destroyed only on its engine's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "source/snmp/address.hpp"
#include "source/snmp/engine.hpp"
#include "source/snmp/usm.hpp"
#include "source/snmp/value.hpp"
#include "util/error.hpp"

namespace ampvigil::source::snmp {

struct ClientOptions {
    SocketAddress target;
    std::string community;
    SocketAddress local;  // normally the unspecified address of the target's family, port 0
    std::chrono::milliseconds timeout{2000};
    unsigned retries = 1;
    // v3: the user and its keys, and the agent's engine id learnt by discovery. `community` is
    // then unused. The user must outlive `open` only.
    const UsmUser* usm = nullptr;
    std::string engine_id{};
    // v3 engine-id discovery: an anonymous session that only sends `discover()`.
    bool discovery = false;
};

using Row = std::pair<Oid, Value>;

class Client {
public:
    static Result<std::unique_ptr<Client>> open(const Engine& engine, const ClientOptions& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One GetRequest. Fails on timeout after the retries, an error status, an exception value
    // or an answer that cannot be decoded.
    asio::awaitable<Result<Value>> get(Oid oid);
    // The subtree under `root` in ascending order, collected with GetNext requests until a
    // returned OID leaves the subtree. A returned OID that does not increase is a failure.
    asio::awaitable<Result<std::vector<Row>>> walk(Oid root);
    // On a discovery client: an empty anonymous request, which a v3 agent answers with a report
    // carrying its engine id. Never blocks the loop, unlike the library's own discovery.
    asio::awaitable<Result<std::string>> discover();
    // The last refusal a v3 agent reported to this client; none when it never refused.
    UsmProblem usm_problem() const;

    // The most rows a walk collects before giving up; guards against an agent that never
    // leaves the subtree.
    static constexpr std::size_t kMaxWalkRows = 10000;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace ampvigil::source::snmp
