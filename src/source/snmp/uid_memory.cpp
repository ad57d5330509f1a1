// The uid clashes the SNMP source remembers, kept in a small JSON file.
#include "source/snmp/uid_memory.hpp"

#include <system_error>

#include "logging/logging.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace ampvigil::source::snmp {
namespace {

constexpr const char* kTarget = "ampvigil::snmp_source";
// A few hundred clashing uids at most; anything larger is not this file.
constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

}  // namespace

std::filesystem::path FileUidMemory::beside(const std::filesystem::path& outbox) {
    auto path = outbox;
    path += ".snmp-uids.json";
    return path;
}

UidPlaces FileUidMemory::load() {
    if (held_) return *held_;
    UidPlaces out;
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return out;
    auto text = util::read_regular_file(path_, kMaxBytes);
    auto value = text ? json::parse_value(*text) : Result<json::Value>(text.error());
    if (!value || !value->is_object()) {
        AV_WARN(kTarget, "remembered SNMP uid clashes unreadable; starting from this run's",
                logging::field("path", path_.string()),
                logging::field("error", value ? std::string("not a JSON object") : value.error().report()));
        return out;
    }
    for (const auto& [uid, places] : value->items()) {
        if (!places.is_array()) continue;
        for (const auto& place : places)
            if (place.is_string()) out[uid].insert(place.get<std::string>());
    }
    return out;
}

void FileUidMemory::store(const UidPlaces& places) {
    if (read_only_) {
        held_ = places;
        return;
    }
    json::Value doc = json::Value::object();
    for (const auto& [uid, where] : places) doc[uid] = json::Value(where);
    if (auto written = util::write_file_atomic(path_, json::write_pretty(doc) + "\n", 0600, true); !written)
        AV_WARN(kTarget, "could not remember SNMP uid clashes; they hold for this run only",
                logging::field("path", path_.string()), logging::field("error", written.error().report()));
}

}  // namespace ampvigil::source::snmp
