// The one libcurl worker thread and the easy handle it reuses between requests.
#include "client/curl_worker.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

namespace ampvigil::client {
namespace {

void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every reply of the cloud is a few kilobytes; a larger one is refused rather than held in memory.
constexpr std::size_t max_response_body = 8u << 20;
constexpr long max_redirects = 10;

// "scheme://host:port" with the scheme's default port filled in and the host in lower case;
// absent when the text is no absolute URL.
std::optional<std::string> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string lower_host(host);
        for (char& c : lower_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        origin = fmt::format("{}://{}:{}", scheme, lower_host, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return origin;
}

// What the callbacks of one transfer share.
struct Transfer {
    std::string body;
    bool body_too_large = false;
    long last_status = 0;           // from the most recent status line
    bool headers_complete = false;  // the headers of that response have ended
    const std::atomic<bool>* cancelled = nullptr;
    const std::atomic<bool>* stopping = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->body.size() + size * count > max_response_body) {
        t->body_too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t->body.append(data, size * count);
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

}  // namespace

CurlWorker::CurlWorker(HttpSettings settings) : settings_(std::move(settings)) {
    ensure_curl_global_init();
    thread_ = std::thread([this] { run(); });
}

CurlWorker::~CurlWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    aborting_.store(true);
    wake_.notify_all();
    thread_.join();
}

void CurlWorker::submit(CurlJob job) {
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

void CurlWorker::run() {
    CURL* handle = curl_easy_init();
    for (;;) {
        CurlJob job;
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

HttpResult CurlWorker::perform(void* handle, const HttpRequest& request, const std::atomic<bool>& cancelled) {
    if (request.redirects == Redirects::follow) return exchange_once(handle, request, request.url, cancelled, nullptr);
    // A body with a credential in it goes to the origin it was meant for and nowhere else:
    // redirects are followed here, one hop at a time, and only within that origin. libcurl
    // itself strips an Authorization header on a redirect to another host, but not the body.
    const auto origin = origin_of(request.url);
    std::string url = request.url;
    long connections = 0;
    for (long hops = 0;; ++hops) {
        std::string redirect;
        auto result = exchange_once(handle, request, url, cancelled, &redirect);
        if (!result) return result;
        connections += result->new_connections;
        result->new_connections = connections;
        if (redirect.empty()) return result;
        if (hops == max_redirects) {
            return Error(fmt::format("error sending request for url ({}): Maximum ({}) redirects followed", request.url,
                                     max_redirects));
        }
        const auto target = origin_of(redirect);
        if (!origin || !target || *target != *origin) {
            return Error(fmt::format("error sending request for url ({}): refused to follow a redirect to another "
                                     "origin ({})",
                                     request.url, target.value_or("not a URL")));
        }
        url = std::move(redirect);
    }
}

HttpResult CurlWorker::exchange_once(void* handle, const HttpRequest& request, const std::string& url,
                                     const std::atomic<bool>& cancelled, std::string* redirect_to) {
    CURL* h = handle;
    curl_easy_reset(h);  // options only: the connection cache and TLS sessions survive
    Transfer transfer;
    transfer.cancelled = &cancelled;
    transfer.stopping = &aborting_;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    const bool plain_http = url.starts_with("http://");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, but never from HTTPS down to plain HTTP.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, redirect_to == nullptr ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
    // A redirected POST or PUT is repeated with its method and body. By default libcurl turns it
    // into a bodiless request after 301, 302 and 303, which for PUT keeps the verb and drops
    // the body: the cloud would get an empty device list.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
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
    if (request.connect_only) curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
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
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &response.new_connections);
    const char* final_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
    response.final_url = final_url != nullptr ? final_url : url;
    const char* location = nullptr;
    if (redirect_to != nullptr && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr)
        *redirect_to = location;
    // The handle must not keep pointers to this frame (error buffer, header list, body) while
    // it closes cached connections later.
    curl_easy_reset(h);
    curl_slist_free_all(headers);
    if (code == CURLE_OK) {
        response.body = std::move(transfer.body);
        return response;
    }
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (code == CURLE_ABORTED_BY_CALLBACK) reason = aborting_.load() ? "http client is shutting down" : "request cancelled";
    if (transfer.body_too_large) reason = fmt::format("response body exceeds {} bytes", max_response_body);
    // Headers of a final response arrived: the trouble lies in reading its body.
    const bool redirect = transfer.last_status >= 300 && transfer.last_status < 400;
    if (transfer.headers_complete && !redirect && response.status == transfer.last_status) {
        response.body_error = fmt::format("error reading response body: {}", reason);
        return response;
    }
    return Error(fmt::format("error sending request for url ({}): {}", url, reason));
}

std::string ca_bundle_in_use(const HttpSettings& settings) {
    if (settings.ca_file) return *settings.ca_file + " (" + settings.ca_file_origin + ")";
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* bundle = info != nullptr ? info->cainfo : nullptr;
    return bundle != nullptr ? std::string(bundle) + " (the system's trusted roots)"
                             : std::string("the TLS library's default trusted roots");
}

}  // namespace ampvigil::client
