// Files root writes (an enrollment with sudo, an agent started by hand) into a directory another
// user owns, as the service's own directories are, go to that user and group so the service can
// use them later; in root's own directories they stay root's. A link that user plants at a name
// root writes is never written through. Giving files away takes root, so these run only as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffer/sqlite.hpp"
#include "config/config.hpp"
#include "config/identity.hpp"
#include "logging/file_writer.hpp"
#include "logging/logging.hpp"
#include "source/snmp/uid_memory.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using ampvigil::testing::mode_of;
using ampvigil::testing::TempDir;
using ampvigil::testing::write_text;

namespace {

constexpr uid_t kServiceUid = 4242;
constexpr gid_t kServiceGid = 4343;

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owner& o) { return out << o.uid << ":" << o.gid; }

Owner owner_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

struct Writer {
    const char* what;
    // Writes into the directory; what it returns is kept alive while the files are looked at
    // (an open outbox has its journal files).
    std::function<std::shared_ptr<void>(const std::filesystem::path&)> write;
    std::vector<std::string> files;
    mode_t mode;  // of the first file
};

const Writer kWriters[] = {
    {"identity",
     [](const std::filesystem::path& dir) -> std::shared_ptr<void> {
         EXPECT_TRUE(identity::Identity::save({"agent-1", "client-1", "secret"}, dir / "identity.json").ok());
         return nullptr;
     },
     {"identity.json"},
     0600},
    {"configuration write-back",
     [](const std::filesystem::path& dir) -> std::shared_ptr<void> {
         EXPECT_TRUE(config::AgentConfig::persist_enrollment(dir / "config.json", "https://cloud.example",
                                                             config::SourceKind::usb)
                         .ok());
         return nullptr;
     },
     {"config.json"},
     0666 & ~util::current_umask()},
    {"log file",
     [](const std::filesystem::path& dir) -> std::shared_ptr<void> {
         logging::FileWriter writer(dir);
         EXPECT_TRUE(writer.open_now("2026-12-17"));
         return nullptr;
     },
     {"ampvigil.log.2026-12-17"},
     0666 & ~util::current_umask()},
    {"outbox with its journal",
     [](const std::filesystem::path& dir) -> std::shared_ptr<void> {
         auto opened = buffer::SqliteBuffer::open(dir / "buffer.db", 10, 10);
         EXPECT_TRUE(opened.ok());
         if (!opened.ok()) return nullptr;
         return std::shared_ptr<void>(std::move(*opened));
     },
     {"buffer.db", "buffer.db-wal", "buffer.db-shm"},
     0644 & ~util::current_umask()},
};

}  // namespace

TEST(RootWrites, FilesInAnotherUsersDirectoryGoToThatUserAndStayRootsInRootsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    for (const auto& writer : kWriters) {
        for (const bool service_directory : {true, false}) {
            SCOPED_TRACE(std::string(writer.what) + (service_directory ? " in the service's directory" : " in root's"));
            TempDir dir;
            const Owner expected = service_directory ? Owner{kServiceUid, kServiceGid} : Owner{0, 0};
            if (service_directory) ASSERT_EQ(::chown(dir.path().c_str(), kServiceUid, kServiceGid), 0);
            auto alive = writer.write(dir.path());
            for (const auto& name : writer.files) EXPECT_EQ(owner_of(dir / name), expected) << name;
            EXPECT_EQ(mode_of(dir / writer.files.front()), writer.mode);
        }
    }
}

TEST(RootWrites, AnExistingFileKeepsItsOwnerAndRootsLeftoversAreHandedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), kServiceUid, kServiceGid), 0);
    // A configuration an administrator wrote as someone else keeps that owner on write-back.
    auto config = dir / "config.json";
    write_text(config, "{}");
    ASSERT_EQ(::chown(config.c_str(), 1, 2), 0);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(config, "https://cloud.example", config::SourceKind::mock).ok());
    EXPECT_EQ(owner_of(config), (Owner{1, 2}));

    // An outbox an earlier run as root left behind (database and journal root's) is handed over.
    {
        auto opened = buffer::SqliteBuffer::open(dir / "buffer.db", 10, 10);
        ASSERT_TRUE(opened.ok());
    }
    write_text(dir / "buffer.db-wal", "");
    for (const char* name : {"buffer.db", "buffer.db-wal"}) ASSERT_EQ(::chown((dir / name).c_str(), 0, 0), 0);
    auto reopened = buffer::SqliteBuffer::open(dir / "buffer.db", 10, 10);
    ASSERT_TRUE(reopened.ok());
    for (const char* name : {"buffer.db", "buffer.db-wal", "buffer.db-shm"})
        EXPECT_EQ(owner_of(dir / name), (Owner{kServiceUid, kServiceGid})) << name;
}

namespace {

// Each path the agent writes as root into the service's directories, and how it is written.
struct PlantedAt {
    const char* name;
    std::function<Status(const std::filesystem::path& dir)> write;
};

Status open_outbox(const std::filesystem::path& dir) {
    auto opened = buffer::SqliteBuffer::open(dir / "buffer.db", 10, 10);
    if (!opened) return std::move(opened).error();
    return {};
}

const PlantedAt kPlantedAt[] = {
    {"buffer.db", open_outbox},
    {"buffer.db-wal", open_outbox},
    {"buffer.db-shm", open_outbox},
    {"ampvigil.log.2026-12-17",
     [](const std::filesystem::path& dir) -> Status {
         logging::FileWriter writer(dir);
         auto opened = writer.open_now("2026-12-17");
         writer.start();
         writer.push("2026-12-17", "INFO ampvigil::source: source = mock\n");
         return opened;
     }},
    {"identity.json",
     [](const std::filesystem::path& dir) -> Status {
         return identity::Identity::save({"agent-1", "client-1", "secret"}, dir / "identity.json");
     }},
    {"config.json",
     [](const std::filesystem::path& dir) -> Status {
         return config::AgentConfig::persist_enrollment(dir / "config.json", "https://cloud.example",
                                                        config::SourceKind::usb);
     }},
    {"config.json",
     [](const std::filesystem::path& dir) -> Status {
         config::SnmpTarget target;
         target.host = "192.0.2.7";
         target.community = "private-community";
         auto added = config::AgentConfig::persist_snmp_targets(dir / "config.json", {target});
         if (!added) return std::move(added).error();
         return {};
     }},
    {"buffer.db.snmp-uids.json",
     [](const std::filesystem::path& dir) -> Status {
         // The memory logs its failures; the warning is what it reports.
         logging::Capture capture;
         source::snmp::FileUidMemory(source::snmp::FileUidMemory::beside(dir / "buffer.db"))
             .store({{"snmp:sysname:ups-rack-1", {"192.0.2.7:161#0", "192.0.2.8:161#0"}}});
         for (const auto& r : capture.find("could not remember SNMP uid clashes; they hold for this run only"))
             for (const auto& f : r.fields)
                 if (f.name == "error") return Error(f.value);
         return {};
     }},
};

enum class Plant { symbolic_link, hard_link };

struct Victim {
    std::string content;
    Owner owner;
    unsigned mode;
    bool operator==(const Victim&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Victim& v) {
    return out << "\"" << v.content << "\" " << v.owner << " " << std::oct << v.mode << std::dec;
}

Victim victim_at(const std::filesystem::path& path) {
    return {ampvigil::testing::read_text(path), owner_of(path), mode_of(path)};
}

}  // namespace

TEST(RootWrites, ALinkTheServicesUserPlantsLeavesTheFileItNamesAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the links matter only to root";
    for (const auto& at : kPlantedAt) {
        for (const Plant plant : {Plant::symbolic_link, Plant::hard_link}) {
            const bool symbolic = plant == Plant::symbolic_link;
            SCOPED_TRACE(std::string(symbolic ? "a symbolic link at " : "a second name at ") + at.name);
            TempDir dir;
            ASSERT_EQ(::chown(dir.path().c_str(), kServiceUid, kServiceGid), 0);
            // Root's file, in a directory of root's the service's user cannot enter.
            const auto vault = dir / "root-only";
            ASSERT_TRUE(std::filesystem::create_directory(vault));
            ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
            const auto victim = vault / "victim";
            write_text(victim, "{\"root\": \"own\"}\n");  // JSON, so that a writer that reads it first goes on
            ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
            const Victim before = victim_at(victim);

            const auto planted = dir / at.name;
            if (symbolic) ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
            else ASSERT_EQ(::link(victim.c_str(), planted.c_str()), 0);
            if (symbolic) ASSERT_EQ(::lchown(planted.c_str(), kServiceUid, kServiceGid), 0);

            const Status written = at.write(dir.path());
            EXPECT_EQ(victim_at(victim), before);
            // A refusal says which name it would not write through.
            if (!written) EXPECT_NE(written.error().report().find(planted.string()), std::string::npos)
                << written.error().report();
            // A link is never followed: it is refused, or replaced by a file of the writer's own.
            struct stat st {};
            if (::lstat(planted.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) EXPECT_FALSE(written.ok());
        }
    }
}

TEST(RootWrites, AConfigurationLinkAnAdministratorMadeIsFollowedUpToTheServicesDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "the links matter only to root";
    TempDir root_dir;  // root's own, where an administrator keeps the link
    ASSERT_EQ(::chmod(root_dir.path().c_str(), 0755), 0);
    const auto service_dir = root_dir / "service";
    ASSERT_TRUE(std::filesystem::create_directory(service_dir));
    ASSERT_EQ(::chown(service_dir.c_str(), kServiceUid, kServiceGid), 0);
    const auto link = root_dir / "config.json";

    // The link names the service's file: that file is replaced, the link kept.
    write_text(service_dir / "config.json", "{}");
    std::filesystem::create_symlink(service_dir / "config.json", link);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(link, "https://cloud.example", config::SourceKind::mock).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(ampvigil::testing::read_text(service_dir / "config.json").find("https://cloud.example"), std::string::npos);

    // The service's file replaced by a link of its user's to root's file: that hop is refused.
    const auto victim = root_dir / "victim";
    write_text(victim, "{}");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    std::filesystem::remove(service_dir / "config.json");
    std::filesystem::create_symlink(victim, service_dir / "config.json");
    auto refused = config::AgentConfig::persist_enrollment(link, "https://cloud.example", config::SourceKind::mock);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().report().find((service_dir / "config.json").string() + " is a symbolic link"),
              std::string::npos)
        << refused.error().report();
    EXPECT_EQ(ampvigil::testing::read_text(victim), "{}");
    EXPECT_EQ(mode_of(victim), 0600u);
}
