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

// Reads a whole file. The error carries the operating-system message.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `content` atomically. The temporary file is created with `create_mode`
// (before the umask) so nothing is ever readable beyond it; when `keep_existing_mode` is set
// and the file exists, its permission bits (and, where allowed, owner and group) are carried
// over to the new file. A symbolic link is followed: the file it names is replaced.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t create_mode,
                         bool keep_existing_mode);

// The process umask (read by setting and restoring it).
mode_t current_umask();

// "No such file or directory" style text for an errno value.
std::string os_error(int err);

}  // namespace ampvigil::util
