// Making sure the agent has an identity: loaded from disk, or obtained with the enrollment code.
#include "logging/logging.hpp"
#include "shipper/shipper.hpp"

namespace ampvigil::shipper {
namespace {
constexpr const char* kTarget = "ampvigil::shipper";
}

asio::awaitable<Result<std::unique_ptr<Shipper>>> Shipper::ensure_enrolled(Config config,
                                                                         std::unique_ptr<source::Source> source,
                                                                         std::unique_ptr<buffer::Buffer> buffer) {
    auto client = std::make_unique<client::CloudClient>(config.cloud_url);
    std::optional<identity::Identity> id = identity::Identity::load(config.identity_path);
    if (id) {
        AV_INFO(kTarget, "loaded existing identity from disk", logging::field("agent_id", id->agent_id));
    } else {
        if (!config.enrollment_code) co_return Error("UPS_ENROLL_CODE required when no identity file exists");
        AV_INFO(kTarget, "no identity on disk \u2014 enrolling with cloud");
        model::EnrollRequest request;
        request.enrollment_code = *config.enrollment_code;
        request.agent = {config.hostname, config.platform, config.arch, config.version};
        auto reply = co_await client->enroll(request);
        if (!reply) co_return std::move(reply).error().context("enroll");
        id = identity::Identity{reply->agent_id, reply->client_id, reply->client_secret};
        if (auto s = identity::Identity::save(*id, config.identity_path); !s)
            co_return std::move(s).error().context("save identity");
        AV_INFO(kTarget, "enrolled and saved identity", logging::field("agent_id", id->agent_id));
    }
    client->set_credentials({id->client_id, id->client_secret});

    std::unique_ptr<command::CommandProcessor> processor;
    if (auto executor = source->command_executor())
        processor = std::make_unique<command::CommandProcessor>(id->agent_id, config.command_signing_public_key,
                                                                std::move(executor));
    co_return std::make_unique<Shipper>(std::move(config), std::move(*id), std::move(client), std::move(source),
                                        std::move(buffer), std::move(processor));
}

}  // namespace ampvigil::shipper
