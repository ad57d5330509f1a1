// The agent's identity: its id and the client credentials for the token endpoint.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace ampvigil::identity {

// The largest identity file read or written: three short texts.
constexpr std::size_t kMaxIdentityFileBytes = 8 * 1024;

struct Identity;

// An identity file on its way to disk: its temporary file already exists beside the target,
// so the directory has shown that it takes the file. Dropped without a commit, nothing is left.
class PendingIdentity {
public:
    // Writes the identity and moves it into place (mode 0600). At most once.
    Status commit(const Identity& identity);

private:
    friend struct Identity;
    PendingIdentity(std::filesystem::path path, util::AtomicFile file);

    std::filesystem::path path_;
    util::AtomicFile file_;
};

struct Identity {
    std::string agent_id;
    std::string client_id;
    std::string client_secret;

    bool operator==(const Identity&) const = default;

    // Absent when the file is missing, unreadable or malformed; never logs.
    static std::optional<Identity> load(const std::filesystem::path& path);
    // The identity in the file; absent when there is no file. A file that exists but cannot be
    // used is an error saying so, and why. Never logs.
    static Result<std::optional<Identity>> read(const std::filesystem::path& path);
    // Refuses a path that names anything but a regular file of at most kMaxIdentityFileBytes
    // (a missing file passes), without opening it: the check made before the agent starts work.
    static Status check_path(const std::filesystem::path& path);
    // Creates the directory when missing (mode 0700 when new) and the temporary file in it.
    static Result<PendingIdentity> prepare_save(const std::filesystem::path& path);
    // prepare_save and commit in one: owner-only file (0600).
    static Status save(const Identity& identity, const std::filesystem::path& path);
};

// The exact bytes of the identity file.
std::string serialize(const Identity& identity);

// Warns when the file at `path` is open to its group or to others (any of the bits 077).
void warn_if_exposed(const std::filesystem::path& path);

}  // namespace ampvigil::identity
