// The background writer: a bounded queue of lines and the UTC daily file.
#include "logging/file_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/fs.hpp"

namespace ampvigil::logging {

FileWriter::FileWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}

FileWriter::~FileWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::open_now(const std::string& date) {
    // A day's file that root starts (a command run with sudo) stays writable by the service that
    // appends to it later, and a link the service's user left in its directory is not followed.
    auto fd = util::open_for_writing(dir_ / ("ampvigil.log." + date), O_WRONLY | O_APPEND, 0666);
    if (!fd) return std::move(fd).error();
    if (fd_ >= 0) ::close(fd_);
    fd_ = *fd;
    current_date_ = date;
    return {};
}

void FileWriter::start() { thread_ = std::thread([this] { run(); }); }

void FileWriter::push(std::string date, std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kQueueLimit) {
            ++dropped_;
            return;
        }
        queue_.emplace_back(std::move(date), std::move(line));
    }
    wake_.notify_one();
}

std::uint64_t FileWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void FileWriter::run() {
    std::deque<std::pair<std::string, std::string>> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() && stopping_) return;
            batch.swap(queue_);
        }
        for (const auto& [date, line] : batch) write_line(date, line);
        batch.clear();
    }
}

void FileWriter::write_line(const std::string& date, const std::string& line) {
    // Switch files at the first line of a new UTC day.
    if (date != current_date_ && !open_now(date) && fd_ < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full or failing disk loses the line, never the agent
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace ampvigil::logging
