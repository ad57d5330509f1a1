// Start-up of logging, the line format, colours and the standard-error fallback.
#include "logging/logging.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "logging/file_writer.hpp"
#include "logging/filter.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace ampvigil::logging {
namespace {

// Filled in before it is published through g_subscriber. After that only `file` changes, under
// g_mutex; the other members are read without a lock and must stay as they are.
struct Subscriber {
    Filter filter;
    bool to_stderr = false;
    bool color = false;
    FileWriter* file = nullptr;  // owned by the guard
};

std::mutex g_mutex;                       // guards installation, the file pointer and stderr writes
// Null until init or init_stderr stores one. A stored subscriber is not deleted, so a pointer
// loaded in emit stays valid without a lock.
std::atomic<Subscriber*> g_subscriber{nullptr};
// Lets enabled and emit pass without the lock while no Capture is alive.
std::atomic<bool> g_capturing{false};
std::vector<Record>* g_capture = nullptr;  // under g_mutex

// Names are padded to five characters so that the targets line up.
const char* level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return "  ???";
}

const char* level_color(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    return "";
}

struct Stamp {
    std::string date;  // YYYY-MM-DD
    std::string text;  // YYYY-MM-DDTHH:MM:SS.ffffffZ
};

Stamp now_stamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    // The cast truncates toward zero, which rounds up for times before 1970. At -0.25 s it gives
    // 0; stepping back to -1 makes the fraction 750000 microseconds instead of a negative number.
    if (secs > now) secs -= seconds(1);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    Stamp s;
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 give 2024-01.
    s.date = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    s.text = fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", s.date, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return s;
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative, compare below 0x20 and turn
        // UTF-8 text into escapes.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\x{:02x}", b);
        }
    }
}

// Gives "time LEVEL target: message name=value ..." and a line break. With color false no colour
// sequences are added, which is the form the log file gets.
std::string format_line(const Stamp& stamp, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool color) {
    std::string line;
    line.reserve(96 + message.size());
    if (color) line += "\x1b[2m";
    line += stamp.text;
    if (color) line += "\x1b[0m";
    line += ' ';
    if (color) line += level_color(level);
    line += level_name(level);
    // The reset ends the level's colour; dim is then switched on again for the target.
    if (color) line += "\x1b[0m\x1b[2m";
    line += ' ';
    line += target;
    line += ':';
    if (color) line += "\x1b[0m";
    line += ' ';
    append_escaped(line, message);
    for (const auto& f : fields) {
        line += ' ';
        if (color) line += "\x1b[3m";
        line += f.name;
        if (color) line += "\x1b[0m";
        line += '=';
        append_escaped(line, f.value);
    }
    line += '\n';
    return line;
}

// One write may take only part of the line, so the loop goes on with what is left. An interrupted
// call is repeated; any other failure drops the rest of the line.
void write_stderr(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A variable that is set but empty does not count.
bool no_color() {
    auto v = util::env("NO_COLOR");
    return v && !v->empty();
}

}  // namespace

std::optional<std::string> Record::get(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return f.value;
    return std::nullopt;
}

bool enabled(Level level, std::string_view target) {
    // Relaxed order is enough: the flag is only a hint, and emit looks at g_capture itself under
    // the mutex.
    if (g_capturing.load(std::memory_order_relaxed)) return true;
    // Pairs with the release store in init and init_stderr, so that the filter is seen fully
    // built.
    Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
    return sub && sub->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    if (g_capturing.load(std::memory_order_relaxed)) {
        std::lock_guard lock(g_mutex);
        // Checked again under the lock, since the Capture may have ended after the flag was read.
        // The fields are copied because the lines below still format them.
        if (g_capture) g_capture->push_back(Record{level, std::string(target), std::string(message), fields});
    }
    Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
    if (!sub || !sub->filter.enabled(level, target)) return;
    // One stamp serves both lines and the date given to the writer, so a line written around
    // midnight goes to the file of the day it shows.
    Stamp stamp = now_stamp();
    std::string terminal_line;
    if (sub->to_stderr) terminal_line = format_line(stamp, level, target, message, fields, sub->color);
    std::string file_line = format_line(stamp, level, target, message, fields, false);
    // Taken only after the formatting, so that threads wait for each other just for the write and
    // the push.
    std::lock_guard lock(g_mutex);
    if (sub->to_stderr) write_stderr(terminal_line);
    // The test and the push stay under one lock because ~Guard clears the pointer under it before
    // it deletes the writer.
    if (sub->file) sub->file->push(stamp.date, std::move(file_line));
}

namespace {
FileWriter* g_file_owned = nullptr;  // the guard's writer, under g_mutex
}

Guard::Guard() = default;
// Detaches the writer first and destroys it afterwards. Later events can still reach standard
// error, but no file.
Guard::~Guard() {
    FileWriter* file = nullptr;
    {
        std::lock_guard lock(g_mutex);
        Subscriber* sub = g_subscriber.load();
        if (sub) sub->file = nullptr;
        file = g_file_owned;
        g_file_owned = nullptr;
    }
    // Done outside the lock: the wait for the disk would otherwise hold up each thread that emits.
    delete file;  // writes what is still queued, then joins the writer thread
}

namespace {
// AMPVIGIL_LOG comes before the argument, and a text that does not parse is passed over silently.
// The last text, "info", parses, so the dereference has a value.
Filter chosen_filter(std::string_view level) {
    std::optional<Filter> filter;
    if (auto env = util::env("AMPVIGIL_LOG")) filter = Filter::parse(*env);
    if (!filter) filter = Filter::parse(level);
    if (!filter) filter = Filter::parse("info");
    return *filter;
}
}  // namespace

void init_stderr(std::string_view level) {
    auto sub = std::make_unique<Subscriber>();
    sub->filter = chosen_filter(level);
    sub->to_stderr = true;
    sub->color = !no_color() && ::isatty(STDERR_FILENO) == 1;
    g_subscriber.store(sub.release(), std::memory_order_release);
}

std::unique_ptr<Guard> init(std::string_view level, const std::filesystem::path& dir) {
    auto sub = std::make_unique<Subscriber>();
    sub->filter = chosen_filter(level);
    bool colour = !no_color();

    std::error_code ec;
    // A directory that already exists leaves ec clear.
    std::filesystem::create_directories(dir, ec);
    std::string open_error;
    std::unique_ptr<FileWriter> file;
    if (!ec) {
        file = std::make_unique<FileWriter>(dir);
        // Opened before the writer thread starts, so that a failure can still lead to the fallback
        // below and open_now does not run on two threads at once.
        if (auto opened = file->open_now(now_stamp().date); !opened) {
            open_error = opened.error().report();
            file.reset();
        }
    }
    if (!file) {
        // Standard error only, whether or not it is a terminal; colour only on a terminal.
        sub->to_stderr = true;
        sub->color = colour && ::isatty(STDERR_FILENO) == 1;
        g_subscriber.store(sub.release(), std::memory_order_release);
        // The same warning covers a directory that cannot be created and a file that cannot be
        // opened in it.
        std::string error = ec ? fmt::format("{} (os error {})", ec.message(), ec.value()) : open_error;
        // Goes through the subscriber just installed and so through its filter: at level "error"
        // this warning is not shown.
        emit(Level::warn, "ampvigil::logging", "could not create log directory; logging to stderr only",
             {field("dir", dir.string()), field("error", error)});
        return nullptr;
    }
    sub->to_stderr = ::isatty(STDERR_FILENO) == 1;
    // Only standard-error lines use the colour, and here those are written only to a terminal, so
    // isatty need not be asked again.
    sub->color = colour;
    file->start();
    sub->file = file.get();
    {
        std::lock_guard lock(g_mutex);
        // Ownership passes to g_file_owned, while the subscriber keeps a plain pointer. The caller
        // must hold the returned Guard for as long as the file is wanted.
        g_file_owned = file.release();
    }
    g_subscriber.store(sub.release(), std::memory_order_release);
    return std::make_unique<Guard>();
}

Capture::Capture() {
    std::lock_guard lock(g_mutex);
    g_capture = new std::vector<Record>();
    g_capturing.store(true);
}
Capture::~Capture() {
    std::lock_guard lock(g_mutex);
    // An emit that read the flag as true just before this finds g_capture null once it gets the
    // lock.
    g_capturing.store(false);
    delete g_capture;
    g_capture = nullptr;
}
std::vector<Record> Capture::records() const {
    std::lock_guard lock(g_mutex);
    return *g_capture;
}
std::vector<Record> Capture::find(std::string_view message) const {
    std::lock_guard lock(g_mutex);
    std::vector<Record> out;
    for (const auto& r : *g_capture)
        if (r.message == message) out.push_back(r);
    return out;
}
void Capture::clear() {
    std::lock_guard lock(g_mutex);
    g_capture->clear();
}

// Applies the escaping that emit uses for messages. The result holds no control bytes, so passing
// it on to emit does not escape it a second time.
std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

}  // namespace ampvigil::logging
