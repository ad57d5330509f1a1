// Identification and polls walking a profile's tables over one client.
#include "source/snmp/reads.hpp"

#include <utility>

#include <fmt/format.h>

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::snmp {
namespace {

// A packed poll reads the alarm column with GetBulk requests of this many rows. One request
// then covers up to seven active alarms plus the row that ends the column (a UPS seldom has
// more than two at once). Eight alarm rows take about 250 bytes, well within the 484-byte
// message every agent must accept; an agent short of room answers a GetBulk with fewer rows
// rather than failing, and the walk simply asks again. A larger count mostly makes the card
// read objects past the column that nobody uses.
constexpr std::uint32_t kAlarmRepetitions = 8;

std::optional<std::string> string_of(const Result<Value>& value) {
    if (!value) return std::nullopt;
    return value_as_string(*value);
}

std::optional<std::string> sysobjectid_text(const Value& value) {
    if (const auto* id = std::get_if<ObjectId>(&value)) return id->oid.to_string();
    return std::nullopt;
}

// The objects of a packed identification: the texts' objects in order, sysName, sysObjectID and
// the profile's key last. sysDescr is read with the others: it costs a few bytes, where asking
// for it only when the model is empty would cost a second round trip.
struct PackedIdentity {
    std::vector<Oid> oids;
    std::size_t vendor = 0, model = 0, serial = 0, sysname = 0;  // first index of each
};
PackedIdentity packed_identity(const Profile& p) {
    PackedIdentity out;
    auto add = [&](const IdentText& text) {
        const std::size_t first = out.oids.size();
        for (auto oid : text.oids) out.oids.push_back(constant_oid(oid));
        return first;
    };
    out.vendor = add(p.vendor);
    out.model = add(p.model);
    out.serial = add(p.serial);
    out.sysname = out.oids.size();
    out.oids.push_back(constant_oid(mib2::kSysName));
    out.oids.push_back(constant_oid(mib2::kSysObjectId));
    out.oids.push_back(constant_oid(p.key));
    return out;
}

const PackedIdentity& packed_identity_of(const Profile& p) {
    static const PackedIdentity ups = packed_identity(ups_mib_profile());
    static const PackedIdentity apc = packed_identity(apc_profile());
    static const PackedIdentity xups = packed_identity(xups_profile());
    return &p == &apc_profile() ? apc : &p == &xups_profile() ? xups : ups;
}

// A text as identification takes it: the first non-empty answer, else the profile's constant.
std::optional<std::string> first_text(const IdentText& text, const std::vector<Result<Value>>& values,
                                      std::size_t first) {
    for (std::size_t i = 0; i < text.oids.size(); ++i) {
        auto s = string_of(values[first + i]);
        if (s && !s->empty()) return s;
    }
    if (text.fallback) return std::string(*text.fallback);
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> read_text(Client& client, const IdentText& text) {
    for (auto oid : text.oids) {
        auto s = co_await get_string(client, oid);
        if (s && !s->empty()) co_return s;
    }
    if (text.fallback) co_return std::string(*text.fallback);
    co_return std::nullopt;
}

// The identity texts one object per request, in the order of the packed request.
asio::awaitable<void> read_identity(Client& client, const Profile& p, Identification& id) {
    id.vendor = co_await read_text(client, p.vendor);
    id.model = co_await read_text(client, p.model);
    id.serial = co_await read_text(client, p.serial);
    id.sysname = co_await get_string(client, mib2::kSysName);
    if (!id.sysobjectid) {
        if (auto value = co_await get_value(client, mib2::kSysObjectId)) id.sysobjectid = sysobjectid_text(*value);
    }
}

std::string not_ups_words(const std::string& tried, const std::optional<std::string>& sysobjectid) {
    return fmt::format(
        "not a UPS: it answers SNMP but serves no UPS MIB the agent reads ({}; sysObjectID {} is not an APC (318) or "
        "Eaton XUPS (534) card)",
        tried, sysobjectid.value_or("unreadable"));
}

std::string forced_words(const Profile& p, const std::string& tried) {
    return fmt::format("not a UPS through the configured mib \"{}\": it answers SNMP but not that MIB ({})", p.name,
                       tried);
}

// Whether a failed read is the agent's own word that it has no such object (an exception value
// or an error status), rather than silence or a reply that failed its checks.
bool agent_said_no(const Error& error) {
    const std::string& m = error.message();
    return m == "noSuchObject" || m == "noSuchInstance" || m == "endOfMibView" ||
           m.rfind("agent reported error status", 0) == 0;
}

std::string failed_read(const Profile& p, const Error& error) { return fmt::format("{}: {}", p.key_name, error.report()); }

// One try of a profile, one object per request: its key, then its identity.
asio::awaitable<Result<Value>> try_key(Client& client, const Profile& p) {
    co_return co_await client.get(constant_oid(p.key));
}

asio::awaitable<Identification> identify_per_object(Client& client, config::SnmpMib mib) {
    Identification id;
    const Profile* first = mib == config::SnmpMib::automatic ? &ups_mib_profile() : profile_for(mib);
    auto key = co_await try_key(client, *first);
    if (!key && !agent_said_no(key.error())) {
        id.profile = first;  // silent: polled as configured, or as before
        id.stopped = failed_read(*first, key.error());
        co_return id;
    }
    id.answered = true;
    const Profile* profile = first;
    if (!key) {
        const std::string tried = failed_read(*first, key.error());
        if (mib != config::SnmpMib::automatic) {
            id.not_a_ups = forced_words(*first, tried);
            co_return id;
        }
        if (auto value = co_await get_value(client, mib2::kSysObjectId)) id.sysobjectid = sysobjectid_text(*value);
        auto oid = id.sysobjectid ? parse_oid(*id.sysobjectid) : std::nullopt;
        profile = oid ? profile_for_sysobjectid(*oid) : nullptr;
        if (!profile) {
            id.not_a_ups = not_ups_words(tried, id.sysobjectid);
            co_return id;
        }
        auto vendor_key = co_await try_key(client, *profile);
        if (!vendor_key) {
            if (!agent_said_no(vendor_key.error())) {
                id.stopped = failed_read(*profile, vendor_key.error());
                id.profile = profile;
            } else {
                id.not_a_ups = not_ups_words(tried + "; " + failed_read(*profile, vendor_key.error()), id.sysobjectid);
            }
            co_return id;
        }
    }
    id.profile = profile;
    co_await read_identity(client, *profile, id);
    co_return id;
}

// A packed try of a profile: its identity and key in one request. Nothing when the agent did not
// answer or refused (then in `id`).
asio::awaitable<std::optional<Result<Value>>> try_packed(Client& client, const Profile& p, Identification& id) {
    const auto& layout = packed_identity_of(p);
    auto reply = co_await client.get_many(layout.oids);
    if (!reply) {
        id.stopped = failed_read(p, reply.error());
        co_return std::nullopt;
    }
    if (reply->refused) {
        id.refused = std::move(reply->refused);
        co_return std::nullopt;
    }
    id.answered = true;
    const auto& v = reply->values;
    id.vendor = first_text(p.vendor, v, layout.vendor);
    id.model = first_text(p.model, v, layout.model);
    id.serial = first_text(p.serial, v, layout.serial);
    id.sysname = string_of(v[layout.sysname]);
    if (v[layout.sysname + 1]) id.sysobjectid = sysobjectid_text(*v[layout.sysname + 1]);
    co_return std::move(reply->values.back());
}

asio::awaitable<Identification> identify_packed(Client& client, config::SnmpMib mib) {
    Identification id;
    const Profile* first = mib == config::SnmpMib::automatic ? &ups_mib_profile() : profile_for(mib);
    auto key = co_await try_packed(client, *first, id);
    if (!key) {
        if (!id.refused && !id.answered) id.profile = first;
        co_return id;
    }
    if (*key || !agent_said_no(key->error())) {
        id.profile = first;
        co_return id;
    }
    const std::string tried = failed_read(*first, key->error());
    if (mib != config::SnmpMib::automatic) {
        id.not_a_ups = forced_words(*first, tried);
        id.vendor = id.model = id.serial = std::nullopt;
        co_return id;
    }
    auto oid = id.sysobjectid ? parse_oid(*id.sysobjectid) : std::nullopt;
    const Profile* vendor = oid ? profile_for_sysobjectid(*oid) : nullptr;
    if (!vendor) {
        id.not_a_ups = not_ups_words(tried, id.sysobjectid);
        co_return id;
    }
    auto vendor_key = co_await try_packed(client, *vendor, id);
    if (!vendor_key) {
        if (!id.refused) id.profile = vendor;
        co_return id;
    }
    if (!*vendor_key && agent_said_no(vendor_key->error())) {
        id.not_a_ups = not_ups_words(tried + "; " + failed_read(*vendor, vendor_key->error()), id.sysobjectid);
        co_return id;
    }
    id.profile = vendor;
    co_return id;
}

// ---- polls --------------------------------------------------------------------------------------

// The objects a poll reads, parsed once per profile: the probe, the status objects, then every
// reading of every measurement (the order of the per-object sequence, and of the packed request),
// and the alarm column with the root of its well-known alarms. A poll finds an object by its
// place in the profile's tables, never by parsing its text again.
struct PollObjects {
    std::vector<Oid> gets;
    std::optional<Oid> alarm_column, alarm_root;
};

PollObjects poll_objects(const Profile& p) {
    PollObjects out;
    out.gets.push_back(constant_oid(mib2::kSysObjectId));
    for (auto oid : p.status_objects) out.gets.push_back(constant_oid(oid));
    for (const auto& m : p.measurements)
        for (const auto& r : m.readings) out.gets.push_back(constant_oid(r.oid));
    if (p.alarm_column && p.alarm_root) {
        out.alarm_column = constant_oid(*p.alarm_column);
        out.alarm_root = constant_oid(*p.alarm_root);
    }
    return out;
}

const PollObjects& poll_objects_of(const Profile& p) {
    static const PollObjects ups = poll_objects(ups_mib_profile());
    static const PollObjects apc = poll_objects(apc_profile());
    static const PollObjects xups = poll_objects(xups_profile());
    return &p == &apc_profile() ? apc : &p == &xups_profile() ? xups : ups;
}

// Takes a reading into the snapshot when it is a true value. False when the next reading of the
// measurement should be tried.
bool take(Snapshot& s, const Measurement& m, const Reading& r, std::optional<std::int64_t> raw,
          std::vector<Untrue>& untrue) {
    if (!raw) return false;
    if (auto why = untrue_reason(r, *raw)) {
        untrue.push_back(Untrue{&r, *raw, *why});
        return false;
    }
    const double value = convert(r, *raw);
    if (m.field)
        s.*m.field = value;
    else
        s.battery_runtime_s = static_cast<std::uint32_t>(value);
    return true;
}

// Whether a failed read is the agent's word that it does not serve the object: an exception
// value, or noSuchName. Any other error status (genErr, ...) is a failure to read it.
bool not_served(const Error& error) {
    const std::string& m = error.message();
    return m == "noSuchObject" || m == "noSuchInstance" || m == "endOfMibView" ||
           m == "agent reported error status 2" || m.rfind("agent reported error status noSuchName", 0) == 0;
}

// Whether a status object's read leaves the poll's status unknown. The key was served at
// identification, so any failure of it counts; another status object may be one this card does
// not serve, which its agent says, and is then simply absent.
bool status_read_failed(const Result<Value>& value, bool key) {
    if (value) return false;
    return key || !not_served(value.error());
}

// The poll's status: its bits when every status object and the alarm column were read, else
// unknown (no bits), so that a read that failed is never taken for a status that cleared.
void set_status(Snapshot& s, const Profile& p, const std::vector<std::optional<Value>>& status,
                const std::optional<std::vector<std::uint32_t>>& alarms, bool status_known) {
    s.status_known = status_known && alarms.has_value();
    s.status_flags = s.status_known ? profile_status(p, status, *alarms) : 0;
}

std::optional<std::int64_t> int_of(const Result<Value>& value) {
    if (!value) return std::nullopt;
    return value_as_int(*value);
}

asio::awaitable<PollOutcome> poll_packed(Client& client, const Profile& p) {
    PollOutcome out;
    auto reply = co_await client.get_many(poll_objects_of(p).gets);
    if (!reply) co_return out;  // no answer: the UPS is unreachable this time
    if (reply->refused) {
        out.refused = std::move(reply->refused);
        co_return out;
    }
    const auto& values = reply->values;
    if (!values[0] && !values[1]) co_return out;  // neither the probe nor the key answered: unreachable

    std::vector<std::optional<Value>> status;
    bool status_known = true;
    for (std::size_t i = 0; i < p.status_objects.size(); ++i) {
        const auto& value = values[1 + i];
        status.push_back(value ? std::optional<Value>(*value) : std::nullopt);
        if (status_read_failed(value, i == 0)) status_known = false;
    }
    const auto alarms = co_await read_alarms(client, p, true, out.refused);

    Snapshot s;
    set_status(s, p, status, alarms, status_known);
    std::size_t at = 1 + p.status_objects.size();
    for (const auto& m : p.measurements) {
        bool taken = false;
        for (const auto& r : m.readings) {
            if (!taken) taken = take(s, m, r, int_of(values[at]), out.untrue);
            ++at;
        }
    }
    out.snapshot = std::move(s);
    co_return out;
}

asio::awaitable<PollOutcome> poll_per_object(Client& client, const Profile& p) {
    PollOutcome out;
    const std::vector<Oid>& objects = poll_objects_of(p).gets;
    const bool probe_answered = (co_await client.get(objects[0])).ok();
    std::vector<std::optional<Value>> status(p.status_objects.size());
    bool status_known = true;
    for (std::size_t i = 0; i < status.size(); ++i) {
        auto value = co_await client.get(objects[1 + i]);
        if (i == 0 && !probe_answered && !value) co_return out;  // unreachable
        if (status_read_failed(value, i == 0)) status_known = false;
        if (value) status[i] = std::move(*value);
    }
    std::optional<std::string> ignored;
    const auto alarms = co_await read_alarms(client, p, false, ignored);

    Snapshot s;
    set_status(s, p, status, alarms, status_known);
    // One await site in a loop keeps the coroutine frame small; a thousand polls are in flight.
    std::size_t first = 1 + p.status_objects.size();  // the measurement's first reading
    for (const auto& m : p.measurements) {
        for (std::size_t i = 0; i < m.readings.size(); ++i) {
            const auto raw = int_of(co_await client.get(objects[first + i]));
            if (take(s, m, m.readings[i], raw, out.untrue)) break;  // absent stays absent
        }
        first += m.readings.size();
    }
    out.snapshot = std::move(s);
    co_return out;
}

}  // namespace

Oid constant_oid(std::string_view text) {
    auto oid = parse_oid(text);
    return oid ? std::move(*oid) : Oid{};  // the texts of this room are constants and always valid
}

asio::awaitable<std::optional<Value>> get_value(Client& client, std::string_view oid) {
    auto value = co_await client.get(constant_oid(oid));
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

// These two ask the client directly rather than through get_value: one coroutine frame less
// per request in flight, which counts with a thousand polls at once.
asio::awaitable<std::optional<std::string>> get_string(Client& client, std::string_view oid) {
    auto value = co_await client.get(constant_oid(oid));
    if (!value) co_return std::nullopt;
    co_return value_as_string(*value);
}

asio::awaitable<std::optional<std::int64_t>> get_int(Client& client, std::string_view oid) {
    auto value = co_await client.get(constant_oid(oid));
    if (!value) co_return std::nullopt;
    co_return value_as_int(*value);
}

asio::awaitable<Identification> identify_device(Client& client, config::SnmpMib mib, bool packed) {
    if (packed) co_return co_await identify_packed(client, mib);
    co_return co_await identify_per_object(client, mib);
}

asio::awaitable<std::optional<std::vector<std::uint32_t>>> read_alarms(Client& client, const Profile& p,
                                                                       bool packed,
                                                                       std::optional<std::string>& refused) {
    const PollObjects& objects = poll_objects_of(p);
    if (!objects.alarm_column) co_return std::vector<std::uint32_t>{};
    const Oid& root = *objects.alarm_root;
    if (packed) {
        auto walked = co_await client.walk_bulk(*objects.alarm_column, kAlarmRepetitions);
        if (walked && !walked->refused) co_return alarms_under(root, walked->rows);
        if (!walked) co_return std::nullopt;
        refused = std::move(walked->refused);
    }
    auto rows = co_await client.walk(*objects.alarm_column);
    if (!rows) co_return std::nullopt;
    co_return alarms_under(root, *rows);
}

asio::awaitable<PollOutcome> poll_device(Client& client, const Profile& profile, bool packed) {
    PollOutcome out;
    if (packed)
        out = co_await poll_packed(client, profile);
    else
        out = co_await poll_per_object(client, profile);
    // A request that found no answer gives the UPS up for this poll, and a poll past its tick's
    // time is given up too: what was read before is not a snapshot. The next poll tries again.
    if (client.gave_up() || client.out_of_time()) out.snapshot.reset();
    co_return out;
}

}  // namespace ampvigil::source::snmp
