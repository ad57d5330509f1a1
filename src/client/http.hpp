// The HTTPS client the cloud client talks through. The real one runs libcurl on its own worker
// thread; the coroutine waiting for a reply never blocks a runtime thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/error.hpp"

namespace ampvigil::client {

enum class Method { get, post, put };
std::string_view to_string(Method method);

// Which redirects a request follows (at most 10, never from HTTPS down to plain HTTP).
enum class Redirects {
    follow,       // any origin; an Authorization header is dropped when the host changes
    same_origin,  // same scheme, host and port only: for requests whose body carries a credential
};

struct HttpRequest {
    Method method = Method::get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent with POST and PUT
    Redirects redirects = Redirects::follow;
    // Name resolution, connection and TLS handshake (certificate checked) only: no request is
    // sent, and a success carries status 0.
    bool connect_only = false;
};

struct HttpResponse {
    long status = 0;        // of the final response, after redirects
    std::string final_url;  // where that response came from
    std::string body;
    // Set when the status line and headers arrived but the body could not be read whole.
    std::optional<std::string> body_error;
    long new_connections = 0;  // connections opened for this request; 0 when one was reused
};

// Trust and time limits. Server certificates are always verified (peer and host name).
struct HttpSettings {
    std::chrono::milliseconds connect_timeout{10'000};  // TCP connect and TLS handshake
    std::chrono::milliseconds request_timeout{60'000};  // the whole request, body included
    std::optional<std::string> ca_file;                 // CA bundle to trust instead of the system's
    std::string ca_file_origin;                         // where ca_file was given: "SSL_CERT_FILE", "ca_file"

    // The defaults, with ca_file from SSL_CERT_FILE when that is set and not empty, else the
    // configured one: the environment overrides the configuration file, as for every key.
    static HttpSettings from_environment(const std::optional<std::string>& configured_ca_file = std::nullopt);
};

// The CA bundle that server certificates are checked against, and where that choice comes
// from: "/path/ca.pem (SSL_CERT_FILE)", "/path/ca.pem (ca_file)" or the system's bundle.
std::string ca_bundle_in_use(const HttpSettings& settings);

class HttpTransport {
public:
    virtual ~HttpTransport() = default;

    // Sends one request and reads the whole reply. Fails only on transport trouble (name
    // resolution, connect, TLS, reset, time limits); every HTTP status is a response.
    virtual asio::awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;
};

// libcurl with one reused handle on one worker thread, so connections are kept alive across
// requests. Proxies come from the standard environment variables (https_proxy, no_proxy, ...).
std::unique_ptr<HttpTransport> make_curl_transport(HttpSettings settings = HttpSettings::from_environment());

}  // namespace ampvigil::client
