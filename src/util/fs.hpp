// Whole-file replacement that survives crashes: a temporary file in the same directory,
// flushed, renamed over the target, then the directory flushed.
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

// Replaces `path` with `content` atomically. The temporary file is created with `create_mode`
// (before the umask) so nothing is ever readable beyond it; when `keep_existing_mode` is set
// and the file exists, its permission bits (and, where allowed, owner and group) are carried
// over to the new file. A symbolic link is followed: the file it names is replaced.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t create_mode,
                         bool keep_existing_mode);

// write_file_atomic in two steps. `create` makes the temporary file beside the target, so that
// a directory that cannot take the new file says so before the content exists; `commit` writes
// the content and moves the file into place. A file dropped without a commit is removed.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::filesystem::path& path, mode_t create_mode, bool keep_existing_mode);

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

    std::filesystem::path path_;  // the file replaced (a symbolic link resolved)
    std::string temp_path_;
    int fd_ = -1;
};

// Root writing into the service's own directories (an enrollment run with sudo, an agent
// started by hand) must leave files the service can still read and replace: when this process
// runs as root and `dir` belongs to another user, the open file `fd` is given to the
// directory's owner and group. Anywhere else, or as any other user, nothing changes.
Status give_to_directory_owner(int fd, const std::filesystem::path& dir);

// The same for a file named by its path (for files a library opens itself); a file that does
// not exist is left alone.
Status give_to_directory_owner(const std::filesystem::path& file);

// The process umask (read by setting and restoring it).
mode_t current_umask();

// "No such file or directory" style text for an errno value.
std::string os_error(int err);

}  // namespace ampvigil::util
