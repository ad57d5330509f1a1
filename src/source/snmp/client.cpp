// One SNMP client: its session and socket on the engine, GET and walk requests.
#include "source/snmp/client.hpp"

#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ampvigil::source::snmp {
namespace {

struct VarBind {
    Oid name;
    std::optional<Value> value;  // absent: an exception or an undecodable value
    int exception = 0;           // noSuchObject, noSuchInstance or endOfMibView
};

struct Reply {
    long error_status = 0;
    long error_index = 0;
    std::vector<VarBind> vars;
    bool report = false;    // a v3 report: the agent refused the request
    std::string engine_id;  // the sender's engine id (v3)
};

std::optional<Oid> decode_oid(const ::oid* arcs, std::size_t count) {
    Oid out;
    out.arcs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (arcs[i] > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        out.arcs.push_back(static_cast<std::uint32_t>(arcs[i]));
    }
    return out;
}

std::optional<std::uint32_t> as_u32(const netsnmp_variable_list& v) {
    if (!v.val.integer) return std::nullopt;
    const auto n = static_cast<unsigned long>(*v.val.integer);
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::optional<Value> decode_value(const netsnmp_variable_list& v) {
    const auto bytes = [&v] { return std::string(reinterpret_cast<const char*>(v.val.string), v.val_len); };
    switch (v.type) {
        case ASN_INTEGER: {
            if (!v.val.integer) return std::nullopt;
            const long n = *v.val.integer;
            if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
                return std::nullopt;
            return Integer{static_cast<std::int32_t>(n)};
        }
        case ASN_OCTET_STR: return OctetString{v.val_len ? bytes() : std::string()};
        case ASN_OPAQUE: return Opaque{v.val_len ? bytes() : std::string()};
        case ASN_OBJECT_ID: {
            if (!v.val.objid) return std::nullopt;
            auto oid = decode_oid(v.val.objid, v.val_len / sizeof(::oid));
            if (!oid) return std::nullopt;
            return ObjectId{std::move(*oid)};
        }
        case ASN_IPADDRESS: {
            if (v.val_len != 4 || !v.val.string) return std::nullopt;
            IpAddress ip{};
            std::memcpy(ip.octets.data(), v.val.string, 4);
            return ip;
        }
        case ASN_COUNTER:
            if (auto n = as_u32(v)) return Counter32{*n};
            return std::nullopt;
        case ASN_GAUGE:
            if (auto n = as_u32(v)) return Gauge32{*n};
            return std::nullopt;
        case ASN_TIMETICKS:
            if (auto n = as_u32(v)) return TimeTicks{*n};
            return std::nullopt;
        case ASN_COUNTER64:
            if (!v.val.counter64) return std::nullopt;
            return Counter64{(std::uint64_t{v.val.counter64->high} << 32) | (v.val.counter64->low & 0xffffffffu)};
        default: return std::nullopt;
    }
}

Result<Reply> decode_reply(const netsnmp_pdu& pdu) {
    Reply reply;
    reply.error_status = pdu.errstat;
    reply.error_index = pdu.errindex;
    reply.report = pdu.command == SNMP_MSG_REPORT;
    if (pdu.securityEngineID && pdu.securityEngineIDLen)
        reply.engine_id.assign(reinterpret_cast<const char*>(pdu.securityEngineID), pdu.securityEngineIDLen);
    for (const netsnmp_variable_list* v = pdu.variables; v; v = v->next_variable) {
        auto name = decode_oid(v->name, v->name_length);
        if (!name) return Error("undecodable object identifier in reply");
        VarBind vb{std::move(*name), std::nullopt, 0};
        if (v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE || v->type == SNMP_ENDOFMIBVIEW)
            vb.exception = v->type;
        else
            vb.value = decode_value(*v);
        reply.vars.push_back(std::move(vb));
    }
    return reply;
}

std::string exception_name(int type) {
    switch (type) {
        case SNMP_NOSUCHOBJECT: return "noSuchObject";
        case SNMP_NOSUCHINSTANCE: return "noSuchInstance";
        default: return "endOfMibView";
    }
}

// An error status as the protocol names it.
std::string error_status_name(long status) {
    static constexpr const char* kNames[] = {
        "noError",    "tooBig",     "noSuchName",       "badValue",          "readOnly",
        "genErr",     "noAccess",   "wrongType",        "wrongLength",       "wrongEncoding",
        "wrongValue", "noCreation", "inconsistentValue", "resourceUnavailable", "commitFailed",
        "undoFailed", "authorizationError", "notWritable", "inconsistentName"};
    if (status >= 0 && static_cast<std::size_t>(status) < std::size(kNames)) return kNames[status];
    return "status " + std::to_string(status);
}

// An agent's error status, with the object it names when it names one of `requested`.
std::string refusal(const Reply& reply, std::span<const Oid> requested) {
    std::string text = "agent reported error status " + error_status_name(reply.error_status);
    if (reply.error_index > 0 && static_cast<std::size_t>(reply.error_index) <= requested.size())
        text += " on object " + std::to_string(reply.error_index) + " (" +
                requested[static_cast<std::size_t>(reply.error_index - 1)].to_string() + ")";
    return text;
}

// What one object of a reply yields for a get of `requested`.
Result<Value> requested_value(VarBind& vb, const Oid& requested) {
    if (vb.name != requested) return Error("reply names another object: " + vb.name.to_string());
    if (vb.exception) return Error(exception_name(vb.exception));
    if (!vb.value) return Error("undecodable value");
    return std::move(*vb.value);
}

// One answer of a walk under `root`: a row to keep (the cursor moves to it), the end of the
// subtree, or a failure.
enum class WalkStep { more, end };
Result<WalkStep> take_row(const Oid& root, Oid& cursor, VarBind& vb, std::vector<Row>& rows) {
    if (vb.exception == SNMP_ENDOFMIBVIEW) return WalkStep::end;
    if (vb.name <= cursor) return Error("returned object identifier does not increase: " + vb.name.to_string());
    if (!root.is_prefix_of(vb.name)) return WalkStep::end;
    if (vb.exception) return Error(exception_name(vb.exception));
    if (!vb.value) return Error("undecodable value");
    if (rows.size() >= Client::kMaxWalkRows) return Error("subtree exceeds " + std::to_string(Client::kMaxWalkRows) + " rows");
    cursor = vb.name;
    rows.emplace_back(std::move(vb.name), std::move(*vb.value));
    return WalkStep::more;
}

std::string session_error(void* session) {
    int lib_errno = 0, snmp_errno = 0;
    char* text = nullptr;
    snmp_sess_error(session, &lib_errno, &snmp_errno, &text);
    std::string out = text ? text : "unknown error";
    free(text);
    return out;
}

// One descriptor set for every read, grown to the largest descriptor seen: building a fresh
// set per read costs time in proportion to the descriptor number. Used under the library lock.
netsnmp_large_fd_set& readable_set(int fd) {
    static netsnmp_large_fd_set* set = nullptr;
    static int capacity = 0;
    if (!set) {
        set = new netsnmp_large_fd_set;
        netsnmp_large_fd_set_init(set, FD_SETSIZE);
        capacity = FD_SETSIZE;
    }
    if (fd >= capacity) {
        capacity = std::max(fd + 1, capacity * 2);
        netsnmp_large_fd_set_resize(set, capacity);
    }
    return *set;
}

// The caller's completion for the request in flight, type-erased.
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(Result<Reply> outcome) = 0;
};

template <class Handler>
struct CompletionFor final : Completion {
    explicit CompletionFor(Handler h) : handler(std::move(h)) {}
    // Called on the strand, which is the waiting coroutine's own executor.
    void complete(Result<Reply> outcome) override { std::move(handler)(std::move(outcome)); }
    Handler handler;
};

}  // namespace

// A target's session between two of its clients (a poll's, then the next poll's): opening one
// costs a socket, its set-up (non-blocking, bound, connected) and the library's parsing of the
// peer name, and closing it another system call, per poll of every UPS. A session is kept only
// when no request of it is left in the library, so a reply that comes late is read by the next
// client, matches none of its request ids and is dropped, and its socket stays connected to that
// one agent: the kernel still drops datagrams from any other address. Keyed by everything the
// session was opened with, so that a session is never taken up for another target, community,
// timeout or local address. v3 sessions are not kept: their security state is the library's.
// Touched under the library lock only.
class IdleSessions {
public:
    struct Kept {
        void* session;
        int fd;
    };
    IdleSessions() = default;
    IdleSessions(const IdleSessions&) = delete;
    IdleSessions& operator=(const IdleSessions&) = delete;
    ~IdleSessions() {
        auto lock = lock_library();
        for (auto& [key, kept] : kept_) snmp_sess_close(kept.session);
    }

    std::optional<Kept> take_locked(const std::string& key) {
        auto it = kept_.find(key);
        if (it == kept_.end()) return std::nullopt;
        Kept kept = it->second;
        kept_.erase(it);
        return kept;
    }
    // One session a key: a second one (two clients of one target at once) is closed.
    void put_locked(std::string key, Kept kept) {
        if (!kept_.try_emplace(std::move(key), kept).second) snmp_sess_close(kept.session);
    }

private:
    std::unordered_map<std::string, Kept> kept_;
};

std::shared_ptr<IdleSessions> make_idle_sessions() { return std::make_shared<IdleSessions>(); }

// One session and its socket. Waits are plain callbacks that hold a shared reference, so the
// session outlives a client dropped while a wait is still queued; everything runs on the strand.
// Every request first takes a slot in the engine's window (see Pacer) and holds it until answered
// or timed out; the timeout starts when the request is sent, not while it waits for a slot.
struct Client::Impl : std::enable_shared_from_this<Client::Impl>, Pacer::Waiter {
    Impl(const asio::strand<asio::any_io_executor>& s, void* sess, int sock_fd, std::chrono::microseconds per_try,
         std::shared_ptr<Pacer> window, Pacer::Path& its_path, bool outside)
        : strand(s),
          session(sess),
          fd(sock_fd),
          attempt_timeout(per_try),
          socket(s, sock_fd),
          timer(s),
          pacer(std::move(window)),
          path(&its_path),
          ticket(pacer->next_ticket()),
          outside_window(outside) {}

    ~Impl() override {
        if (slot == Slot::held || slot == Slot::kept) pacer->release();  // before the library lock: it may send
        if (slot == Slot::aside) pacer->end_aside();
        socket.release();  // the library owns and closes the descriptor
        auto lock = lock_library();
        if (deferred.pdu) snmp_free_pdu(deferred.pdu);  // a SET dropped while waiting for its slot
        if (idle && in_library == 0)
            idle->put_locked(std::move(idle_key), IdleSessions::Kept{session, fd});
        else
            snmp_sess_close(session);
    }

    asio::strand<asio::any_io_executor> strand;
    void* session;
    int fd;
    // The library expires an attempt this long after sending it (same monotonic clock as ours).
    std::chrono::microseconds attempt_timeout;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    bool timer_armed = false;
    Pacer::Clock::time_point attempt_expires{};  // when the attempt in flight has expired
    bool read_armed = false;
    // Where the session goes when the client ends, and under which key; none for a session that
    // is not kept (v3).
    std::shared_ptr<IdleSessions> idle;
    std::string idle_key;
    std::size_t in_library = 0;  // requests sent whose end the library has not yet called back

    // The request in flight.
    std::uint64_t requests = 0;  // counts requests started, to tell a stale completion apart
    long request_id = 0;
    std::unique_ptr<Completion> completion;
    std::optional<Result<Reply>> outcome;
    std::vector<::oid> arcs;  // scratch space for the request's object names
    UsmProblem usm_problem = UsmProblem::none;
    bool discovery = false;

    // The window. A slot is `kept` between an answer and the caller's next request, so that a
    // poll under way goes on without queueing behind polls not yet started.
    std::shared_ptr<Pacer> pacer;
    Pacer::Path* path;  // the pacer's, alive as long as it is
    std::uint64_t ticket;
    // `aside`: the request's first try to a seemingly silent agent expired, and its resend runs
    // outside the window. `outside`: sent without a slot (see ClientOptions::outside_window).
    enum class Slot { none, waiting, held, kept, aside, outside } slot = Slot::none;
    bool outside_window;     // until the agent answers
    bool given_up = false;   // a request found no answer within its tries
    std::optional<Pacer::Clock::time_point> deadline;
    bool late = false;       // a request came after the deadline
    struct Deferred {  // the request waiting for its slot
        int command = 0;
        std::span<const Oid> oids;  // owned by the waiting caller
        long max_repetitions = 0;
        netsnmp_pdu* pdu = nullptr;  // a request built by the caller
    } deferred;
    Pacer::Clock::time_point sent_at{};
    bool resent = false;    // the request's first try expired
    bool answered = false;  // the agent answered a request of this client

    // The library keeps a sent request's PDU until it is answered or timed out, only to encode it
    // again for a resend. Its objects are the bulk of it (over a kilobyte each, the name buffer
    // being inline), so a packed request in flight would hold ~15 KiB for nothing: on a v1/v2c
    // session they are taken out once sent, their names kept here, and put back just before the
    // library's timeout handling may resend. Not on v3, whose library resends by itself after
    // some reports.
    bool strips_sent = false;
    netsnmp_pdu* stripped = nullptr;  // the library's, until its request ends (see on_event)
    long stripped_id = 0;
    std::vector<::oid> sent_arcs;         // the stripped objects' names, one after another
    std::vector<std::size_t> sent_sizes;  // and their lengths

    void strip(netsnmp_pdu* pdu) {
        sent_arcs.clear();
        sent_sizes.clear();
        for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
            sent_arcs.insert(sent_arcs.end(), v->name, v->name + v->name_length);
            sent_sizes.push_back(v->name_length);
        }
        snmp_free_varbind(pdu->variables);
        pdu->variables = nullptr;
        stripped = pdu;
        stripped_id = pdu->reqid;
    }

    void put_back() {
        std::size_t at = 0;
        for (auto size : sent_sizes) {
            snmp_add_null_var(stripped, sent_arcs.data() + at, size);
            at += size;
        }
    }

    static int on_event(int operation, netsnmp_session* sp, int reqid, netsnmp_pdu* pdu, void* magic) {
        auto* self = static_cast<Impl*>(magic);
        // The library resends by itself after a report it can recover from (not in time window).
        if (operation == NETSNMP_CALLBACK_OP_RESEND) return 1;
        // Any other call ends the library's request: it frees the PDU on return.
        --self->in_library;
        if (self->stripped && reqid == self->stripped_id) self->stripped = nullptr;
        // The agent's report to a discovery request counts as a security error for the library,
        // which has by then taken the engine id from it into the session.
        if (self->discovery && !self->outcome && operation != NETSNMP_CALLBACK_OP_TIMED_OUT) {
            Reply reply;
            reply.report = true;
            if (pdu && pdu->securityEngineID && pdu->securityEngineIDLen)
                reply.engine_id.assign(reinterpret_cast<const char*>(pdu->securityEngineID), pdu->securityEngineIDLen);
            else if (sp && sp->securityEngineID && sp->securityEngineIDLen)
                reply.engine_id.assign(reinterpret_cast<const char*>(sp->securityEngineID), sp->securityEngineIDLen);
            if (!reply.engine_id.empty()) {
                self->outcome = std::move(reply);
                return 1;
            }
        }
        // The library matches replies to requests by id; check it again before trusting one. A v3
        // report is matched by message id instead: the agent may not have read the request id.
        const bool report = pdu && pdu->command == SNMP_MSG_REPORT;
        if ((reqid != self->request_id && !report) || self->outcome || !self->sent())
            return 1;
        // A report comes as a received message or, when the library finds it refuses a request
        // of ours, as a security error; either way it names the reason.
        if (pdu && (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || report))
            self->outcome = decode_reply(*pdu);
        else if (operation == NETSNMP_CALLBACK_OP_TIMED_OUT)
            self->outcome = Error(std::string(kTimedOut));
        else if (operation == NETSNMP_CALLBACK_OP_SEC_ERROR)
            self->outcome = Error("reply failed the security checks");
        else
            self->outcome = Error("request failed");
        return 1;
    }

    // Whether the request is on the wire (its slot held, set aside or not needed).
    bool sent() const { return slot == Slot::held || slot == Slot::aside || slot == Slot::outside; }

    // Sends `what` once it has a slot: at once when the window has room. A client that gave its
    // agent up sends nothing and fails the request, never from inside this call.
    void request(Deferred what, std::unique_ptr<Completion> done) {
        completion = std::move(done);
        outcome.reset();
        deferred = what;
        if (deadline && !late && Pacer::Clock::now() >= *deadline) late = true;
        if (given_up || late) {
            if (slot == Slot::kept) {
                slot = Slot::none;
                pacer->release();
            }
            if (what.pdu) {
                auto lock = lock_library();
                snmp_free_pdu(std::exchange(deferred.pdu, nullptr));
            }
            outcome = Error(std::string(given_up ? kTimedOut : kOutOfTime));
            ++requests;
            asio::post(strand, [self = shared_from_this(), generation = requests] {
                if (self->requests == generation) self->finish();
            });
            return;
        }
        if (outside_window && !answered) {
            if (slot == Slot::kept) pacer->release();
            slot = Slot::outside;
            return transmit();
        }
        if (slot == Slot::kept) {
            if (pacer->may_keep()) {
                slot = Slot::held;
                return transmit();
            }
            slot = Slot::none;
            pacer->release();
        }
        if (pacer->try_acquire(ticket)) {
            slot = Slot::held;
            return transmit();
        }
        slot = Slot::waiting;
        pacer->wait(ticket, weak_from_this());
    }

    void granted() override {
        slot = Slot::held;
        transmit();
    }

    void transmit() {
        const Deferred what = std::exchange(deferred, Deferred{});
        resent = false;
        sent_at = Pacer::Clock::now();
        pacer->note_sent();
        // Only a request of names alone may be stripped: a caller's PDU (a SET) carries values.
        send(what.pdu ? what.pdu : build(what.command, what.oids, what.max_repetitions), !what.pdu);
    }

    // A request of `command` for `oids`; a GetBulk asks for `max_repetitions` successors of each.
    // No `oids` builds a request without objects (v3 discovery).
    netsnmp_pdu* build(int command, std::span<const Oid> oids, long max_repetitions) {
        netsnmp_pdu* pdu = nullptr;
        {
            auto lock = lock_library();
            pdu = snmp_pdu_create(command);
            if (command == SNMP_MSG_GETBULK) {
                pdu->non_repeaters = 0;
                pdu->max_repetitions = max_repetitions;
            }
            for (const Oid& oid : oids) {
                arcs.assign(oid.arcs.begin(), oid.arcs.end());
                snmp_add_null_var(pdu, arcs.data(), arcs.size());
            }
            if (discovery) {  // anonymous, so that any v3 agent answers with its engine id
                pdu->version = SNMP_VERSION_3;
                pdu->securityModel = SNMP_SEC_MODEL_USM;
                pdu->securityName = strdup("");
                pdu->securityNameLen = 0;
                pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
            }
        }
        return pdu;
    }

    // Sends a request; the session takes the PDU. `names_only`: its objects carry no values.
    void send(netsnmp_pdu* pdu, bool names_only) {
        ++requests;
        {
            auto lock = lock_library();
            request_id = pdu->reqid;
            if (snmp_sess_async_send(session, pdu, &Impl::on_event, this) == 0) {
                snmp_free_pdu(pdu);
                outcome = Error("sending request: " + session_error(session));
                // Never complete from inside the initiating call. A wait may finish this request
                // first; the posted call must then leave any later request alone.
                asio::post(strand, [self = shared_from_this(), generation = requests] {
                    if (self->requests == generation) self->finish();
                });
                return;
            }
            ++in_library;
            if (strips_sent && names_only) strip(pdu);
        }
        arm_read();
        arm_timer();
    }

    void arm_read() {
        if (read_armed) return;
        read_armed = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const asio::error_code& ec) { self->on_readable(ec); });
    }

    // Wakes the library's retry clock just after the attempt in flight has expired. Computing
    // the instant here is far cheaper than asking the library through its fd-set interface. A
    // wait already armed is left as it is: it expires no later than the new attempt, and then
    // waits again for the rest. Moving it instead would cancel a wait per request, each cancelled
    // wait a handler of its own; this way a poll whose answers come quickly wakes once.
    void arm_timer() {
        attempt_expires = Pacer::Clock::now() + attempt_timeout + std::chrono::milliseconds(1);
        if (timer_armed) return;
        wait_timer();
    }

    void wait_timer() {
        timer_armed = true;
        timer.expires_at(attempt_expires);
        timer.async_wait([self = shared_from_this()](const asio::error_code& ec) { self->on_timer(ec); });
    }

    void on_readable(const asio::error_code& ec) {
        read_armed = false;
        if (ec || !completion) return;
        {
            auto lock = lock_library();
            netsnmp_large_fd_set& fds = readable_set(fd);
            NETSNMP_LARGE_FD_SET(fd, &fds);
            snmp_sess_read2(session, &fds);
            NETSNMP_LARGE_FD_CLR(fd, &fds);
        }
        if (outcome)
            finish();
        else
            arm_read();  // a datagram that answered nothing of ours
    }

    void on_timer(const asio::error_code& ec) {
        timer_armed = false;
        if (ec) return;  // cancelled: the client ended
        if (!completion || !sent()) return;  // nothing in flight; the next request arms a wait again
        if (Pacer::Clock::now() < attempt_expires) return wait_timer();  // a later attempt than the one waited for
        {
            auto lock = lock_library();
            if (stripped) put_back();
            snmp_sess_timeout(session);  // resends, or reports the request as timed out
            if (stripped) strip(stripped);  // resent, and in flight again
        }
        if (outcome) {
            finish();
        } else {
            // The first expiry is judged once: congestion keeps the slot for the resend, a silent
            // agent's resend leaves the window.
            if (!resent && slot == Slot::held &&
                !pacer->expired(*path, sent_at, Pacer::Clock::now(), attempt_timeout, answered)) {
                slot = Slot::aside;
                pacer->set_aside();
            }
            resent = true;
            arm_timer();
        }
    }

    void finish() {
        if (!completion || !outcome) return;
        auto self = shared_from_this();  // the caller may drop the client when it resumes
        const bool no_answer = !*outcome && outcome->error().message() == kTimedOut;
        if (slot == Slot::held) {
            const auto now = Pacer::Clock::now();
            if (*outcome)
                pacer->answered(*path, sent_at, now, attempt_timeout, resent);
            else if (no_answer && !resent)  // no resend: its only expiry, not judged yet
                pacer->expired(*path, sent_at, now, attempt_timeout, answered);
            slot = Slot::kept;
        } else if (slot == Slot::aside) {
            slot = Slot::none;
            pacer->end_aside();
        } else if (slot == Slot::outside) {
            slot = Slot::none;
        }
        if (*outcome) answered = true;
        if (no_answer) given_up = true;
        auto done = std::move(completion);
        auto result = std::move(*outcome);
        outcome.reset();
        done->complete(std::move(result));
        if (slot == Slot::kept) {  // no next request came at once
            slot = Slot::none;
            pacer->release();
        }
    }

    void cancel_waits() {
        socket.cancel();
        timer.cancel();
    }

    asio::awaitable<Result<Reply>> exchange(int command, std::span<const Oid> oids, long max_repetitions = 0) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(Result<Reply>)>(
            [this, command, oids, max_repetitions](auto handler) {
                request(Deferred{command, oids, max_repetitions, nullptr},
                        std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler)));
            },
            asio::use_awaitable);
    }

    asio::awaitable<Result<Reply>> exchange(netsnmp_pdu* pdu) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(Result<Reply>)>(
            [this, pdu](auto handler) {
                request(Deferred{0, {}, 0, pdu}, std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler)));
            },
            asio::use_awaitable);
    }
};

namespace {

int security_level(config::SnmpSecurityLevel level) {
    switch (level) {
        case config::SnmpSecurityLevel::no_auth_no_priv: return SNMP_SEC_LEVEL_NOAUTH;
        case config::SnmpSecurityLevel::auth_no_priv: return SNMP_SEC_LEVEL_AUTHNOPRIV;
        case config::SnmpSecurityLevel::auth_priv: return SNMP_SEC_LEVEL_AUTHPRIV;
    }
    return SNMP_SEC_LEVEL_AUTHPRIV;
}

// The v3 part of a session about to be opened; the library copies everything it points to.
// With the agent's engine id known the library's own discovery, which would block the loop
// for as long as an agent stays silent, never runs.
void set_up_usm(netsnmp_session& s, const ClientOptions& options) {
    s.version = SNMP_VERSION_3;
    s.securityModel = SNMP_SEC_MODEL_USM;
    if (options.discovery || !options.usm) {
        static char anonymous[] = "";
        s.securityName = anonymous;
        s.securityNameLen = 0;
        s.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        s.flags |= SNMP_FLAGS_DONT_PROBE;
        return;
    }
    const UsmUser& user = *options.usm;
    s.securityName = const_cast<char*>(user.name.c_str());
    s.securityNameLen = user.name.size();
    s.securityLevel = security_level(user.level);
    s.contextName = const_cast<char*>(user.context.c_str());
    s.contextNameLen = user.context.size();
    if (!options.engine_id.empty()) {
        s.securityEngineID = reinterpret_cast<u_char*>(const_cast<char*>(options.engine_id.data()));
        s.securityEngineIDLen = options.engine_id.size();
    }
    if (user.level == config::SnmpSecurityLevel::no_auth_no_priv) return;
    switch (user.auth) {
        case config::SnmpAuthProto::md5:
            s.securityAuthProto = usmHMACMD5AuthProtocol;
            s.securityAuthProtoLen = USM_AUTH_PROTO_MD5_LEN;
            break;
        case config::SnmpAuthProto::sha:
            s.securityAuthProto = usmHMACSHA1AuthProtocol;
            s.securityAuthProtoLen = USM_AUTH_PROTO_SHA_LEN;
            break;
        case config::SnmpAuthProto::sha256:
            s.securityAuthProto = usmHMAC192SHA256AuthProtocol;
            s.securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
            break;
    }
    s.securityAuthKeyLen = std::min(user.auth_key.size(), sizeof s.securityAuthKey);
    std::memcpy(s.securityAuthKey, user.auth_key.data(), s.securityAuthKeyLen);
    if (user.level != config::SnmpSecurityLevel::auth_priv) return;
    if (user.priv == config::SnmpPrivProto::des) {
        s.securityPrivProto = usmDESPrivProtocol;
        s.securityPrivProtoLen = USM_PRIV_PROTO_DES_LEN;
    } else {
        s.securityPrivProto = usmAESPrivProtocol;
        s.securityPrivProtoLen = USM_PRIV_PROTO_AES_LEN;
    }
    s.securityPrivKeyLen = std::min(user.priv_key.size(), sizeof s.securityPrivKey);
    std::memcpy(s.securityPrivKey, user.priv_key.data(), s.securityPrivKeyLen);
}

std::shared_ptr<Client::Impl> make_impl(const Engine& engine, void* session, int fd, std::chrono::microseconds per_try,
                                        const ClientOptions& options) {
    auto& path = engine.pacer()->path(options.target.host_text());
    return std::make_shared<Client::Impl>(engine.strand(), session, fd, per_try, engine.pacer(), path,
                                          options.outside_window);
}
}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() {
    // Queued waits then complete as cancelled and release the session.
    impl_->cancel_waits();
}

Result<std::unique_ptr<Client>> Client::open(const Engine& engine, const ClientOptions& options) {
    const auto& target = options.target;
    if (target.family() != AF_INET && target.family() != AF_INET6) return Error("unsupported address family");
    const std::string peer =
        (target.family() == AF_INET6 ? "udp6:[" + target.host_text() + "]:" : "udp:" + target.host_text() + ":") +
        std::to_string(target.port());

    const bool kept = !options.usm && !options.discovery;
    std::string key;
    if (kept) {
        key = peer + '\n' + std::to_string(options.timeout.count()) + '\n' + std::to_string(options.retries) + '\n' +
              options.local.to_string() + '\n' + options.community;
        auto lock = lock_library();
        if (auto idle = engine.idle_sessions()->take_locked(key)) {
            lock.unlock();
            // An error the kernel noted for the socket while it sat unused (an agent's port
            // unreachable after the last read) would fail this client's first request; reading
            // it clears it.
            int pending = 0;
            socklen_t pending_len = sizeof pending;
            (void)getsockopt(idle->fd, SOL_SOCKET, SO_ERROR, &pending, &pending_len);
            return wrap(engine, idle->session, idle->fd, options, std::move(key));
        }
    }
    void* session = nullptr;
    {
        auto lock = lock_library();
        netsnmp_session s;
        snmp_sess_init(&s);
        s.peername = const_cast<char*>(peer.c_str());
        if (options.usm || options.discovery) {
            prepare_usm_locked();
            set_up_usm(s, options);
        } else {
            s.version = SNMP_VERSION_2c;
            s.community = reinterpret_cast<u_char*>(const_cast<char*>(options.community.data()));
            s.community_len = options.community.size();
        }
        s.timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(options.timeout).count());
        s.retries = static_cast<int>(options.retries);
        session = snmp_sess_open(&s);  // copies peer name and community
        if (!session) {
            int lib_errno = 0, snmp_errno = 0;
            char* text = nullptr;
            snmp_error(&s, &lib_errno, &snmp_errno, &text);
            std::string message = text ? text : "unknown error";
            free(text);
            return Error("opening session: " + message);
        }
    }
    const auto close_with = [session](std::string message) -> Error {
        auto lock = lock_library();
        snmp_sess_close(session);
        return Error(std::move(message));
    };
    if (options.discovery) {
        // The library would otherwise run its own, blocking, discovery first. Opening drops
        // the flag from the session it was given.
        auto lock = lock_library();
        snmp_sess_session(session)->flags |= SNMP_FLAGS_DONT_PROBE;
    }
    netsnmp_transport* transport = snmp_sess_transport(session);
    if (!transport || transport->sock < 0) return close_with("session has no socket");
    const int fd = transport->sock;

    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return close_with(std::string("setting non-blocking mode: ") + std::strerror(errno));

    // Bind where asked unless the library already bound the socket.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0 && SocketAddress{bound, bound_len}.port() == 0) {
        if (bind(fd, reinterpret_cast<const sockaddr*>(&options.local.storage), options.local.length) != 0)
            return close_with(std::string("binding local address: ") + std::strerror(errno));
    }
    // Connected, the socket receives datagrams from the agent's address only.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0)
        return close_with(std::string("connecting to agent: ") + std::strerror(errno));

    return wrap(engine, session, fd, options, kept ? std::move(key) : std::string());
}

std::unique_ptr<Client> Client::wrap(const Engine& engine, void* session, int fd, const ClientOptions& options,
                                     std::string idle_key) {
    auto impl = make_impl(engine, session, fd, std::chrono::duration_cast<std::chrono::microseconds>(options.timeout),
                          options);
    impl->discovery = options.discovery;
    impl->strips_sent = !options.usm && !options.discovery;
    impl->deadline = options.deadline;
    if (!idle_key.empty()) {
        impl->idle = engine.idle_sessions();
        impl->idle_key = std::move(idle_key);
    }
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

namespace {
// A report refuses the request; remembered for the caller's diagnosis.
std::optional<Error> refusal(Client::Impl& impl, const Reply& reply) {
    if (!reply.report) return std::nullopt;
    std::vector<std::uint32_t> counter;
    if (!reply.vars.empty()) counter = reply.vars.front().name.arcs;
    impl.usm_problem = classify_report(counter);
    return Error(std::string(describe(impl.usm_problem)));
}
}  // namespace

UsmProblem Client::usm_problem() const { return impl_->usm_problem; }

asio::awaitable<Result<std::string>> Client::discover() {
    auto reply = co_await impl_->exchange(SNMP_MSG_GET, std::span<const Oid>());
    if (!reply) co_return std::move(reply).error();
    if (reply->engine_id.empty()) co_return Error("the answer carries no engine id");
    co_return std::move(reply->engine_id);
}

asio::awaitable<Result<Value>> Client::get(Oid oid) {
    auto reply = co_await impl_->exchange(SNMP_MSG_GET, std::span<const Oid>(&oid, 1));
    if (!reply) co_return std::move(reply).error();
    if (auto refused = refusal(*impl_, *reply)) co_return std::move(*refused);
    if (reply->error_status != 0) co_return Error("agent reported error status " + std::to_string(reply->error_status));
    if (reply->vars.size() != 1) co_return Error("reply carries " + std::to_string(reply->vars.size()) + " values");
    co_return requested_value(reply->vars.front(), oid);
}

asio::awaitable<Result<std::vector<Row>>> Client::walk(Oid root) {
    std::vector<Row> rows;
    Oid cursor = root;
    while (true) {
        auto reply = co_await impl_->exchange(SNMP_MSG_GETNEXT, std::span<const Oid>(&cursor, 1));
        if (!reply) co_return std::move(reply).error().context("walking " + root.to_string());
        if (auto refused = refusal(*impl_, *reply)) co_return std::move(*refused).context("walking " + root.to_string());
        if (reply->error_status != 0)
            co_return Error("agent reported error status " + std::to_string(reply->error_status));
        if (reply->vars.size() != 1) co_return Error("reply carries " + std::to_string(reply->vars.size()) + " values");
        auto step = take_row(root, cursor, reply->vars.front(), rows);
        if (!step) co_return std::move(step).error();
        if (*step == WalkStep::end) break;
    }
    co_return rows;
}

asio::awaitable<Result<MultiGet>> Client::get_many(std::vector<Oid> oids) {
    auto reply = co_await impl_->exchange(SNMP_MSG_GET, oids);
    if (!reply) co_return std::move(reply).error();
    MultiGet out;
    if (reply->error_status != 0) {
        out.refused = refusal(*reply, oids);
        out.error_status = reply->error_status;
        out.error_index = reply->error_index;
        co_return out;
    }
    if (reply->vars.size() != oids.size()) {
        out.refused = "reply carries " + std::to_string(reply->vars.size()) + " values for " +
                      std::to_string(oids.size()) + " objects";
        co_return out;
    }
    out.values.reserve(oids.size());
    for (std::size_t i = 0; i < oids.size(); ++i) out.values.push_back(requested_value(reply->vars[i], oids[i]));
    co_return out;
}

asio::awaitable<Result<BulkWalk>> Client::walk_bulk(Oid root, std::uint32_t max_repetitions) {
    BulkWalk out;
    Oid cursor = root;
    while (true) {
        auto reply = co_await impl_->exchange(SNMP_MSG_GETBULK, std::span<const Oid>(&cursor, 1), max_repetitions);
        if (!reply) co_return std::move(reply).error().context("walking " + root.to_string());
        if (reply->error_status != 0) {
            out.refused = refusal(*reply, std::span<const Oid>(&cursor, 1));
            out.rows.clear();
            co_return out;
        }
        if (reply->vars.empty()) co_return Error("reply carries no values");
        for (auto& vb : reply->vars) {
            auto step = take_row(root, cursor, vb, out.rows);
            if (!step) co_return std::move(step).error();
            if (*step == WalkStep::end) co_return out;
        }
    }
}

}  // namespace ampvigil::source::snmp

namespace ampvigil::source::snmp {
namespace {

// Adds one binding to a SetRequest; false for a value type this client does not write.
bool add_binding(netsnmp_pdu* pdu, const Row& binding) {
    std::vector<::oid> name(binding.first.arcs.begin(), binding.first.arcs.end());
    if (const auto* n = std::get_if<Integer>(&binding.second)) {
        long value = n->value;
        return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &value, sizeof value) != nullptr;
    }
    if (const auto* id = std::get_if<ObjectId>(&binding.second)) {
        std::vector<::oid> arcs(id->oid.arcs.begin(), id->oid.arcs.end());
        return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, arcs.data(),
                                     arcs.size() * sizeof(::oid)) != nullptr;
    }
    return false;
}

}  // namespace

bool Client::timed_out(const Error& error) { return error.message() == kTimedOut; }

bool Client::gave_up() const { return impl_->given_up; }
bool Client::out_of_time() const { return impl_->late; }

asio::awaitable<Result<SetReply>> Client::set(std::vector<Row> bindings) {
    netsnmp_pdu* pdu = nullptr;
    {
        auto lock = lock_library();
        pdu = snmp_pdu_create(SNMP_MSG_SET);
        for (const auto& binding : bindings) {
            if (!add_binding(pdu, binding)) {
                snmp_free_pdu(pdu);
                co_return Error("cannot write a value of this type: " + binding.first.to_string());
            }
        }
    }
    auto reply = co_await impl_->exchange(pdu);
    if (!reply) {
        if (timed_out(reply.error())) co_return SetReply{false, 0, 0, 0};
        co_return std::move(reply).error();
    }
    SetReply out{true, reply->error_status, reply->error_index, 0};
    for (const auto& vb : reply->vars) {
        if (vb.exception) {
            out.exception = vb.exception;
            break;
        }
    }
    co_return out;
}

}  // namespace ampvigil::source::snmp
