// The lossy background writer of the daily log file "ampvigil.log.YYYY-MM-DD" (UTC date).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "util/error.hpp"

namespace ampvigil::logging {

class FileWriter {
public:
    static constexpr std::size_t kQueueLimit = 128000;

    explicit FileWriter(std::filesystem::path dir);
    ~FileWriter();  // writes what is queued, then stops the thread

    // Opens today's file (the error names it and says why it cannot be opened).
    Status open_now(const std::string& date);
    void start();
    // Never blocks on the disk: a full queue drops the line.
    void push(std::string date, std::string line);
    std::uint64_t dropped() const;

private:
    void run();
    void write_line(const std::string& date, const std::string& line);

    std::filesystem::path dir_;
    int fd_ = -1;
    std::string current_date_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace ampvigil::logging
