// libcurl behind HttpTransport: one easy handle, reused for every request so that its
// connection cache keeps the TLS connection alive, driven by one dedicated worker thread.
// Coroutines hand a job to the worker and are resumed on their own executor when it is done.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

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

HttpSettings HttpSettings::from_environment() {
    HttpSettings settings;
    // libcurl ignores SSL_CERT_FILE on its own; private clouds and tests rely on it.
    if (auto file = util::env("SSL_CERT_FILE"); file && !file->empty()) settings.ca_file = std::move(file);
    return settings;
}

namespace {

using HttpResult = Result<HttpResponse>;

// Where a finished job's result goes: back onto the waiting coroutine's executor.
class Completion {
public:
    virtual ~Completion() = default;
    virtual void complete(HttpResult result) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
public:
    // The tracked executor keeps the waiting runtime alive until the result has been posted.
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

struct Job {
    HttpRequest request;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::unique_ptr<Completion> done;
};

void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct Transfer {
    std::string body;
    long last_status = 0;        // from the most recent status line
    bool headers_complete = false;  // the headers of that response have ended
    const std::atomic<bool>* cancelled = nullptr;
    const std::atomic<bool>* stopping = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->headers_complete = false;
        auto space = line.find(' ');
        t->last_status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        t->headers_complete = t->last_status >= 200;  // an interim 1xx is followed by the real one
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return (t->cancelled->load() || t->stopping->load()) ? 1 : 0;
}

class CurlWorker {
public:
    explicit CurlWorker(HttpSettings settings) : settings_(std::move(settings)) {
        ensure_curl_global_init();
        thread_ = std::thread([this] { run(); });
    }

    ~CurlWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        aborting_.store(true);
        wake_.notify_all();
        thread_.join();
    }

    CurlWorker(const CurlWorker&) = delete;
    CurlWorker& operator=(const CurlWorker&) = delete;

    void submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                queue_.push_back(std::move(job));
                wake_.notify_one();
                return;
            }
        }
        job.done->complete(Error("http client is shutting down"));
    }

private:
    void run() {
        CURL* handle = curl_easy_init();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) break;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            if (handle == nullptr) {
                job.done->complete(Error("http client unavailable: curl_easy_init failed"));
            } else if (aborting_.load()) {
                job.done->complete(Error("http client is shutting down"));
            } else {
                job.done->complete(perform(handle, job.request, *job.cancelled));
            }
        }
        if (handle != nullptr) curl_easy_cleanup(handle);
    }

    HttpResult perform(CURL* h, const HttpRequest& request, const std::atomic<bool>& cancelled) {
        curl_easy_reset(h);  // options only: the connection cache and TLS sessions survive
        Transfer transfer;
        transfer.cancelled = &cancelled;
        transfer.stopping = &aborting_;
        char errbuf[CURL_ERROR_SIZE] = {0};

        curl_slist* headers = nullptr;
        for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
        // No "Expect: 100-continue" round trip before larger bodies.
        headers = curl_slist_append(headers, "Expect:");

        const bool plain_http = request.url.starts_with("http://");
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed, but never from HTTPS down to plain HTTP.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (settings_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        switch (request.method) {
            case Method::get:
                curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
                break;
            case Method::put:
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
                [[fallthrough]];
            case Method::post:
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
                break;
        }

        const CURLcode code = curl_easy_perform(h);
        curl_slist_free_all(headers);

        HttpResponse response;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &response.new_connections);
        if (code == CURLE_OK) {
            response.body = std::move(transfer.body);
            return response;
        }
        std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        if (code == CURLE_ABORTED_BY_CALLBACK) reason = aborting_.load() ? "http client is shutting down" : "request cancelled";
        // Headers of a final response arrived: the trouble lies in reading its body.
        const bool redirect = transfer.last_status >= 300 && transfer.last_status < 400;
        if (transfer.headers_complete && !redirect && response.status == transfer.last_status) {
            response.body_error = fmt::format("error reading response body: {}", reason);
            return response;
        }
        return Error(fmt::format("error sending request for url ({}): {}", request.url, reason));
    }

    const HttpSettings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::atomic<bool> aborting_{false};
    std::thread thread_;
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
                worker_.submit(Job{std::move(req), cancelled, std::make_unique<HandlerCompletion<H>>(std::move(handler))});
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
