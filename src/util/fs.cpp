// Atomic file replacement, whole-file reads and OS error texts.
#include "util/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ampvigil::util {

mode_t current_umask();

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(os_error(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error(os_error(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {

Status write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(os_error(errno));
        }
        if (n == 0) return Error("write made no progress");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& link_or_file, std::string_view content, mode_t create_mode,
                         bool keep_existing_mode) {
    // A symbolic link (configuration management likes them) keeps pointing at the file it
    // names: the file is replaced, not the link.
    std::filesystem::path path = link_or_file;
    std::error_code ec;
    if (std::filesystem::is_symlink(link_or_file, ec)) {
        auto target = std::filesystem::canonical(link_or_file, ec);
        if (!ec) path = target;
    }
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkstemp creates the file with mode 0600, so no byte is ever readable by others.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(os_error(errno));
    std::string tmp_path(name.data());
    auto fail = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp_path.c_str());
        return e;
    };

    mode_t mode = create_mode & ~current_umask();
    struct stat st {};
    if (keep_existing_mode && ::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        // Owner and group too, so a group that may read the file still can; only a privileged
        // process can give a file away, so a refusal leaves it ours.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail(Error(os_error(errno)));
    }
    if (::fchmod(fd, mode) != 0) return fail(Error(os_error(errno)));
    if (auto s = write_all(fd, content); !s) return fail(std::move(s).error());
    if (::fsync(fd) != 0) return fail(Error(os_error(errno)));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp_path.c_str());
        return Error(os_error(err));
    }
    if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp_path.c_str());
        return Error(os_error(err));
    }
    // Flush the directory entry so the rename itself survives a power loss.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

mode_t current_umask() {
    // Linux reports the umask in /proc; setting and restoring it would race with other threads
    // creating files, so that is only the fallback.
    if (auto status = read_file("/proc/self/status")) {
        auto pos = status->find("\nUmask:");
        if (pos != std::string::npos) {
            unsigned value = 0;
            if (std::sscanf(status->c_str() + pos + 7, "%o", &value) == 1) return static_cast<mode_t>(value);
        }
    }
    mode_t m = ::umask(0022);
    ::umask(m);
    return m;
}

}  // namespace ampvigil::util
