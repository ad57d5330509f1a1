// Temporary minimal implementation: capture hook only (the real subscriber lands next).
#include "logging.hpp"

#include <mutex>

namespace ampvigil::logging {
namespace {
// Held for each access to g_capture and the vector behind it, so that events from several threads
// are appended one after another.
std::mutex g_capture_mutex;
std::vector<Record>* g_capture = nullptr;
}  // namespace

// When a name occurs twice, the first field wins.
std::optional<std::string> Record::get(std::string_view name) const {
    for (const auto& f : fields)
        if (f.name == name) return f.value;
    return std::nullopt;
}

// Lets each event through, so that a Capture sees trace events as well as errors.
bool enabled(Level, std::string_view) { return true; }

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    std::lock_guard lock(g_capture_mutex);
    // With no Capture alive the pointer is null and the event is dropped.
    if (g_capture) g_capture->push_back(Record{level, std::string(target), std::string(message), std::move(fields)});
}

Guard::Guard() = default;
Guard::~Guard() = default;
// Ignores both arguments and installs nothing; the result is null for any directory.
std::unique_ptr<Guard> init(std::string_view, const std::filesystem::path&) { return nullptr; }

Capture::Capture() {
    std::lock_guard lock(g_capture_mutex);
    g_capture = new std::vector<Record>();
}
Capture::~Capture() {
    std::lock_guard lock(g_capture_mutex);
    delete g_capture;
    g_capture = nullptr;
}
std::vector<Record> Capture::records() const {
    std::lock_guard lock(g_capture_mutex);
    // A copy made under the lock: later events do not change it.
    return *g_capture;
}
std::vector<Record> Capture::find(std::string_view message) const {
    std::lock_guard lock(g_capture_mutex);
    std::vector<Record> out;
    for (const auto& r : *g_capture)
        if (r.message == message) out.push_back(r);
    return out;
}
void Capture::clear() {
    std::lock_guard lock(g_capture_mutex);
    g_capture->clear();
}
}  // namespace ampvigil::logging
