// Files root writes (an enrollment with sudo, an agent started by hand) into a directory another
// user owns, as the service's own directories are, go to that user and group so the service can
// use them later; in root's own directories they stay root's. Giving files away takes root, so
// these run only as root.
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
