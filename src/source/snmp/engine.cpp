// libsnmp set-up once per process, the process-wide library lock, and its log lines.
#include "source/snmp/engine.hpp"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/resource.h>

#include <string>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"

namespace ampvigil::source::snmp {
namespace {

constexpr const char* kTarget = "ampvigil::snmp_source";

// While the v3 set-up runs, the library complains about certificate stores the agent never
// uses; such lines are only worth a debug record.
bool g_setting_up_usm = false;

int forward_library_log(int, int, void* server_arg, void*) {
    const auto* m = static_cast<const snmp_log_message*>(server_arg);
    if (!m || !m->msg) return 0;
    std::string text = m->msg;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (m->priority <= LOG_WARNING && !g_setting_up_usm)
        AV_WARN(kTarget, "libsnmp message", logging::field("text", text));
    else
        AV_DEBUG(kTarget, "libsnmp message", logging::field("text", text));
    return 0;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= limit.rlim_max) return;
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
        AV_DEBUG(kTarget, "raised open-file limit", logging::field("from", before), logging::field("to", limit.rlim_cur));
}

// A coroutine waiting for its turn; resumed through the strand, never from inside the pacer.
template <class Handler>
struct TurnWaiter final : Pacer::Waiter {
    TurnWaiter(Handler h, const asio::strand<asio::any_io_executor>& s) : handler(std::move(h)), strand(s) {}
    void granted() override { asio::post(strand, std::move(handler)); }
    Handler handler;
    asio::strand<asio::any_io_executor> strand;
};

}  // namespace

asio::awaitable<Turn> Engine::take_turn() const {
    if (!pacer_->try_turn()) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                pacer_->wait_turn(std::make_unique<TurnWaiter<decltype(handler)>>(std::move(handler), strand_));
            },
            asio::use_awaitable);
    }
    co_return Turn(pacer_);
}

std::unique_lock<std::mutex> lock_library() {
    static std::mutex m;
    return std::unique_lock<std::mutex>(m);
}

void prepare_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto lock = lock_library();
        // The library must read nothing from /etc/snmp or the home directory and write no state.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        // Library log lines go to our logger only, never straight to standard error.
        snmp_disable_log();
        snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, forward_library_log, nullptr);
        snmp_enable_calllog();
        raise_open_file_limit();
    });
}

void prepare_usm_locked() {
    static bool done = false;
    if (done) return;
    done = true;
    // In this order, or the library crashes or ignores the agents' replies.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, "ampvigil");
    g_setting_up_usm = true;
    init_snmpv3("ampvigil");
    snmp_call_callbacks(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_PREMIB_READ_CONFIG, nullptr);
    snmp_call_callbacks(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_READ_CONFIG, nullptr);
    g_setting_up_usm = false;
    // The anonymous user of engine-id discovery: without it the agents' answers fail the
    // security checks.
    if (!usm_get_user(nullptr, 0, "")) {
        usmUser* anonymous = usm_create_user();
        if (anonymous) {
            anonymous->name = strdup("");
            anonymous->secName = strdup("");
            usm_add_user(anonymous);
        }
    }
}

Engine::Engine(const asio::any_io_executor& executor, std::size_t max_in_flight)
    : strand_(asio::make_strand(executor)),
      pacer_(std::make_shared<Pacer>(max_in_flight)),
      idle_sessions_(make_idle_sessions()) {
    prepare_library();
}

}  // namespace ampvigil::source::snmp
