// The agent's only way to the cloud API: one operation per endpoint and a cached bearer token.
// Each operation sends one request, checks the status and decodes the reply. It never retries,
// sleeps or logs; failures come back as error chains for the caller to judge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "client/http.hpp"
#include "model/model.hpp"
#include "util/error.hpp"

namespace ampvigil::client {

// The OAuth 2.0 client credentials of the agent's identity.
struct Credentials {
    std::string client_id;
    std::string client_secret;
};

// Operations run one at a time, and the client outlives every operation it started.
class CloudClient {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `base_url` is used verbatim: paths are appended to it, so it carries no trailing "/".
    CloudClient(std::string base_url, std::unique_ptr<HttpTransport> http,
                Clock clock = std::chrono::steady_clock::now);
    // With the libcurl transport and the settings of the environment.
    explicit CloudClient(std::string base_url);

    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    // Credentials for the token requests (known once the agent is enrolled).
    void set_credentials(Credentials credentials);
    const std::string& base_url() const { return base_url_; }

    asio::awaitable<Result<model::EnrollResponse>> enroll(const model::EnrollRequest& request);
    asio::awaitable<Result<model::ConfigResponse>> get_config();
    asio::awaitable<Result<model::HeartbeatResponse>> heartbeat(const model::HeartbeatRequest& request);
    asio::awaitable<Result<model::IngestResponse>> ingest(const model::IngestBatch& batch);
    // The same request, for a batch whose items are encoded already.
    asio::awaitable<Result<model::IngestResponse>> ingest_encoded(const model::EncodedIngestBatch& batch);
    asio::awaitable<Result<model::DevicesSyncResponse>> put_devices(const model::DevicesSyncRequest& request);
    asio::awaitable<Result<model::CommandsResponse>> get_commands(std::uint32_t wait_s);
    // The reply's body is not read: any status below 400 is success.
    asio::awaitable<Status> ack_command(const std::string& command_id, const model::AckRequest& ack);

    // The cached token while it is fresh, else a newly minted one. A failed mint leaves the
    // cache as it was.
    asio::awaitable<Result<std::string>> bearer_token();

private:
    struct Call {
        Method method;
        std::string path;   // appended to the base URL
        std::string label;  // "POST /v1/heartbeat": the start of the context messages
        std::string content_type;
        std::string body;
        bool bearer;
        // The token request and enrollment carry a credential in their body.
        Redirects redirects = Redirects::follow;
    };

    template <class T>
    asio::awaitable<Result<T>> call(Call call, const char* record);
    asio::awaitable<Result<HttpResponse>> exchange(const Call& call);  // `call` outlives the wait
    asio::awaitable<Result<model::TokenResponse>> mint_token();

    std::string base_url_;
    std::optional<std::string> token_;
    std::chrono::steady_clock::time_point token_deadline_{};
    std::unique_ptr<HttpTransport> http_;
    Clock clock_;
    std::optional<Credentials> credentials_;
};

}  // namespace ampvigil::client
