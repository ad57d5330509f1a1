// Atomic file replacement, whole-file reads and OS error texts.
#include "util/fs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ampvigil::util {

mode_t current_umask();

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace {

// Why a file is not read, or nothing when it may be.
std::optional<Error> refusal(const struct stat& st, std::size_t max_bytes) {
    if (S_ISDIR(st.st_mode)) return Error(os_error(EISDIR));
    const char* kind = nullptr;
    if (S_ISFIFO(st.st_mode)) kind = "a FIFO";
    else if (S_ISCHR(st.st_mode)) kind = "a character device";
    else if (S_ISBLK(st.st_mode)) kind = "a block device";
    else if (S_ISSOCK(st.st_mode)) kind = "a socket";
    else if (!S_ISREG(st.st_mode)) kind = "of an unknown type";
    if (kind != nullptr) return Error(fmt::format("not a regular file but {}", kind));
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        return Error(fmt::format("{} bytes, more than the {} bytes such a file may have", st.st_size, max_bytes));
    return std::nullopt;
}

}  // namespace

Status check_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (auto refused = refusal(st, max_bytes)) return std::move(*refused);
    return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // A look before the open: opening a FIFO would wait for a writer, and opening a device can
    // have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error(os_error(errno));
    if (auto refused = refusal(st, max_bytes)) return std::move(*refused);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Error(os_error(errno));
    // The path may name another file by now: what counts is the file that was opened.
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Error(os_error(err));
    }
    if (auto refused = refusal(st, max_bytes)) {
        ::close(fd);
        return std::move(*refused);
    }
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
        // A file that grows while it is read is held to the same limit.
        if (out.size() > max_bytes) {
            ::close(fd);
            return Error(fmt::format("more than the {} bytes such a file may have", max_bytes));
        }
    }
    ::close(fd);
    return out;
}

namespace {

std::filesystem::path directory_of(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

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

AtomicFile::AtomicFile(std::filesystem::path path, std::string temp_path, int fd)
    : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), temp_path_(std::move(other.temp_path_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temp_path_ = std::move(other.temp_path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temp_path_.c_str());
    fd_ = -1;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& link_or_file, mode_t create_mode,
                                      bool keep_existing_mode, mode_t withheld) {
    // A symbolic link (configuration management likes them) keeps pointing at the file it
    // names: the file is replaced, not the link; the rename below replaces whatever is at that
    // name by then, a link included, and never writes through one.
    auto resolved = resolve_trusted_links(link_or_file);
    if (!resolved) return std::move(resolved).error();
    std::filesystem::path path = std::move(*resolved);
    std::filesystem::path dir = directory_of(path);
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkstemp creates the file exclusively with mode 0600, so no byte is ever readable by others
    // and no link planted at the name is followed.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(os_error(errno));
    AtomicFile file(std::move(path), std::string(name.data()), fd);

    mode_t mode = create_mode & ~current_umask();
    struct stat st {};
    if (keep_existing_mode && ::lstat(file.path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        // Owner and group too, so a group that may read the file still can; only a privileged
        // process can give a file away, so a refusal leaves it ours.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return Error(os_error(errno));
    } else if (auto s = give_to_directory_owner(fd, dir); !s) {
        return std::move(s).error();
    }
    if (::fchmod(fd, mode & ~withheld) != 0) return Error(os_error(errno));
    return file;
}

Status AtomicFile::commit(std::string_view content) {
    if (fd_ < 0) return Error("the file was already committed");
    if (auto s = write_all(fd_, content); !s) return s;
    if (::fsync(fd_) != 0) return Error(os_error(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp_path_.c_str());
        return Error(os_error(err));
    }
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(temp_path_.c_str());
        return Error(os_error(err));
    }
    // Flush the directory entry so the rename itself survives a power loss.
    const std::filesystem::path dir = directory_of(path_);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t create_mode,
                         bool keep_existing_mode, mode_t withheld) {
    auto file = AtomicFile::create(path, create_mode, keep_existing_mode, withheld);
    if (!file) return std::move(file).error();
    return file->commit(content);
}

std::optional<DirectoryOwner> foreign_directory_owner(const std::filesystem::path& dir) {
    if (::geteuid() != 0) return std::nullopt;
    struct stat st {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
    return DirectoryOwner{st.st_uid, st.st_gid};
}

Status give_to_directory_owner(int fd, const std::filesystem::path& dir) {
    auto owner = foreign_directory_owner(dir);
    if (!owner) return {};
    if (::fchown(fd, owner->uid, owner->gid) != 0) return Error(os_error(errno));
    return {};
}

std::optional<std::string> untrusted_directory(const std::filesystem::path& dir) {
    if (::geteuid() != 0) return std::nullopt;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != 0) return fmt::format("in a directory that belongs to uid {}", st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("in a directory others may write to");
    return std::nullopt;
}

namespace {

// The most links followed from one name, as the kernel allows.
constexpr int kMaxLinkHops = 40;

}  // namespace

Result<std::filesystem::path> resolve_trusted_links(const std::filesystem::path& named) {
    std::filesystem::path path = named;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        const auto dir = directory_of(path);
        if (auto why = untrusted_directory(dir))
            return Error(fmt::format("{} is a symbolic link {}; it is not followed (replace it with the file)",
                                     path.string(), *why));
        std::error_code ec;
        auto target = std::filesystem::read_symlink(path, ec);
        if (ec) return Error(fmt::format("{}: {}", path.string(), os_error(ec.value())));
        path = target.is_absolute() ? target : dir / target;
    }
    return Error(fmt::format("{}: {}", named.string(), os_error(ELOOP)));
}

Result<int> open_for_writing(const std::filesystem::path& path, int flags, mode_t create_mode) {
    const auto dir = directory_of(path);
    const auto owner = foreign_directory_owner(dir);
    const auto why = untrusted_directory(dir);
    auto failed = [&](int err) { return Error(fmt::format("{}: {}", path.string(), os_error(err))); };
    if (!why) {
        int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, create_mode);
        if (fd < 0) return failed(errno);
        return fd;
    }
    // A name that disappears between the two opens is tried again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (fd >= 0) {
            if (auto s = give_to_directory_owner(fd, dir); !s) {
                ::close(fd);
                return std::move(s).error().context(fmt::format("giving {} to the owner of its directory", path.string()));
            }
            return fd;
        }
        if (errno != EEXIST) return failed(errno);
        // Non-blocking, so that a FIFO planted there fails instead of waiting for a reader.
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0 && errno == ELOOP)
            return Error(fmt::format("{} is a symbolic link {}; it is not followed (remove it)", path.string(), *why));
        if (fd < 0) return failed(errno);
        struct stat st {};
        std::optional<std::string> refused;
        if (::fstat(fd, &st) != 0) refused = os_error(errno);
        else if (!S_ISREG(st.st_mode)) refused = "not a regular file";
        else if (st.st_nlink != 1) refused = fmt::format("a file with {} names (hard links); it is not written to", st.st_nlink);
        // A file an earlier run as root left behind goes to the directory's owner as a new one would.
        else if (owner && st.st_uid == 0 && ::fchown(fd, owner->uid, owner->gid) != 0) refused = os_error(errno);
        else if (const int now = ::fcntl(fd, F_GETFL); now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0)
            refused = os_error(errno);
        if (refused) {
            ::close(fd);
            return Error(fmt::format("{}: {}", path.string(), *refused));
        }
        return fd;
    }
    return failed(ENOENT);
}

mode_t current_umask() {
    // Linux reports the umask in /proc; setting and restoring it would race with other threads
    // creating files, so that is only the fallback.
    if (auto status = read_regular_file("/proc/self/status", 64 * 1024)) {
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
