// Reading and atomically writing the identity file.
#include "config/identity.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "util/json.hpp"

namespace ampvigil::identity {
namespace {
constexpr const char* kTarget = "ampvigil::identity";

// Temporary files of earlier saves that never reached their rename: a crash while the
// enrollment request was out leaves an empty one, a crash just before the rename a complete
// one. Neither is taken up as the identity (the gap before the rename is a moment, and a
// hidden file should not become the credentials); both go when a new identity is saved.
void remove_leftover_temporaries(const std::filesystem::path& path) {
    const std::string prefix = "." + path.filename().string() + ".tmp-";
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
            it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}
}  // namespace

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
    auto id = read(path);
    if (!id) return std::nullopt;
    return std::move(*id);
}

Result<std::optional<Identity>> Identity::read(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<Identity>();
        return Error(util::os_error(errno)).context(fmt::format("identity file {} cannot be looked at", path.string()));
    }
    auto text = util::read_regular_file(path, kMaxIdentityFileBytes);
    if (!text)
        return std::move(text).error().context(fmt::format("identity file {} exists but cannot be read", path.string()));
    auto id = json::decode_text<Identity>(*text);
    if (!id)
        return std::move(id).error().context(fmt::format("identity file {} exists but holds no valid identity",
                                                         path.string()));
    return std::optional<Identity>(std::move(*id));
}

Status Identity::check_path(const std::filesystem::path& path) {
    return util::check_regular_file(path, kMaxIdentityFileBytes)
        .context(fmt::format("reading identity file {}", path.string()));
}

PendingIdentity::PendingIdentity(std::filesystem::path path, util::AtomicFile file)
    : path_(std::move(path)), file_(std::move(file)) {}

Result<PendingIdentity> Identity::prepare_save(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        bool existed = std::filesystem::exists(dir, ec);
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error(ec.message()).context(fmt::format("creating identity directory {}", dir.string()));
        if (!existed) ::chmod(dir.c_str(), 0700);  // best effort
    }
    remove_leftover_temporaries(path);
    // The temporary file is created owner-only before any byte of the secret is written.
    auto file = util::AtomicFile::create(path, 0600, false);
    if (!file) return std::move(file).error().context(fmt::format("writing identity file {}", path.string()));
    return PendingIdentity(path, std::move(*file));
}

Status PendingIdentity::commit(const Identity& identity) {
    const std::string text = serialize(identity);
    // A file the next start would refuse to read is not written at all.
    if (text.size() > kMaxIdentityFileBytes)
        return Error(fmt::format("the identity takes {} bytes, more than the {} an identity file may have", text.size(),
                                 kMaxIdentityFileBytes))
            .context(fmt::format("writing identity file {}", path_.string()));
    if (auto s = file_.commit(text); !s)
        return std::move(s).error().context(fmt::format("writing identity file {}", path_.string()));
    if (::chmod(path_.c_str(), 0600) != 0) {
        AV_WARN(kTarget, "could not restrict identity file permissions; the secret may be readable by others",
                logging::field("path", path_.string()), logging::field("error", util::os_error(errno)));
    }
    return {};
}

Status Identity::save(const Identity& identity, const std::filesystem::path& path) {
    auto pending = prepare_save(path);
    if (!pending) return std::move(pending).error();
    return pending->commit(identity);
}

void warn_if_exposed(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    AV_WARN(kTarget, "identity file is open to its group or to others; restrict it to its owner (chmod 600)",
            logging::field("path", path.string()), logging::field("mode", fmt::format("{:04o}", st.st_mode & 07777)));
}

}  // namespace ampvigil::identity
