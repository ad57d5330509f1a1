// The identity file and the configuration write-back: exact bytes, modes and atomic replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/identity.hpp"
#include "logging/logging.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using ampvigil::testing::mode_of;
using ampvigil::testing::read_text;
using ampvigil::testing::TempDir;
using ampvigil::testing::write_text;
using identity::Identity;

// Directories that save() has to create get mode 0700 and the file 0600. The exact text is pinned:
// two-space indentation, the three keys in this order and no newline at the end.
TEST(IdentityFile, SaveWritesExactBytesOwnerOnlyAndLoadReadsThemBack) {
    TempDir dir;
    auto path = dir / "new/sub/identity.json";
    // The secret holds a quote and a backslash, which must be escaped on writing and restored on
    // loading for the last comparison to hold.
    Identity id{"agent-1", "client-1", "se\"cr\\et"};
    ASSERT_TRUE(Identity::save(id, path).ok());
    EXPECT_EQ(read_text(path),
              "{\n  \"agent_id\": \"agent-1\",\n  \"client_id\": \"client-1\",\n  \"client_secret\": \"se\\\"cr\\\\et\"\n}");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "new/sub"), 0700u);
    EXPECT_EQ(Identity::load(path), id);
}

// A file that already exists must not pass its wider mode 0644 on to the new content. The
// directory was there before too, so its 0755 is left alone; 0700 is for directories that save()
// creates itself.
TEST(IdentityFile, OverwriteRestrictsModeLeavesNoOldBytesAndKeepsDirectoryMode) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto path = dir / "identity.json";
    // Far longer than the new JSON, so a write over the old bytes without cutting the file would
    // leave a tail of x and fail the comparison below.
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

// load() folds each of these failures into nullopt, so its caller cannot tell a missing file from
// a damaged one; read() makes that distinction.
TEST(IdentityFile, LoadIsAbsentForAnythingButAWellFormedObject) {
    TempDir dir;
    auto path = dir / "identity.json";
    // Empty text, a cut-off object, a missing secret, a secret of the wrong type, a repeated key
    // and a non-object. The repeated agent_id is refused instead of letting one of the two values
    // win.
    const char* bad[] = {
        "", "{", R"({"agent_id":"a","client_id":"c"})", R"({"agent_id":"a","client_id":"c","client_secret":1})",
        R"({"agent_id":"a","agent_id":"b","client_id":"c","client_secret":"s"})", "[]",
    };
    for (const char* text : bad) {
        write_text(path, text);
        EXPECT_FALSE(Identity::load(path).has_value()) << text;
    }
    EXPECT_FALSE(Identity::load(dir / "missing.json").has_value());
    // Blanks around the object, unknown keys and a different key order do no harm.
    write_text(path, R"( {"extra": [1], "client_secret": "s", "client_id": "c", "agent_id": "a"} )");
    EXPECT_EQ(Identity::load(path), (Identity{"a", "c", "s"}));
}

// The two failures carry different messages, so the reader of a log knows whether the directory or
// the file was the problem.
TEST(IdentityFile, UncreatableDirectoryAndUnwritableFileAreErrors) {
    TempDir dir;
    // A plain file stands where a parent directory is needed, so creating "file/sub" fails for any
    // user, root included.
    write_text(dir / "file", "x");
    auto s = Identity::save({"a", "c", "s"}, dir / "file/sub/identity.json");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "creating identity directory " + (dir / "file/sub").string());
    // Root is not held back by permission bits, so the 0500 directory would accept the file and
    // the check would fail for the wrong reason.
    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0500);
        auto w = Identity::save({"a", "c", "s"}, dir / "identity.json");
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().message(), "writing identity file " + (dir / "identity.json").string());
    }
}

// Bounded inputs: only a regular file within its size limit is read, and anything else is
// refused before a byte is read (a FIFO without waiting for a writer).
TEST(FileInputs, OnlyRegularFilesWithinTheirLimitAreRead) {
    TempDir dir;
    // make receives the limit because each kind is built twice, once as a config file and once as
    // an identity file, and the two have their own maximum sizes.
    struct Kind {
        const char* name;
        std::function<void(const std::filesystem::path&, std::size_t limit)> make;
        std::string reason;  // "" for any reason starting with "more than" or a size
    };
    // /dev/zero would deliver bytes without end, and it is reached through a link, so the check
    // has to look at what the link leads to. The directory is reported by the system's own error,
    // 21 for "Is a directory", and not by the "not a regular file" wording. The last kind is one
    // byte too long, which tests the exact edge together with the full.json case further down.
    const Kind kinds[] = {
        {"a link to /dev/zero",
         [](const std::filesystem::path& p, std::size_t) { std::filesystem::create_symlink("/dev/zero", p); },
         "not a regular file but a character device"},
        {"a FIFO", [](const std::filesystem::path& p, std::size_t) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file but a FIFO"},
        {"a directory", [](const std::filesystem::path& p, std::size_t) { std::filesystem::create_directory(p); },
         "Is a directory (os error 21)"},
        {"a file one byte over the limit",
         [](const std::filesystem::path& p, std::size_t limit) { write_text(p, std::string(limit + 1, ' ')); },
         ""},
    };
    int n = 0;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const auto config_path = dir / ("config-" + std::to_string(n) + ".json");
        // The increment stands in the second name only, so both files of a round share a number
        // and the next round gets new ones.
        const auto identity_path = dir / ("identity-" + std::to_string(n++) + ".json");
        k.make(config_path, config::kMaxConfigFileBytes);
        k.make(identity_path, identity::kMaxIdentityFileBytes);
        // An ASSERT inside a make function leaves only that function, so the loop has to ask
        // whether one failed before it relies on the files.
        if (::testing::Test::HasFatalFailure()) return;
        const std::string size_reason_config = std::to_string(config::kMaxConfigFileBytes + 1) +
                                               " bytes, more than the " +
                                               std::to_string(config::kMaxConfigFileBytes) +
                                               " bytes such a file may have";
        const std::string size_reason_identity = std::to_string(identity::kMaxIdentityFileBytes + 1) +
                                                 " bytes, more than the " +
                                                 std::to_string(identity::kMaxIdentityFileBytes) +
                                                 " bytes such a file may have";

        // A lookup without variables, so that nothing but the file decides the outcome.
        auto cfg = config::AgentConfig::load_with_env(config_path, [](const std::string&) {
            return std::optional<std::string>();
        });
        ASSERT_FALSE(cfg.ok());
        EXPECT_EQ(cfg.error().chain(), (std::vector<std::string>{"reading config file " + config_path.string(),
                                                                 k.reason.empty() ? size_reason_config : k.reason}));
        // Merging starts by reading the existing file, so the write-back has to refuse the same
        // inputs instead of replacing them.
        auto merged = config::AgentConfig::persist_enrollment(config_path, "https://x", config::SourceKind::mock);
        ASSERT_FALSE(merged.ok());
        EXPECT_EQ(merged.error().message(), "reading config file " + config_path.string());

        const std::string identity_reason = k.reason.empty() ? size_reason_identity : k.reason;
        // check_path() and read() meet the same obstacle but word the outer message differently,
        // while the reason beneath is the same. Both texts are pinned here.
        auto checked = Identity::check_path(identity_path);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().chain(),
                  (std::vector<std::string>{"reading identity file " + identity_path.string(), identity_reason}));
        auto read = Identity::read(identity_path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().chain(),
                  (std::vector<std::string>{"identity file " + identity_path.string() + " exists but cannot be read",
                                            identity_reason}));
    }
    // At the limit, and through a link to a regular file, files are read as before.
    std::string text = R"({"max_events": 7})";
    // Padded with spaces, which JSON permits after a value, to exactly the limit. The limit itself
    // is thus allowed and one byte more is not.
    text.resize(config::kMaxConfigFileBytes, ' ');
    write_text(dir / "full.json", text);
    // The link's target is relative and is resolved from the directory of the link, so it works
    // wherever the temporary directory is.
    std::filesystem::create_symlink("full.json", dir / "link.json");
    auto cfg = config::AgentConfig::load_with_env(dir / "link.json", [](const std::string&) {
        return std::optional<std::string>();
    });
    ASSERT_TRUE(cfg.ok()) << cfg.error().report();
    EXPECT_EQ(cfg->max_events, 7u);
    // A missing identity is no fault, since it is the normal state before one has been saved.
    EXPECT_TRUE(Identity::check_path(dir / "missing.json").ok());
}

// A file that exists but holds no identity counts as none, and says why.
TEST(IdentityFile, ReadTellsAMissingFileFromAnUnusableOne) {
    TempDir dir;
    // The result has two layers: an error means that a file is there but unusable, and a success
    // with an empty optional means that there is no file. Check ok() before looking at the
    // optional.
    auto missing = Identity::read(dir / "missing.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    write_text(dir / "identity.json", R"({"agent_id": "a", "client_id": "c"})");
    auto partial = Identity::read(dir / "identity.json");
    ASSERT_FALSE(partial.ok());
    ASSERT_EQ(partial.error().chain().size(), 2u);
    EXPECT_EQ(partial.error().message(),
              "identity file " + (dir / "identity.json").string() + " exists but holds no valid identity");
    // The cause has to name the missing key; the rest of its wording is left open.
    EXPECT_NE(partial.error().chain()[1].find("client_secret"), std::string::npos) << partial.error().chain()[1];
    // load() drops the reason and reports the same partial file as simply absent.
    EXPECT_FALSE(Identity::load(dir / "identity.json").has_value());
}

// The temporary file is made before anything is written, so a directory that cannot take the
// identity fails first; dropped uncommitted, it leaves nothing behind.
TEST(IdentityFile, PrepareSaveProvesTheDirectoryTakesTheFile) {
    TempDir dir;
    const auto path = dir / "id/identity.json";
    {
        // The inner block ends the life of pending without a commit, and its destructor then has
        // to remove the temporary file. The directory it made stays behind, empty.
        auto pending = Identity::prepare_save(path);
        ASSERT_TRUE(pending.ok()) << pending.error().report();
        EXPECT_EQ(mode_of(dir / "id"), 0700u);
        int files = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "id")) ++files;
        EXPECT_EQ(files, 1);  // the temporary file
        // The final name must not appear before commit(), otherwise a reader could find an
        // identity file without content.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "id"));

    // Leftovers of saves a crash interrupted go; a file that only looks alike stays.
    write_text(dir / "id/.identity.json.tmp-Ab12Cd", "");
    // This leftover holds a complete old identity, secret included, so removing it matters more
    // than tidiness. The two names that go end in six characters after "tmp-", and the one that is
    // kept ends in five.
    write_text(dir / "id/.identity.json.tmp-Ef34Gh", identity::serialize({"old", "c", "s"}));
    write_text(dir / "id/.identity.json.tmp-other", "kept");
    auto pending = Identity::prepare_save(path);
    ASSERT_TRUE(pending.ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "id/.identity.json.tmp-Ab12Cd"));
    EXPECT_FALSE(std::filesystem::exists(dir / "id/.identity.json.tmp-Ef34Gh"));
    EXPECT_EQ(read_text(dir / "id/.identity.json.tmp-other"), "kept");
    ASSERT_TRUE(pending->commit({"a", "c", "s"}).ok());
    EXPECT_EQ(Identity::load(path), (Identity{"a", "c", "s"}));
    EXPECT_EQ(mode_of(path), 0600u);

    // An identity the next start would refuse to read is not written.
    auto oversized = Identity::prepare_save(path);
    ASSERT_TRUE(oversized.ok());
    // The secret alone is as long as the limit, so the JSON around it takes the file over. The
    // refusal comes at commit, as the content is not known before, and the identity saved earlier
    // must survive it.
    auto refused = oversized->commit({"a", "c", std::string(identity::kMaxIdentityFileBytes, 's')});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "writing identity file " + path.string());
    EXPECT_EQ(Identity::load(path), (Identity{"a", "c", "s"}));

    // A directory nobody may create files in (for root: one of the kernel's own).
    const auto blocked = ::geteuid() == 0 ? std::filesystem::path("/proc/identity.json") : dir / "ro/identity.json";
    // A mode of 0500 stops an ordinary user but not root, hence the path under /proc for root,
    // where the kernel itself refuses new files.
    if (::geteuid() != 0) {
        std::filesystem::create_directory(dir / "ro");
        ::chmod((dir / "ro").c_str(), 0500);
    }
    auto unwritable = Identity::prepare_save(blocked);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error().message(), "writing identity file " + blocked.string());
}

// Starting without a file or its directory, enrollment creates both and writes no defaults for
// other fields.
TEST(ConfigWriteBack, MissingFileGetsExactlyTheTwoKeys) {
    TempDir dir;
    auto path = dir / "etc/config.json";
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(path, "https://cloud", config::SourceKind::snmp).ok());
    EXPECT_EQ(read_text(path), "{\n  \"cloud_url\": \"https://cloud\",\n  \"source\": \"snmp\"\n}");
    // The process umask can be read only by setting it, so it is set to 0 and put back at once.
    // With a umask of 022 the expected mode is 0666 & ~022 = 0644. A file created here holds no
    // SNMP credentials, so it needs no tighter mode.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(path), 0666u & ~mask);
}

// The write-back works on the JSON and not on an AgentConfig. That is why the unknown "weird" and
// even a log_level of the wrong type, 7, come through, although a load would refuse the latter.
TEST(ConfigWriteBack, MergesSortsKeepsUnknownsAndModeAndIsIdempotent) {
    TempDir dir;
    auto path = dir / "config.json";
    write_text(path, R"({"source": "usb", "max_events": 12, "cloud_url": "old", "weird": {"b": [1, 2.50], "a": null},
                         "log_level": 7, "snmp": {"targets": [{"port": 1161, "host": "h"}]}})");
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(path, "https://new", config::SourceKind::mock).ok());
    // Keys are sorted in nested objects too, so host now stands before port, while arrays keep
    // their order. Numbers are written anew: 2.50 becomes 2.5.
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
    // Repeating the same enrollment must give identical bytes, so running it twice leaves no
    // difference in the file.
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(path, "https://new", config::SourceKind::mock).ok());
    EXPECT_EQ(read_text(path), expected);
}

// Renaming a new file over the link's own name would turn the link into a regular file and leave
// real.json outdated. The write has to follow the link and replace what it points to.
TEST(ConfigWriteBack, ALinkStaysALinkAndOwnerAndGroupAreKept) {
    TempDir dir;
    auto real = dir / "real.json";
    auto link = dir / "config.json";
    write_text(real, R"({"max_events": 3})");
    std::filesystem::create_symlink("real.json", link);
    const bool root = ::geteuid() == 0;
    // Only root may give a file to another user. The ids differ from root's own, so a replacement
    // that forgot to restore them would show 0 instead.
    if (root) ASSERT_EQ(::chown(real.c_str(), 1, 2), 0);  // daemon:bin, say
    ::chmod(real.c_str(), 0640);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(link, "https://new", config::SourceKind::mock).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(real), "{\n  \"cloud_url\": \"https://new\",\n  \"max_events\": 3,\n  \"source\": \"mock\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The mask strips the file type from st_mode and keeps the permission bits together with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 2u);
    }
    // No temporary file is left next to either name.
    std::set<std::string> names;
    // Comparing the whole directory listing catches a leftover under whatever name it might have.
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
    // The first two are valid JSON that has no keys to merge into, and the third cannot be parsed.
    // The messages keep these apart.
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
        // The old text has to be there byte for byte, because a refusal must come before anything
        // is written.
        EXPECT_EQ(read_text(path), c.text);
    }
    auto unreadable = config::AgentConfig::persist_enrollment(dir.path(), "u", config::SourceKind::mock);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "reading config file " + dir.path().string());
    // The parent of the config path is a plain file, so the failure comes from the directory step
    // and has its own message.
    write_text(dir / "plain", "x");
    auto nodir = config::AgentConfig::persist_enrollment(dir / "plain/config.json", "u", config::SourceKind::mock);
    ASSERT_FALSE(nodir.ok());
    EXPECT_EQ(nodir.error().message(), "creating config directory " + (dir / "plain").string());
}

// Several sources are stored as one comma-separated string, not as a JSON array, which the loader
// would refuse. The order given to parse() is kept.
TEST(ConfigWriteBack, EnrollmentWritesSeveralSourcesAsOneList) {
    TempDir dir;
    auto path = dir / "config.json";
    auto both = config::SourceSet::parse("usb,snmp");
    ASSERT_TRUE(both);
    ASSERT_TRUE(config::AgentConfig::persist_enrollment(path, "https://cloud", *both).ok());
    EXPECT_EQ(read_text(path), "{\n  \"cloud_url\": \"https://cloud\",\n  \"source\": \"usb,snmp\"\n}");
}

// A found target that the file already lists is skipped and the others are appended. The return
// value counts what was appended, which lets the caller tell a new find from a known one.
TEST(ConfigWriteBack, ScannedTargetsAreAddedOnceKeepingEverythingElse) {
    config::SnmpTarget listed, fresh, v3;
    listed.host = "192.0.2.10";  // already in the file, in another case and with other credentials
    listed.community = "other";
    fresh.host = "192.0.2.11";
    fresh.port = 1161;
    fresh.community = "s3cret";
    v3.host = "2001:db8::1";
    v3.version = config::SnmpVersion::v3;
    v3.v3 = config::SnmpV3{"ops", config::SnmpSecurityLevel::auth_priv, config::SnmpAuthProto::sha256, "authpass1",
                           config::SnmpPrivProto::aes, "privpass1", ""};
    struct Case {
        const char* before;  // nullptr: no file yet
        const char* source_after;
        std::size_t added;
    };
    // Each row ends with three targets: one listed plus two new, or none plus three. In the first,
    // the listed host has no port key and still matches a find on the default port 161, so an
    // absent port has to be compared as 161. snmp is added after usb, replaces a lone mock, and
    // leaves "snmp,usb" as it is. The row without a file acts like the one with mock.
    const Case cases[] = {
        {R"({"source": "usb", "cloud_url": "https://c", "snmp": {"poll": "packed",
             "targets": [{"host": "192.0.2.10"}]}})", "usb,snmp", 2},
        {R"({"snmp": {"targets": [{"host": "192.0.2.10", "port": 161}]}})", "snmp", 2},
        {R"({"source": "mock"})", "snmp", 3},
        {R"({"source": "snmp,usb"})", "snmp,usb", 3},
        {nullptr, "snmp", 3},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "config.json";
        if (c.before) {
            write_text(path, c.before);
            ::chmod(path.c_str(), 0640);
        }
        auto added = config::AgentConfig::persist_snmp_targets(path, {listed, fresh, v3});
        ASSERT_TRUE(added.ok()) << added.error().report();
        EXPECT_EQ(*added, c.added) << (c.before ? c.before : "no file");
        // A second write of the same finds adds nothing.
        auto again = config::AgentConfig::persist_snmp_targets(path, {listed, fresh, v3});
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, 0u);
        // An existing file keeps its 0640. A file made here gets 0600 and not the umask's mode,
        // because it holds a community and v3 keys from the start.
        EXPECT_EQ(mode_of(path), c.before ? 0640u : 0600u);

        auto cfg = config::AgentConfig::load_with_env(path, [](const std::string&) { return std::nullopt; });
        ASSERT_TRUE(cfg.ok()) << cfg.error().report();
        EXPECT_EQ(cfg->source.to_string(), c.source_after);
        ASSERT_EQ(cfg->snmp.targets.size(), 3u);
        const auto& t = cfg->snmp.targets;
        // Counted from the end because new targets are appended in the order given. The first
        // entry is the file's own in some rows and the scan's in others, but the last two are the
        // same in each.
        EXPECT_EQ(t[t.size() - 2].host, "192.0.2.11");
        EXPECT_EQ(t[t.size() - 2].port, 1161);
        EXPECT_EQ(t[t.size() - 2].community, "s3cret");
        ASSERT_TRUE(t.back().v3);
        EXPECT_EQ(t.back().v3->priv_key, "privpass1");
        EXPECT_EQ(t.back().v3->auth_proto, config::SnmpAuthProto::sha256);
        EXPECT_EQ(t.back().v3->security_level, config::SnmpSecurityLevel::auth_priv);
        EXPECT_TRUE(cfg->snmp.validate().ok());
        // Only the first row holds these two settings, and they have to survive the merge.
        if (c.before && std::string(c.before).find("packed") != std::string::npos) {
            EXPECT_EQ(cfg->cloud_url, "https://c");
            EXPECT_EQ(cfg->snmp.poll, config::SnmpPollMode::packed);
        }
    }
}

TEST(ConfigWriteBack, ScannedTargetsRefuseAFileTheyCannotMergeInto) {
    config::SnmpTarget t;
    t.host = "192.0.2.1";
    // snmp or targets of the wrong type give no place to append to, "modbus" is no source list
    // that snmp could be added to, and [1] has no keys at all. Guessing would destroy what the
    // user wrote, so the file stays as it is.
    for (const char* text : {R"({"snmp": []})", R"({"snmp": {"targets": {}}})", R"({"source": "modbus"})", "[1]"}) {
        TempDir dir;
        auto path = dir / "config.json";
        write_text(path, text);
        EXPECT_FALSE(config::AgentConfig::persist_snmp_targets(path, {t}).ok()) << text;
        EXPECT_EQ(read_text(path), text);
    }
}

// The third argument says that USB devices were found as well. Without SNMP finds it adds usb
// alone, and snmp is added only when there are targets to go with it.
TEST(ConfigWriteBack, UsbUpsesFoundAddUsbToTheSources) {
    config::SnmpTarget t;
    t.host = "192.0.2.1";
    struct Case {
        const char* before;
        std::vector<config::SnmpTarget> targets;
        const char* source_after;
    };
    // For {} the default mock is replaced by usb and snmp follows, which gives "usb,snmp". With
    // snmp already in the file usb comes last, as existing entries keep their place.
    const Case cases[] = {
        {R"({"source": "mock"})", {}, "usb"},
        {R"({})", {t}, "usb,snmp"},
        {R"({"source": "snmp"})", {t}, "snmp,usb"},
        {R"({"source": "usb"})", {}, "usb"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "config.json";
        write_text(path, c.before);
        ASSERT_TRUE(config::AgentConfig::persist_snmp_targets(path, c.targets, true).ok()) << c.before;
        auto cfg = config::AgentConfig::load_with_env(path, [](const std::string&) { return std::nullopt; });
        ASSERT_TRUE(cfg.ok());
        EXPECT_EQ(cfg->source.to_string(), c.source_after) << c.before;
        EXPECT_EQ(cfg->snmp.targets.size(), c.targets.size()) << c.before;
    }
}

// A write-back that leaves credentials in the file (a scan adding a community or v3 keys, or an
// enrollment rewriting a file that holds some) leaves nothing of it readable by others, and says
// so when it took that away; group and owner keep what they had.
TEST(ConfigWriteBack, AFileHoldingCredentialsIsLeftToItsOwnerAndGroup) {
    config::SnmpTarget community, v3, bare;
    community.host = "192.0.2.20";
    community.community = "s3cret";
    v3.host = "192.0.2.21";
    v3.version = config::SnmpVersion::v3;
    v3.v3 = config::SnmpV3{"ops", config::SnmpSecurityLevel::auth_priv, config::SnmpAuthProto::sha, "authpass1",
                           config::SnmpPrivProto::aes, "privpass1", ""};
    bare.host = "192.0.2.22";
    bare.version = config::SnmpVersion::v3;
    // No keys and no protocols: a user name by itself does not count as a credential, so the mode
    // of its file stays 0644.
    bare.v3 = config::SnmpV3{"watcher", config::SnmpSecurityLevel::no_auth_no_priv, {}, {}, {}, {}, ""};
    struct Case {
        const char* what;
        const char* before;
        unsigned mode_before;
        std::function<Status(const std::filesystem::path&)> write;
        unsigned mode_after;
    };
    // Wraps a scan of one target as a write step. The inner lambda copies the target because it is
    // called later, from the table, and the count of added targets is dropped so that scans and
    // enrollments share one Status signature.
    const auto scan = [](config::SnmpTarget t) {
        return [t](const std::filesystem::path& path) -> Status {
            auto added = config::AgentConfig::persist_snmp_targets(path, {t});
            if (!added) return std::move(added).error();
            return {};
        };
    };
    const auto enroll = [](const std::filesystem::path& path) {
        return config::AgentConfig::persist_enrollment(path, "https://cloud", config::SourceKind::snmp);
    };
    // Only the bits for others are taken away: 0644 becomes 0640, 0666 becomes 0660 and 0604
    // becomes 0600. The enrollment rows add no credential themselves; what counts is whether the
    // file holds one after the write, and a write_community or a priv_key is enough.
    const Case cases[] = {
        {"a community added to a world-readable file", "{}", 0644, scan(community), 0640},
        {"v3 keys added to a file anyone may write", "{}", 0666, scan(v3), 0660},
        {"a community added to a file already kept from others", "{}", 0640, scan(community), 0640},
        {"a v3 user without keys", "{}", 0644, scan(bare), 0644},
        {"enrollment rewriting a file with a write community",
         R"({"snmp": {"targets": [{"host": "192.0.2.1", "write_community": "w"}]}})", 0604, enroll, 0600},
        {"enrollment rewriting a file with v3 keys",
         R"({"snmp": {"targets": [{"host": "192.0.2.1", "version": "3", "v3": {"user": "u", "priv_key": "p"}}]}})",
         0644, enroll, 0640},
        {"enrollment rewriting a file without credentials", R"({"snmp": {"targets": [{"host": "192.0.2.1"}]}})",
         0644, enroll, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = dir / "config.json";
        write_text(path, c.before);
        // Set explicitly, because the mode of a newly written file would otherwise depend on the
        // umask of whoever runs the tests.
        ASSERT_EQ(::chmod(path.c_str(), c.mode_before), 0);
        logging::Capture capture;
        auto written = c.write(path);
        ASSERT_TRUE(written.ok()) << written.error().report();
        EXPECT_EQ(mode_of(path), c.mode_after);
        const auto warned = capture.find("config file holds SNMP credentials; no longer readable by others");
        // The warning belongs to a change of mode. A file that was already closed to others, or
        // one without credentials, must log nothing.
        EXPECT_EQ(warned.size(), c.mode_after == c.mode_before ? 0u : 1u);
        if (!warned.empty()) EXPECT_EQ(warned[0].get("path"), path.string());
    }
}
