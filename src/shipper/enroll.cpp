// Making sure the agent has an identity: loaded from disk, or obtained with the enrollment code.
#include "logging/logging.hpp"
#include "shipper/shipper.hpp"

namespace ampvigil::shipper {
namespace {
// Yields a ready Shipper from the configuration, a device source and a buffer. It loads the
// identity kept on disk or, when there is none it can use, trades the enrollment code for one and
// saves it. Both paths then put the credentials on the same cloud client, and everything is moved
// into the new Shipper. The first step that fails ends the work with an error instead of a
// Shipper.
constexpr const char* kTarget = "ampvigil::shipper";
}

asio::awaitable<Result<std::unique_ptr<Shipper>>> Shipper::ensure_enrolled(Config config,
                                                                         std::unique_ptr<source::Source> source,
                                                                         std::unique_ptr<buffer::Buffer> buffer) {
    auto client = std::make_unique<client::CloudClient>(
        config.cloud_url, client::make_curl_transport(client::HttpSettings::from_environment(config.ca_file)));
    auto found = identity::Identity::read(config.identity_path);
    std::optional<identity::Identity> id;
    // From here an empty id has two origins that found still tells apart: the read failed, or it
    // succeeded with no identity to give.
    if (found) id = std::move(*found);
    if (id) {
        AV_INFO(kTarget, "loaded existing identity from disk", logging::field("agent_id", id->agent_id));
        identity::warn_if_exposed(config.identity_path);
    } else {
        // A file that exists but cannot be used counts as no identity; the causes say why.
        if (!config.enrollment_code) {
            const char* message = "UPS_ENROLL_CODE required when no identity file exists";
            if (!found) co_return std::move(found).error().context(message);
            co_return Error(message);
        }
        if (!found)
            AV_WARN(kTarget, "identity file is not usable; enrolling again",
                    logging::field("error", found.error().report()));
        AV_INFO(kTarget, "no identity on disk \u2014 enrolling with cloud");
        // The one-time code is spent by the request: the identity file must be known to be
        // writable before it is sent.
        auto pending = identity::Identity::prepare_save(config.identity_path);
        if (!pending) co_return std::move(pending).error().context("save identity");
        model::EnrollRequest request;
        request.enrollment_code = *config.enrollment_code;
        request.agent = {config.hostname, config.platform, config.arch, config.version};
        auto reply = co_await client->enroll(request);
        if (!reply) co_return std::move(reply).error().context("enroll");
        id = identity::Identity{reply->agent_id, reply->client_id, reply->client_secret};
        // Credentials that could not be saved are not used: the error ends the start, so no
        // Shipper runs on an identity the next start could not load.
        if (auto s = pending->commit(*id); !s) co_return std::move(s).error().context("save identity");
        AV_INFO(kTarget, "enrolled and saved identity", logging::field("agent_id", id->agent_id));
    }
    // Must come before the client is moved into the Shipper below. The enroll request above goes
    // out without these credentials.
    client->set_credentials({id->client_id, id->client_secret});

    std::unique_ptr<command::CommandProcessor> processor;
    // A source that offers no executor leaves processor null, and process_commands then fetches
    // nothing.
    if (auto executor = source->command_executor())
        processor = std::make_unique<command::CommandProcessor>(id->agent_id, config.command_signing_public_key,
                                                                std::move(executor));
    co_return std::make_unique<Shipper>(std::move(config), std::move(*id), std::move(client), std::move(source),
                                        std::move(buffer), std::move(processor));
}

}  // namespace ampvigil::shipper
