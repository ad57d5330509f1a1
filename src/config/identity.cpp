// Reading and atomically writing the identity file.
#include "config/identity.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace ampvigil::identity {

Status decode(const json::Node& n, Identity& out) {
    json::ObjectReader r(n, "Identity");
    r.field("agent_id", out.agent_id).field("client_id", out.client_id).field("client_secret", out.client_secret);
    return r.finish();
}

std::string serialize(const Identity& id) {
    std::string out = "{\n  \"agent_id\": ";
    json::append_string(out, id.agent_id);
    out += ",\n  \"client_id\": ";
    json::append_string(out, id.client_id);
    out += ",\n  \"client_secret\": ";
    json::append_string(out, id.client_secret);
    out += "\n}";
    return out;
}

std::optional<Identity> Identity::load(const std::filesystem::path& path) {
    auto text = util::read_file(path);
    if (!text) return std::nullopt;
    auto id = json::decode_text<Identity>(*text);
    if (!id) return std::nullopt;
    return std::move(*id);
}

Status Identity::save(const Identity& identity, const std::filesystem::path& path) {
    const std::string text = serialize(identity);
    auto dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        bool existed = std::filesystem::exists(dir, ec);
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error(ec.message()).context(fmt::format("creating identity directory {}", dir.string()));
        if (!existed) ::chmod(dir.c_str(), 0700);  // best effort
    }
    // The temporary file is created owner-only before any byte of the secret is written.
    if (auto s = util::write_file_atomic(path, text, 0600, false); !s)
        return std::move(s).error().context(fmt::format("writing identity file {}", path.string()));
    if (::chmod(path.c_str(), 0600) != 0) {
        AV_WARN("ampvigil::identity", "could not restrict identity file permissions; the secret may be readable by others",
                logging::field("path", path.string()), logging::field("error", util::os_error(errno)));
    }
    return {};
}

}  // namespace ampvigil::identity
