// The identity file and the configuration write-back: exact bytes, modes and atomic replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "config/config.hpp"
#include "config/identity.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using ampvigil::testing::mode_of;
using ampvigil::testing::read_text;
using ampvigil::testing::TempDir;
using ampvigil::testing::write_text;
using identity::Identity;

TEST(IdentityFile, SaveWritesExactBytesOwnerOnlyAndLoadReadsThemBack) {
    TempDir dir;
    auto path = dir / "new/sub/identity.json";
    Identity id{"agent-1", "client-1", "se\"cr\\et"};
    ASSERT_TRUE(Identity::save(id, path).ok());
    EXPECT_EQ(read_text(path),
              "{\n  \"agent_id\": \"agent-1\",\n  \"client_id\": \"client-1\",\n  \"client_secret\": \"se\\\"cr\\\\et\"\n}");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "new/sub"), 0700u);
    EXPECT_EQ(Identity::load(path), id);
}

TEST(IdentityFile, OverwriteRestrictsModeLeavesNoOldBytesAndKeepsDirectoryMode) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto path = dir / "identity.json";
    write_text(path, std::string(4096, 'x'));
    ::chmod(path.c_str(), 0644);
    Identity id{"a", "c", "s"};
    ASSERT_TRUE(Identity::save(id, path).ok());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);
    EXPECT_EQ(read_text(path), identity::serialize(id));
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);
}

TEST(IdentityFile, LoadIsAbsentForAnythingButAWellFormedObject) {
    TempDir dir;
    auto path = dir / "identity.json";
    const char* bad[] = {
        "", "{", R"({"agent_id":"a","client_id":"c"})", R"({"agent_id":"a","client_id":"c","client_secret":1})",
        R"({"agent_id":"a","agent_id":"b","client_id":"c","client_secret":"s"})", "[]",
    };
    for (const char* text : bad) {
        write_text(path, text);
        EXPECT_FALSE(Identity::load(path).has_value()) << text;
    }
    EXPECT_FALSE(Identity::load(dir / "missing.json").has_value());
    write_text(path, R"( {"extra": [1], "client_secret": "s", "client_id": "c", "agent_id": "a"} )");
    EXPECT_EQ(Identity::load(path), (Identity{"a", "c", "s"}));
}

TEST(IdentityFile, UncreatableDirectoryAndUnwritableFileAreErrors) {
    TempDir dir;
    write_text(dir / "file", "x");
    auto s = Identity::save({"a", "c", "s"}, dir / "file/sub/identity.json");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "creating identity directory " + (dir / "file/sub").string());
    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0500);
        auto w = Identity::save({"a", "c", "s"}, dir / "identity.json");
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().message(), "writing identity file " + (dir / "identity.json").string());
    }
}

TEST(ConfigWriteBack, MissingFileGetsExactlyTheTwoKeys) {
    TempDir dir;
    auto path = dir / "etc/config.json";
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(path, "https://cloud", config::SourceKind::snmp).ok());
    EXPECT_EQ(read_text(path), "{\n  \"cloud_url\": \"https://cloud\",\n  \"source\": \"snmp\"\n}");
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(path), 0666u & ~mask);
}

TEST(ConfigWriteBack, MergesSortsKeepsUnknownsAndModeAndIsIdempotent) {
    TempDir dir;
    auto path = dir / "config.json";
    write_text(path, R"({"source": "usb", "max_events": 12, "cloud_url": "old", "weird": {"b": [1, 2.50], "a": null},
                         "log_level": 7, "snmp": {"targets": [{"port": 1161, "host": "h"}]}})");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(path, "https://new", config::SourceKind::mock).ok());
    const std::string expected =
        "{\n"
        "  \"cloud_url\": \"https://new\",\n"
        "  \"log_level\": 7,\n"
        "  \"max_events\": 12,\n"
        "  \"snmp\": {\n"
        "    \"targets\": [\n"
        "      {\n"
        "        \"host\": \"h\",\n"
        "        \"port\": 1161\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"source\": \"mock\",\n"
        "  \"weird\": {\n"
        "    \"a\": null,\n"
        "    \"b\": [\n"
        "      1,\n"
        "      2.5\n"
        "    ]\n"
        "  }\n"
        "}";
    EXPECT_EQ(read_text(path), expected);
    EXPECT_EQ(mode_of(path), 0640u);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(path, "https://new", config::SourceKind::mock).ok());
    EXPECT_EQ(read_text(path), expected);
}

TEST(ConfigWriteBack, ALinkStaysALinkAndOwnerAndGroupAreKept) {
    TempDir dir;
    auto real = dir / "real.json";
    auto link = dir / "config.json";
    write_text(real, R"({"max_events": 3})");
    std::filesystem::create_symlink("real.json", link);
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::chown(real.c_str(), 1, 2), 0);  // daemon:bin, say
    ::chmod(real.c_str(), 0640);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(link, "https://new", config::SourceKind::mock).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(real), "{\n  \"cloud_url\": \"https://new\",\n  \"max_events\": 3,\n  \"source\": \"mock\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 2u);
    }
    // No temporary file is left next to either name.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "real.json"}));
}

TEST(ConfigWriteBack, RejectedFilesAreLeftUntouched) {
    TempDir dir;
    auto path = dir / "config.json";
    struct Case {
        const char* text;
        std::string message;
    };
    const Case cases[] = {
        {"[1, 2]", "config file " + path.string() + " is not a JSON object"},
        {"\"text\"", "config file " + path.string() + " is not a JSON object"},
        {"{oops", "parsing config file " + path.string() + " as JSON"},
    };
    for (const auto& c : cases) {
        write_text(path, c.text);
        auto s = config::AgentConfig::persist_enrollment(path, "u", config::SourceKind::mock);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.message);
        EXPECT_EQ(read_text(path), c.text);
    }
    auto unreadable = config::AgentConfig::persist_enrollment(dir.path(), "u", config::SourceKind::mock);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "reading config file " + dir.path().string());
    write_text(dir / "plain", "x");
    auto nodir = config::AgentConfig::persist_enrollment(dir / "plain/config.json", "u", config::SourceKind::mock);
    ASSERT_FALSE(nodir.ok());
    EXPECT_EQ(nodir.error().message(), "creating config directory " + (dir / "plain").string());
}
