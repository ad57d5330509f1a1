// The cloud API calls: bodies, contexts, the bearer token and its reuse.
#include "client/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/url.hpp"

namespace ampvigil::client {

namespace {
constexpr auto token_margin = std::chrono::seconds(30);
// Ten years: any longer lifetime means the same to an agent that runs for days at a time.
constexpr std::uint64_t longest_token_lifetime = 10ull * 365 * 24 * 3600;
constexpr const char* json_type = "application/json";
}  // namespace

CloudClient::CloudClient(std::string base_url, std::unique_ptr<HttpTransport> http, Clock clock)
    : base_url_(std::move(base_url)), http_(std::move(http)), clock_(std::move(clock)) {}

CloudClient::CloudClient(std::string base_url) : CloudClient(std::move(base_url), make_curl_transport()) {}

void CloudClient::set_credentials(Credentials credentials) { credentials_ = std::move(credentials); }

// The request bodies are encoded here, before the coroutine starts, so callers may pass
// temporaries.
asio::awaitable<Result<model::EnrollResponse>> CloudClient::enroll(const model::EnrollRequest& request) {
    return call<model::EnrollResponse>(
        {Method::post, "/v1/enroll", "POST /v1/enroll", json_type, model::encode(request), false, Redirects::same_origin},
        "EnrollResponse");
}

asio::awaitable<Result<model::ConfigResponse>> CloudClient::get_config() {
    return call<model::ConfigResponse>({Method::get, "/v1/config", "GET /v1/config", "", "", true}, "ConfigResponse");
}

asio::awaitable<Result<model::HeartbeatResponse>> CloudClient::heartbeat(const model::HeartbeatRequest& request) {
    return call<model::HeartbeatResponse>(
        {Method::post, "/v1/heartbeat", "POST /v1/heartbeat", json_type, model::encode(request), true},
        "HeartbeatResponse");
}

asio::awaitable<Result<model::IngestResponse>> CloudClient::ingest(const model::IngestBatch& batch) {
    return call<model::IngestResponse>(
        {Method::post, "/v1/ingest", "POST /v1/ingest", json_type, model::encode(batch), true}, "IngestResponse");
}

asio::awaitable<Result<model::IngestResponse>> CloudClient::ingest_encoded(const model::EncodedIngestBatch& batch) {
    return call<model::IngestResponse>(
        {Method::post, "/v1/ingest", "POST /v1/ingest", json_type, model::encode(batch), true}, "IngestResponse");
}

asio::awaitable<Result<model::DevicesSyncResponse>> CloudClient::put_devices(const model::DevicesSyncRequest& request) {
    return call<model::DevicesSyncResponse>(
        {Method::put, "/v1/devices", "PUT /v1/devices", json_type, model::encode(request), true},
        "DevicesSyncResponse");
}

asio::awaitable<Result<model::CommandsResponse>> CloudClient::get_commands(std::uint32_t wait_s) {
    return call<model::CommandsResponse>(
        {Method::get, fmt::format("/v1/commands?wait={}", wait_s), "GET /v1/commands", "", "", true},
        "CommandsResponse");
}

asio::awaitable<Status> CloudClient::ack_command(const std::string& command_id, const model::AckRequest& ack) {
    // The identifier comes from the cloud: encoded as one path segment it cannot redirect the
    // acknowledgement to another endpoint.
    Call request{Method::post, "/v1/commands/" + percent_encode_segment(command_id) + "/ack",
                 "POST /v1/commands/{id}/ack", json_type, model::encode(ack), true};
    return [](CloudClient* self, Call c) -> asio::awaitable<Status> {
        auto response = co_await self->exchange(c);
        if (!response) co_return std::move(response).error();
        co_return Status{};
    }(this, std::move(request));
}

asio::awaitable<Result<std::string>> CloudClient::bearer_token() {
    if (token_ && clock_() < token_deadline_) co_return *token_;
    auto minted = co_await mint_token();
    if (!minted) co_return std::move(minted).error();
    const auto now = clock_();
    // "expires_in" comes from the cloud: bounded before it meets the clock's signed arithmetic.
    const auto lifetime = std::chrono::seconds(std::min<std::uint64_t>(minted->expires_in, longest_token_lifetime));
    token_deadline_ = lifetime > token_margin ? now + (lifetime - token_margin) : now;
    token_ = std::move(minted->access_token);
    co_return *token_;
}

asio::awaitable<Result<model::TokenResponse>> CloudClient::mint_token() {
    if (!credentials_) co_return Error("no client credentials to request a token with");
    std::string form = form_urlencode({{"grant_type", "client_credentials"},
                                       {"client_id", credentials_->client_id},
                                       {"client_secret", credentials_->client_secret}});
    // The operation is created in a statement of its own: g++ 12 mishandles by-value arguments
    // that are temporaries of the co_await expression itself (they get destroyed twice).
    auto op = call<model::TokenResponse>(
        {Method::post, "/oauth/token", "POST /oauth/token", "application/x-www-form-urlencoded", std::move(form), false,
         Redirects::same_origin},
        "TokenResponse");
    auto minted = co_await std::move(op);
    co_return minted;
}

template <class T>
asio::awaitable<Result<T>> CloudClient::call(Call c, const char* record) {
    auto response = co_await exchange(c);
    if (!response) co_return std::move(response).error();
    const std::string context = std::string("decode ") + record;
    if (response->body_error) co_return Error(*response->body_error).context(context);
    auto decoded = model::decode_body<T>(response->body);
    if (!decoded) co_return std::move(decoded).error().context(context);
    co_return std::move(decoded).value();
}

// Token, request, status check: the steps every operation shares. Neither the secret nor a
// token is ever written into an error.
asio::awaitable<Result<HttpResponse>> CloudClient::exchange(const Call& c) {
    HttpRequest request{c.method, base_url_ + c.path, {}, c.body, c.redirects};
    if (c.bearer) {
        auto token = co_await bearer_token();
        if (!token) co_return std::move(token).error();
        request.headers.push_back("Authorization: Bearer " + *token);
    }
    if (!c.content_type.empty()) request.headers.push_back("Content-Type: " + c.content_type);

    auto op = http_->send(std::move(request));
    auto response = co_await std::move(op);
    if (!response) co_return std::move(response).error().context(c.label + " send");
    if (response->status >= 400 && response->status <= 599) {
        co_return Error(fmt::format("http status {} for url ({})", response->status, response->final_url))
            .context(c.label + " status");
    }
    co_return std::move(response).value();
}

}  // namespace ampvigil::client
