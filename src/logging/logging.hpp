// Structured log events: level, target ("ampvigil::shipper"), message and name=value fields.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ampvigil::logging {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct Field {
    std::string name;
    std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
    return Field{std::string(name), fmt::format("{}", value)};
}

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of a field, or absent.
    std::optional<std::string> get(std::string_view name) const;
};

// Text from outside (a device's strings, a cloud's verdict reason, a library message) as a log
// line writes it: control bytes as escapes (\n, \r, \t, \xNN), so that it can neither start a
// line of its own nor steer the terminal.
std::string escape_control(std::string_view text);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// Flushes queued file lines and stops the writer thread when dropped.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Installs the process-wide subscriber: the filter from AMPVIGIL_LOG or `level`, the daily file
// in `dir` and, when standard error is a terminal, standard error. Absent: standard error only.
std::unique_ptr<Guard> init(std::string_view level, const std::filesystem::path& dir);

// Installs a subscriber that writes to standard error only, never a file: for one-shot
// commands that must leave nothing behind. The filter is chosen as by init.
void init_stderr(std::string_view level);

// Test hook: while alive, every event (whatever the filter) is also recorded here.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records whose message equals `message`.
    std::vector<Record> find(std::string_view message) const;
    void clear();
};

}  // namespace ampvigil::logging

#define AV_LOG(level, target, message, ...)                                                        \
    do {                                                                                           \
        if (::ampvigil::logging::enabled(level, target))                                           \
            ::ampvigil::logging::emit(level, target, message, {__VA_ARGS__});                      \
    } while (0)
#define AV_TRACE(target, message, ...) AV_LOG(::ampvigil::logging::Level::trace, target, message, __VA_ARGS__)
#define AV_DEBUG(target, message, ...) AV_LOG(::ampvigil::logging::Level::debug, target, message, __VA_ARGS__)
#define AV_INFO(target, message, ...) AV_LOG(::ampvigil::logging::Level::info, target, message, __VA_ARGS__)
#define AV_WARN(target, message, ...) AV_LOG(::ampvigil::logging::Level::warn, target, message, __VA_ARGS__)
#define AV_ERROR(target, message, ...) AV_LOG(::ampvigil::logging::Level::error, target, message, __VA_ARGS__)
