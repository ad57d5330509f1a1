// One SNMP client (v2c, or v3 with the user-based security model): its own UDP socket, connected to its agent so that the kernel drops
// datagrams from any other address, and one request in flight at a time. A client is used,
// created and destroyed only on its engine's strand. A v1/v2c client's session and socket outlive
// it in its engine, for the next client of the same target.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
    // An agent that gave no answer last time: its requests go out without waiting for a slot in
    // the window, and hold none, until it answers one. A silent agent then costs its own timeout
    // and never the fleet's requests.
    bool outside_window = false;
    // A request not yet sent by then fails at once ("out of time"): the poll it belongs to has
    // been given up by the tick that asked for it.
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};
// The message of a request not sent because its deadline had passed.
inline constexpr std::string_view kOutOfTime = "out of time";

using Row = std::pair<Oid, Value>;

// The agent's answer to a SetRequest. The SET took effect only when the agent answered, its
// error status is noError and no value in the answer is an exception: some agents refuse a
// write with status noError and a noSuchInstance value.
struct SetReply {
    bool answered = true;     // false: no answer within the timeout and retries
    long error_status = 0;    // RFC 3416 error-status
    long error_index = 0;     // 1-based position of the object at fault, 0 for none
    int exception = 0;        // the first exception value in the answer (its BER tag), 0 for none

    bool accepted() const { return answered && error_status == 0 && exception == 0; }
};

// An agent's answer to one GetRequest for several objects.
struct MultiGet {
    // Why the agent did not answer the request as a whole: an error status (with the object it
    // names), or a reply whose objects do not match the request. `values` is then empty.
    std::optional<std::string> refused;
    long error_status = 0;
    long error_index = 0;  // the object the status names, counted from 1; 0 for none
    // One per requested object, in request order: what a single get of that object would have
    // yielded from the same answer (its value, or the exception or fault that leaves it absent).
    std::vector<Result<Value>> values;
};

// A subtree collected with GetBulk requests.
struct BulkWalk {
    std::optional<std::string> refused;  // an error status; `rows` is then empty
    std::vector<Row> rows;
};
// The message of a request that got no answer within its tries.
inline constexpr std::string_view kTimedOut = "request timed out";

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
    // One SetRequest carrying every binding, in order. Only INTEGER and OBJECT IDENTIFIER values
    // can be written. Fails only when the request cannot be sent or the answer not decoded.
    asio::awaitable<Result<SetReply>> set(std::vector<Row> bindings);

    // Whether a failed GET or walk found no answer within the timeout and retries.
    static bool timed_out(const Error& error);
    // Whether a request of this client found no answer within the timeout and retries. The client
    // then gives its agent up: every later request fails at once as timed out, sending nothing,
    // so that a UPS gone silent costs one timed-out request per poll, not one per object.
    bool gave_up() const;
    // Whether a request was not sent because the client's deadline had passed.
    bool out_of_time() const;

    // One GetRequest carrying every OID of `oids`. Fails on timeout after the retries or an
    // answer that cannot be decoded; an agent's refusal is an answer (see MultiGet).
    asio::awaitable<Result<MultiGet>> get_many(std::vector<Oid> oids);
    // The subtree under `root` as `walk` collects it, read with GetBulk requests asking for
    // `max_repetitions` successors each, until a returned OID leaves the subtree. Fails as
    // `walk` does, except that an error status is a refusal (see BulkWalk).
    asio::awaitable<Result<BulkWalk>> walk_bulk(Oid root, std::uint32_t max_repetitions);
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
    // A client over an open session; `idle_key` names where the session is kept when the client
    // ends, empty for a session closed then.
    static std::unique_ptr<Client> wrap(const Engine& engine, void* session, int fd, const ClientOptions& options,
                                        std::string idle_key);
    std::shared_ptr<Impl> impl_;
};

}  // namespace ampvigil::source::snmp
