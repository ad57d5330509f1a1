// A plain reference client for bench/snmp_bench.sh: one thread, one poll() loop over the
// sockets of every target, libsnmp's single-session API, and per target the same objects the
// agent polls, one request after another: 12 single GETs, then the upsAlarmDescr walk with
// GETNEXT (mode per_object, the default), or one GET of all 12 objects, then the walk with
// GETBULK of 8 repetitions (mode packed).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/snmp/profile.hpp"

namespace {

// The objects the agent's UPS-MIB profile reads, in its order: the probe, the status objects and
// every reading, then the alarm column's walk.
std::vector<std::string> poll_objects() {
    const auto& profile = ampvigil::source::snmp::ups_mib_profile();
    std::vector<std::string> out{std::string(ampvigil::source::snmp::mib2::kSysObjectId)};
    for (auto object : profile.status_objects) out.emplace_back(object);
    for (const auto& m : profile.measurements)
        for (const auto& r : m.readings) out.emplace_back(r.oid);
    return out;
}
// Filled before main runs, in declaration order: kGetCount reads kGets, so it must stay below it.
const std::vector<std::string> kGets = poll_objects();
const std::size_t kGetCount = kGets.size();
const std::vector<oid> kWalkRoot = [] {
    const auto column = ampvigil::source::snmp::parse_oid(*ampvigil::source::snmp::ups_mib_profile().alarm_column);
    return std::vector<oid>(column->arcs.begin(), column->arcs.end());
}();
const std::size_t kWalkRootLen = kWalkRoot.size();
// Applies to packed mode only. A column of 3 rows ends within one GETBULK, while GETNEXT needs 4
// requests, the last one stepping outside. With exactly 8 rows the first reply shows no end, so a
// second GETBULK follows.
constexpr long kBulkRepetitions = 8;

bool packed = false;
std::size_t requests_sent = 0;

// len goes in as the capacity of name and comes back as the number of arcs parsed.
void add_get(netsnmp_pdu* pdu, const char* text) {
    oid name[MAX_OID_LEN];
    size_t len = MAX_OID_LEN;
    read_objid(text, name, &len);
    snmp_add_null_var(pdu, name, len);
}

// SNMPv2c marks a missing object in its own variable, so a packed GET still delivers the others.
bool counts_as_value(const netsnmp_variable_list* v) {
    return v->type != SNMP_NOSUCHOBJECT && v->type != SNMP_NOSUCHINSTANCE;
}

// One target's progress, with at most one request in flight. The library and the poll loop keep
// pointers to it, so it must not move once requests start.
struct Target {
    void* session = nullptr;
    int fd = -1;
    std::size_t step = 0;          // next GET, then the walk
    std::vector<oid> walk_cursor;  // last OID of the walk
    bool send_pending = true;
    bool done = false;
    bool failed = false;
    std::size_t values = 0;
};

// Runs inside snmp_sess_read2 or snmp_sess_timeout, on the main thread. It only records progress
// and asks for the next send. Anything but a received message ends the target, keeping the values
// counted so far. Returning 1 tells the library the request is finished.
int on_event(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    auto* t = static_cast<Target*>(magic);
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pdu) {
        t->failed = t->done = true;
        return 1;
    }
    if (t->step < kGetCount) {
        for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable)
            if (counts_as_value(v)) ++t->values;
        // With 12 objects, packed jumps from 0 to 12 after one reply; per_object gets there after
        // twelve. At kGetCount the walk begins.
        t->step = packed ? kGetCount : t->step + 1;
        t->send_pending = true;
        return 1;
    }
    for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
        // The length test comes first: a shorter name has too few arcs to compare, and the root
        // itself is no row. A GETBULK reply can run past the column, so the first variable outside
        // it ends the walk and the rest is ignored.
        if (v->type == SNMP_ENDOFMIBVIEW || v->name_length <= kWalkRootLen ||
            snmp_oid_compare(v->name, kWalkRootLen, kWalkRoot.data(), kWalkRootLen) != 0) {
            t->done = true;
            return 1;
        }
        ++t->values;
        t->walk_cursor.assign(v->name, v->name + v->name_length);
    }
    // An empty reply leaves the cursor where it was, and the same request would repeat forever.
    if (!pdu->variables) t->done = true;
    t->send_pending = true;
    return 1;
}

bool send_next(Target& t) {
    netsnmp_pdu* pdu = nullptr;
    if (t.step < kGetCount) {
        pdu = snmp_pdu_create(SNMP_MSG_GET);
        if (packed)
            for (const auto& text : kGets) add_get(pdu, text.c_str());
        else
            add_get(pdu, kGets[t.step].c_str());
    } else {
        pdu = snmp_pdu_create(packed ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
        if (packed) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = kBulkRepetitions;
        }
        // The walk starts at the column's root, whose successor is the first row.
        if (t.walk_cursor.empty()) t.walk_cursor.assign(kWalkRoot.begin(), kWalkRoot.end());
        snmp_add_null_var(pdu, t.walk_cursor.data(), t.walk_cursor.size());
    }
    // The library owns the pdu only once the send succeeds; after a failure it is still ours to
    // free.
    if (!snmp_sess_async_send(t.session, pdu, on_event, &t)) {
        snmp_free_pdu(pdu);
        return false;
    }
    // Counts each request once; the library's own retries are not included.
    ++requests_sent;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT_BASE TARGETS [per_object|packed]\n", argv[0]);
        return 2;
    }
    const int base = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    packed = argc > 3 && std::string(argv[3]) == "packed";
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Every target holds a socket of its own, so the soft descriptor limit goes up to the hard
    // one.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    snmp_disable_log();

    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();

    // Full size from the start, because growing it would invalidate the pointers given to the
    // callbacks.
    std::vector<Target> targets(static_cast<std::size_t>(count));
    int max_fd = 0;
    for (int i = 0; i < count; ++i) {
        netsnmp_session s;
        snmp_sess_init(&s);
        s.version = SNMP_VERSION_2c;
        std::string peer = "udp:127.0.0.1:" + std::to_string(base + i);
        s.peername = peer.data();
        s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
        s.community_len = 6;
        // In microseconds: 2 s per try and one retry, so a silent target fails after about 4 s.
        s.timeout = 2000000;
        s.retries = 1;
        auto& t = targets[static_cast<std::size_t>(i)];
        t.session = snmp_sess_open(&s);
        if (!t.session) {
            std::fprintf(stderr, "cannot open session %d\n", i);
            return 1;
        }
        t.fd = snmp_sess_transport(t.session)->sock;
        if (t.fd > max_fd) max_fd = t.fd;
    }

    // Descriptors can exceed what a plain fd_set holds, hence a set sized by the highest one.
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, max_fd + 1);
    std::vector<pollfd> pfds;
    std::vector<Target*> owners;
    std::size_t active = targets.size();
    while (active > 0) {
        pfds.clear();
        owners.clear();
        for (auto& t : targets) {
            if (t.done) continue;
            if (t.send_pending) {
                // Cleared before sending; on_event sets it again when the reply allows another
                // request.
                t.send_pending = false;
                if (!send_next(t)) {
                    t.failed = t.done = true;
                    continue;
                }
            }
            pfds.push_back(pollfd{t.fd, POLLIN, 0});
            // owners[i] is the target behind pfds[i], so both grow together.
            owners.push_back(&t);
        }
        if (pfds.empty()) break;
        const int ready = poll(pfds.data(), pfds.size(), 100);
        for (std::size_t i = 0; ready > 0 && i < pfds.size(); ++i) {
            if (!(pfds[i].revents & POLLIN)) continue;
            // The library takes ready sockets as a set, which here holds one descriptor at a time.
            NETSNMP_LARGE_FD_SET(pfds[i].fd, &fds);
            snmp_sess_read2(owners[i]->session, &fds);
            NETSNMP_LARGE_FD_CLR(pfds[i].fd, &fds);
        }
        // Retries and expiry happen only when the library is called, so a quiet 100 ms gives each
        // waiting session its turn.
        if (ready == 0)
            for (auto* t : owners) snmp_sess_timeout(t->session);
        active = 0;
        for (const auto& t : targets) active += t.done ? 0 : 1;
    }
    netsnmp_large_fd_set_cleanup(&fds);

    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    // The microsecond difference may be negative: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2 s.
    const double cpu = static_cast<double>(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                       static_cast<double>(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e6;
    std::size_t ok = 0, values = 0;
    for (auto& t : targets) {
        ok += t.failed ? 0 : 1;
        values += t.values;
        snmp_sess_close(t.session);
    }
    std::printf("plain   targets=%d %-10s poll pass: wall %.2f s, cpu %.3f s, complete %zu/%d, values %zu, "
                "requests/UPS %.2f, peak RSS %.1f MiB\n",
                count, packed ? "packed" : "per_object", wall, cpu, ok, count, values,
                static_cast<double>(requests_sent) / count, static_cast<double>(r1.ru_maxrss) / 1024.0);
    return 0;
}
