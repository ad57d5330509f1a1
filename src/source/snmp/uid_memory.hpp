// What the SNMP source remembers across restarts about the uids its targets produced: for each
// uid produced by more than one target, the targets. A device whose namesake is unreachable then
// keeps the uid of its own that the clash gave it, in this run and after a restart.
//
// The source owns this interface; the one who builds the source (the selector) hands it a memory
// kept beside the outbox, and tests hand it one in memory.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ampvigil::source::snmp {

// uid → the places of the targets that produced it. A place is what identifies a target: its host
// and port, and its rank among the configured targets sharing both ("192.0.2.7:161#0"), never a
// community or key.
using UidPlaces = std::map<std::string, std::set<std::string>>;

struct RememberedUids {
    UidPlaces clashes;
    // Read from a file of an earlier version, whose places end in the target's index in the
    // whole target list ("host:port#index") instead of its rank at its address.
    bool by_list_index = false;
};

class UidMemory {
public:
    virtual ~UidMemory() = default;
    // What was remembered; empty when nothing was (or it cannot be read, logged).
    virtual RememberedUids load() = 0;
    // Keeps `places` in place of what was remembered. A failure is logged, not returned: the
    // source carries on with what it knows in this run.
    virtual void store(const UidPlaces& places) = 0;
};

// A small JSON file, replaced atomically on each change. A read-only memory (for `check`, which
// writes nothing) reads the file and keeps what it learns for its own lifetime only.
class FileUidMemory final : public UidMemory {
public:
    explicit FileUidMemory(std::filesystem::path path, bool read_only = false)
        : path_(std::move(path)), read_only_(read_only) {}
    RememberedUids load() override;
    void store(const UidPlaces& places) override;
    // The file kept beside an outbox file.
    static std::filesystem::path beside(const std::filesystem::path& outbox);

private:
    std::filesystem::path path_;
    bool read_only_;
    std::optional<UidPlaces> held_;  // what a read-only memory was given
};

// In memory only: survives a source, not the process (tests, `check`).
class HeldUidMemory final : public UidMemory {
public:
    RememberedUids load() override { return {held_}; }
    void store(const UidPlaces& places) override { held_ = places; }

private:
    UidPlaces held_;
};

}  // namespace ampvigil::source::snmp
