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
// {"version": 2, "clashes": {uid: [place, ...]}}; version 1 was the clashes alone.
constexpr const char* kVersionKey = "version";
constexpr const char* kClashesKey = "clashes";
constexpr int kVersion = 2;

}  // namespace

std::filesystem::path FileUidMemory::beside(const std::filesystem::path& outbox) {
    // The suffix is added to the whole file name and replaces no extension, so "outbox.db" gives
    // "outbox.db.snmp-uids.json" in the same directory.
    auto path = outbox;
    path += ".snmp-uids.json";
    return path;
}

RememberedUids FileUidMemory::load() {
    // Set only by store() on a read-only memory. From then on it takes the place of the file, so a
    // later load sees what this run learned, with by_list_index left false because those places
    // are in the current form.
    if (held_) return {*held_};
    RememberedUids out;
    std::error_code ec;
    // A file that does not exist is the normal first start, so it gives an empty result without a
    // warning. A failed existence check ends here too, since the error code keeps it from
    // throwing.
    if (!std::filesystem::exists(path_, ec)) return out;
    auto text = util::read_regular_file(path_, kMaxBytes);
    auto value = text ? json::parse_value(*text) : Result<json::Value>(text.error());
    if (!value || !value->is_object()) {
        AV_WARN(kTarget, "remembered SNMP uid clashes unreadable; starting from this run's",
                logging::field("path", path_.string()),
                logging::field("error", value ? std::string("not a JSON object") : value.error().report()));
        return out;
    }
    // The current form names its version; an earlier one was the map of clashes alone.
    const json::Value* clashes = &*value;
    if (value->contains(kVersionKey)) {
        const auto& version = (*value)[kVersionKey];
        // The order of these tests matters: the version is known to be an integer before it is
        // read as one, and the clashes key is known to exist before its value is looked at.
        if (!version.is_number_integer() || version.get<int>() != kVersion || !value->contains(kClashesKey) ||
            !(*value)[kClashesKey].is_object()) {
            AV_WARN(kTarget, "remembered SNMP uid clashes in a form this version does not know; starting from this run's",
                    logging::field("path", path_.string()));
            return out;
        }
        clashes = &(*value)[kClashesKey];
    } else {
        // Places such as "host:161#3" are passed on as they were read. The flag tells the caller
        // that the 3 is an index in the whole target list and not a rank at the address.
        out.by_list_index = true;
    }
    // Malformed entries are dropped one by one and the others kept. A uid gets an entry only once
    // a string place is found for it, so an empty or wholly unusable list leaves no trace, and
    // repeated places collapse in the set.
    for (const auto& [uid, places] : clashes->items()) {
        if (!places.is_array()) continue;
        for (const auto& place : places)
            if (place.is_string()) out.clashes[uid].insert(place.get<std::string>());
    }
    return out;
}

void FileUidMemory::store(const UidPlaces& places) {
    // A read-only memory stops here, before anything is written to disk.
    if (read_only_) {
        held_ = places;
        return;
    }
    json::Value clashes = json::Value::object();
    for (const auto& [uid, where] : places) clashes[uid] = json::Value(where);
    json::Value doc = json::Value::object();
    // The version is written each time, so the first store after reading a version 1 file replaces
    // it with the current form.
    doc[kVersionKey] = kVersion;
    doc[kClashesKey] = std::move(clashes);
    if (auto written = util::write_file_atomic(path_, json::write_pretty(doc) + "\n", 0600, true); !written)
        AV_WARN(kTarget, "could not remember SNMP uid clashes; they hold for this run only",
                logging::field("path", path_.string()), logging::field("error", written.error().report()));
}

}  // namespace ampvigil::source::snmp
