// libcurl behind HttpTransport: coroutines hand a job to the worker thread (curl_worker.hpp)
// and are resumed on their own executor when it is done.
#include <atomic>
#include <memory>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "client/curl_worker.hpp"
#include "client/http.hpp"
#include "util/env.hpp"

namespace ampvigil::client {

std::string_view to_string(Method method) {
    switch (method) {
        case Method::get: return "GET";
        case Method::post: return "POST";
        case Method::put: return "PUT";
    }
    return "GET";
}

HttpSettings HttpSettings::from_environment(const std::optional<std::string>& configured_ca_file) {
    HttpSettings settings;
    // libcurl ignores SSL_CERT_FILE on its own; private clouds and tests rely on it.
    if (auto file = util::env("SSL_CERT_FILE"); file && !file->empty()) {
        settings.ca_file = std::move(file);
        settings.ca_file_origin = "SSL_CERT_FILE";
    } else if (configured_ca_file && !configured_ca_file->empty()) {
        settings.ca_file = configured_ca_file;
        settings.ca_file_origin = "ca_file";
    }
    return settings;
}

namespace {

template <class Handler>
class HandlerCompletion final : public Completion {
public:
    // The tracked executor keeps the runtime's run() from returning for lack of work until the
    // result has been posted. It cannot keep a runtime that is stopped and destroyed alive: a
    // transport must therefore be destroyed (which fails its queued jobs and joins the worker)
    // while its runtime still runs, as the shipper that owns it is.
    explicit HandlerCompletion(Handler handler)
        : executor_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void complete(HttpResult result) override {
        // Everything moves into the posted function, so nothing this object still holds refers
        // to the runtime once it is destroyed here on the worker thread.
        auto executor = std::move(executor_);
        asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
        });
    }

private:
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        executor_;
    Handler handler_;
};

class CurlTransport final : public HttpTransport {
public:
    explicit CurlTransport(HttpSettings settings) : worker_(std::move(settings)) {}

    // Not a coroutine itself: async_initiate with use_awaitable already gives the awaitable.
    asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        return asio::async_initiate<const asio::use_awaitable_t<>, void(HttpResult)>(
            [this, cancelled](auto handler, HttpRequest req) {
                // A cancelled wait (for example the loser of a race against a timer) aborts the
                // transfer at libcurl's next progress call instead of letting it run to its limit.
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
                }
                using H = std::decay_t<decltype(handler)>;
                worker_.submit(CurlJob{std::move(req), cancelled, std::make_unique<HandlerCompletion<H>>(std::move(handler))});
            },
            asio::use_awaitable, std::move(request));
    }

private:
    CurlWorker worker_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport(HttpSettings settings) {
    return std::make_unique<CurlTransport>(std::move(settings));
}

}  // namespace ampvigil::client
