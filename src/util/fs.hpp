// Whole-file replacement that survives crashes (a temporary file in the same directory, flushed,
// renamed over the target, then the directory flushed), whole-file reads, and the rules for
// files root writes into directories other users own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.hpp"

namespace ampvigil::util {

// Reads a whole regular file of at most `max_bytes` (a symbolic link to one is followed). A
// directory, device, FIFO or socket, or a larger file, is refused before anything is read; a
// FIFO is never waited on. The error says why (an operating-system message, or the kind of
// file or its size), without the path.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Success when `path` does not exist or names a regular file of at most `max_bytes`; otherwise
// the reason read_regular_file would refuse it. Nothing is opened.
Status check_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Links and files that root finds in a directory another user owns (the service's own
// directories: an enrollment run with sudo, an agent started by hand) are that user's to plant.
// Root never follows a symbolic link at a file's own name there, never writes into a file with
// other names (hard links), and gives what it creates there to the directory's owner so that the
// service can still read and replace it. A link in a directory of root's that is not writable by
// others (one an administrator made on purpose) is followed. Links in the directories leading to
// a file are the administrator's and are followed. Nothing of this applies to any other user.

// The file `named` stands for: itself, or where the links at its name lead, each hop followed
// only when it sits in a directory that may be trusted; an error names the link that is not.
Result<std::filesystem::path> resolve_trusted_links(const std::filesystem::path& named);

// Opens `path` for writing with `flags` (O_WRONLY or O_RDWR, O_APPEND...), creating it with
// `create_mode` (before the umask) when it does not exist. In a directory another user owns, as
// root: a new file is created exclusively and given to that user; an existing one is opened
// without following a link and must be a regular file with one name (a file root left there is
// handed over too). Elsewhere it is an ordinary open. The descriptor is close-on-exec; the error
// names the path.
Result<int> open_for_writing(const std::filesystem::path& path, int flags, mode_t create_mode);

// Replaces `path` with `content` atomically. The temporary file is created with `create_mode`
// (before the umask) so nothing is ever readable beyond it; when `keep_existing_mode` is set
// and the file exists, its permission bits (and, where allowed, owner and group) are carried
// over to the new file. The bits of `withheld` are cleared from the mode either way (a file
// that holds secrets keeps none for others). A symbolic link at `path` is followed as
// resolve_trusted_links says: the file it names is replaced, never the link; a link that may not
// be followed is refused.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t create_mode,
                         bool keep_existing_mode, mode_t withheld = 0);

// write_file_atomic in two steps. `create` makes the temporary file beside the target, so that
// a directory that cannot take the new file says so before the content exists; `commit` writes
// the content and moves the file into place. A file dropped without a commit is removed.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::filesystem::path& path, mode_t create_mode, bool keep_existing_mode,
                                     mode_t withheld = 0);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // At most once.
    Status commit(std::string_view content);

private:
    AtomicFile(std::filesystem::path path, std::string temp_path, int fd);
    void discard();

    std::filesystem::path path_;  // the file replaced (trusted links resolved)
    std::string temp_path_;
    int fd_ = -1;
};

// The owner of `dir` when this process runs as root and `dir` belongs to another user: who the
// files root creates there are given to.
struct DirectoryOwner {
    uid_t uid;
    gid_t gid;
};
std::optional<DirectoryOwner> foreign_directory_owner(const std::filesystem::path& dir);

// Why root may not follow a link or write through a name in `dir` (another user owns it, or may
// write into it); nothing when it may, and always nothing for any other user.
std::optional<std::string> untrusted_directory(const std::filesystem::path& dir);

// Gives the open file `fd`, which this process created or opened in `dir`, to the owner of
// `dir` when foreign_directory_owner names one; anywhere else nothing changes.
Status give_to_directory_owner(int fd, const std::filesystem::path& dir);

// The process umask (read by setting and restoring it).
mode_t current_umask();

// "No such file or directory" style text for an errno value.
std::string os_error(int err);

}  // namespace ampvigil::util
