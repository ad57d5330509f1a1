/*
 * Exercises the event outbox through its public calls and, on disk, through a second raw SQLite
 * connection to the same file that plants rows, triggers or locks and reads back what was
 * committed. The number given to make_item picks the rule under test: 1 is telemetry, coalesced
 * per device; 2 is an event, capped with a warning; 3 is a sample, trimmed silently; other numbers
 * have no rule. Tests that need persistence close the store by ending its scope, then open the
 * path again. Later groups cover migration, damaged files, rollback, batches, journal size,
 * threads and memory.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buffer/sqlite.hpp"
#include "model/model.hpp"
#include "logging/logging.hpp"
#include "outbox_fixture.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using buffer::BufferedItem;
using buffer::SqliteBuffer;
using outbox_test::keys_of;
using outbox_test::make_item;
using outbox_test::RawDb;
using ampvigil::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Only has to exceed what a test queues before it reads the whole queue; a test with more rows
// than this would see a truncated list from queued_keys.
constexpr std::uint64_t no_limit = 1000;
// Must match the logged message word for word, because the captured records are looked up by this
// text.
constexpr const char* cap_warning = "event buffer cap exceeded; dropped oldest events";

// Throws instead of using ASSERT_TRUE, since gtest's fatal assertions only compile in functions
// returning void. An exception leaving a test body is reported as that test's failure, with the
// store's error report as its text.
std::unique_ptr<SqliteBuffer> in_memory(std::uint64_t max_events = 100, std::uint64_t max_samples = 100) {
    auto store = SqliteBuffer::open_in_memory(max_events, max_samples);
    if (!store) throw std::runtime_error(store.error().report());
    return std::move(store).value();
}

// Calling this again with the same path, once the earlier store has gone out of scope, is how the
// tests check what persisted and how they change the caps on existing rows.
std::unique_ptr<SqliteBuffer> on_disk(const std::filesystem::path& path, std::uint64_t max_events = 100,
                                      std::uint64_t max_samples = 100) {
    auto store = SqliteBuffer::open(path, max_events, max_samples);
    if (!store) throw std::runtime_error(store.error().report());
    return std::move(store).value();
}

// Returns the keys in queue order, oldest first. It goes through peek_batch, which removes
// nothing, so a test may call it between steps without disturbing the queue.
std::vector<std::string> queued_keys(buffer::Buffer& store) {
    auto items = store.peek_batch(no_limit);
    if (!items) throw std::runtime_error(items.error().report());
    return keys_of(*items);
}

// Stops at the first failed item, but ASSERT_TRUE returns from this helper only: the calling test
// is marked failed and still runs on to its own expectations.
void enqueue_all(buffer::Buffer& store, const std::vector<BufferedItem>& items) {
    for (const auto& item : items) {
        auto s = store.enqueue(item);
        ASSERT_TRUE(s) << s.error().report();
    }
}

}  // namespace

// Traced: a1 and b1 are queued, then a2 arrives for the same device as a1. The a1 row is deleted
// and a2 gets a new place at the end, which leaves b1, a2 rather than a2, b1.
TEST(OutboxEnqueue, TelemetryIsCoalescedPerDeviceAndMovesToTheBack) {
    auto store = in_memory();
    enqueue_all(*store, {make_item("a1", 1, "ups-a"), make_item("b1", 1, "ups-b"), make_item("a2", 1, "ups-a")});
    // The newest sample of each device remains; the replacement queues behind the other device.
    EXPECT_THAT(queued_keys(*store), ElementsAre("b1", "a2"));
    // Compares the whole item, not just its key, to show that the surviving row carries the
    // content of a2.
    auto items = store->peek_batch(no_limit);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->back(), make_item("a2", 1, "ups-a"));
}

TEST(OutboxEnqueue, DuplicateKeyKeepsTheFirstRowAndSucceeds) {
    auto store = in_memory();
    auto first = make_item("k", 2, "ups-a");
    auto again = first;
    // The key stays the same while the payload differs, so a store that overwrote the row on a
    // duplicate key would fail the comparison with the first item below.
    again.payload = {{"changed", true}};
    enqueue_all(*store, {first, again});
    auto items = store->peek_batch(no_limit);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front(), first);
}

// With a cap of 3, e1 to e3 fit. Adding e4 drops e1 and adding e5 drops e2, which makes two
// warnings of one dropped row each.
TEST(OutboxEnqueue, EventCapDropsOldestAndWarnsEachTime) {
    logging::Capture capture;
    auto store = in_memory(3, 100);
    enqueue_all(*store, {make_item("t", 1, "ups-a")});
    for (int i = 1; i <= 5; ++i) enqueue_all(*store, {make_item("e" + std::to_string(i), 2, "ups-a")});
    // Only events count against the cap; the telemetry row stays.
    EXPECT_THAT(queued_keys(*store), ElementsAre("t", "e3", "e4", "e5"));
    auto warnings = capture.find(cap_warning);
    // One warning belongs to each enqueue that went over the cap; the enqueues that stayed within
    // it log nothing.
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) {
        EXPECT_EQ(w.level, logging::Level::warn);
        EXPECT_EQ(w.target, "ampvigil::buffer::sqlite");
        EXPECT_EQ(w.get("dropped"), "1");
        EXPECT_EQ(w.get("cap"), "3");
    }
}

// Four samples against a cap of 2: s3 pushes out s1 and s4 pushes out s2. Unlike the event cap
// this is normal operation, so the capture must hold no record at all, not merely no cap warning.
TEST(OutboxEnqueue, SamplesAreTrimmedToTheNewestWithoutWarning) {
    logging::Capture capture;
    auto store = in_memory(100, 2);
    for (int i = 1; i <= 4; ++i) enqueue_all(*store, {make_item("s" + std::to_string(i), 3, "ups-a")});
    EXPECT_THAT(queued_keys(*store), ElementsAre("s3", "s4"));
    EXPECT_THAT(capture.records(), IsEmpty());
}

// Both caps are 1 and two rows share kind and device, so any coalescing, cap or trim wrongly
// applied to these kinds would lose a row.
TEST(OutboxEnqueue, OtherKindsHaveNoRule) {
    auto store = in_memory(1, 1);
    enqueue_all(*store, {make_item("x1", 7, "ups-a"), make_item("x2", 7, "ups-a"), make_item("x3", 0, "ups-a")});
    EXPECT_THAT(queued_keys(*store), ElementsAre("x1", "x2", "x3"));
}

// A cap taken literally as zero would delete each event or sample right after its insert. Raising
// it to one keeps the newest of each kind: e2 and s2.
TEST(OutboxEnqueue, CapsOfZeroActAsOne) {
    auto store = in_memory(0, 0);
    EXPECT_EQ(store->max_events(), 1u);
    EXPECT_EQ(store->max_samples(), 1u);
    enqueue_all(*store, {make_item("e1", 2, "d"), make_item("e2", 2, "d"), make_item("s1", 3, "d"),
                         make_item("s2", 3, "d")});
    EXPECT_THAT(queued_keys(*store), ElementsAre("e2", "s2"));
}

TEST(OutboxEnqueue, CapsApplyEvenWhenTheKeyWasAlreadyQueued) {
    // Rows queued under larger caps are cut down by the next enqueue of their kind, even one
    // whose key is a duplicate and inserts nothing.
    TempDir dir;
    auto path = dir / "buffer.db";
    {
        // The inner scope destroys this store, so the file is closed with all six rows in it
        // before it is opened again with smaller caps.
        auto store = on_disk(path, 10, 10);
        enqueue_all(*store, {make_item("e1", 2, "d"), make_item("e2", 2, "d"), make_item("e3", 2, "d"),
                             make_item("s1", 3, "d"), make_item("s2", 3, "d"), make_item("s3", 3, "d")});
    }
    logging::Capture capture;
    auto store = on_disk(path, 1, 1);
    // Both keys are already queued, so neither call adds a row, yet both trim. Of e1, e2, e3 only
    // e3 may stay under a cap of 1, and likewise only s3 of the samples.
    enqueue_all(*store, {make_item("e1", 2, "d"), make_item("s1", 3, "d")});
    EXPECT_THAT(queued_keys(*store), ElementsAre("e3", "s3"));
    auto warnings = capture.find(cap_warning);
    // The single warning covers both dropped events, since one enqueue removed them together. The
    // sample trim also removed two rows and stays silent.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].get("dropped"), "2");
    EXPECT_EQ(warnings[0].get("cap"), "1");
}

TEST(OutboxPeek, LimitsOrderAndRoundTrip) {
    auto store = in_memory();
    // Combines what a careless round trip would damage: a non-ASCII device name, negative and
    // fractional numbers, an exponent, escaped newline and quotes, and a nested null. Kind 9 has
    // no queue rule, so nothing else touches the row.
    auto rich = make_item("rich", 9, "ups-é");
    rich.payload = json::parse_value(R"({"z":[1,-2,2.5,1e-7,"x\n\"y\""],"a":{"nested":null,"t":true}})").value();
    enqueue_all(*store, {make_item("k1", 2, "d"), make_item("k2", 3, "d"), rich});

    // A limit of zero is a valid request that yields an empty list, not an error and not "no
    // limit".
    auto none = store->peek_batch(0);
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());

    auto two = store->peek_batch(2);
    ASSERT_TRUE(two);
    EXPECT_THAT(keys_of(*two), ElementsAre("k1", "k2"));

    // The largest unsigned 64-bit value does not fit SQLite's signed integers, so the limit cannot
    // be passed on bit for bit without changing its meaning. The call must still return all three
    // rows.
    auto all = store->peek_batch(std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(all->at(0), make_item("k1", 2, "d"));
    EXPECT_EQ(all->at(2), rich);
    // Peeking removes nothing.
    EXPECT_EQ(store->depth().value(), 3u);
}

TEST(OutboxRemove, RemovesGivenKeysAndIgnoresUnknownOnes) {
    auto store = in_memory();
    enqueue_all(*store, {make_item("a", 2, "d"), make_item("b", 2, "d"), make_item("c", 2, "d")});
    // An unknown key counts as success. A caller may therefore repeat a removal without first
    // checking what is still queued.
    ASSERT_TRUE(store->remove({"zz"}));
    EXPECT_THAT(queued_keys(*store), ElementsAre("a", "b", "c"));
    // Neither the order of the keys nor an unknown one among them matters; the known ones are
    // removed all the same.
    ASSERT_TRUE(store->remove({"c", "a", "missing"}));
    EXPECT_THAT(queued_keys(*store), ElementsAre("b"));
}

// The result has one entry per given key, in the order given, not one per distinct key. A key
// named twice is counted twice and shows both steps: a stood at 1, so the second call reports 2
// and then 3. An unknown key reports 0.
TEST(OutboxRejects, CountsPerKeyInOrderWithoutCreatingRows) {
    auto store = in_memory();
    enqueue_all(*store, {make_item("a", 2, "d"), make_item("b", 1, "d")});
    using Pairs = std::vector<buffer::RejectCount>;
    EXPECT_EQ(store->record_rejects({"a"}).value(), (Pairs{{"a", 1}}));
    EXPECT_EQ(store->record_rejects({"b", "missing", "a", "a"}).value(),
              (Pairs{{"b", 1}, {"missing", 0}, {"a", 2}, {"a", 3}}));
    EXPECT_THAT(store->record_rejects({}).value(), IsEmpty());
    // Rejected rows stay queued and count in the depth; nothing was created for "missing".
    EXPECT_EQ(store->depth().value(), 2u);
    EXPECT_THAT(queued_keys(*store), ElementsAre("a", "b"));
}

// Kind 42, which has no rule, and the rejected event b both count, so the depth is the plain
// number of rows: four.
TEST(OutboxDepth, CountsEveryKind) {
    auto store = in_memory();
    EXPECT_EQ(store->depth().value(), 0u);
    enqueue_all(*store, {make_item("a", 1, "d"), make_item("b", 2, "d"), make_item("c", 3, "d"),
                         make_item("e", 42, "d")});
    ASSERT_TRUE(store->record_rejects({"b"}));
    EXPECT_EQ(store->depth().value(), 4u);
}

// Byte order puts capitals before small letters, hence UPS-c ahead of ups-a. A case-insensitive
// sort would place it last.
TEST(OutboxDevices, EachDeviceWithQueuedItemsOnceInByteOrder) {
    auto store = in_memory();
    EXPECT_THAT(store->device_uids().value(), IsEmpty());
    enqueue_all(*store, {make_item("a", 2, "ups-b"), make_item("b", 1, "ups-a"), make_item("c", 2, "ups-b"),
                         make_item("d", 2, "UPS-c")});
    EXPECT_THAT(store->device_uids().value(), ElementsAre("UPS-c", "ups-a", "ups-b"));
    // These two rows are all that ups-b had queued, so the device disappears from the list with
    // them.
    ASSERT_TRUE(store->remove({"a", "c"}));
    EXPECT_THAT(store->device_uids().value(), ElementsAre("UPS-c", "ups-a"));
}

// Declarations are replaced as a whole, read back in device order as they were written, and a
// stored one that no longer reads is left out rather than failing the rest.
TEST(OutboxDeclarations, KeptAsAWholeAcrossAReopen) {
    TempDir dir;
    const auto path = dir / "outbox.db";
    model::DeviceDecl usb;
    usb.device_uid = "usb-0764:0501-AB12";
    usb.source = 2;
    usb.identity_method = 1;
    usb.vendor = "Maker";
    usb.model = "Model 1500";
    // The trailing space is deliberate test data: the raw serial must come back exactly as
    // written, without trimming.
    usb.serial_raw = "AB12 ";
    usb.vid_pid = "0764:0501";
    usb.port_path = "1-2";
    model::DeviceDecl snmp;
    snmp.device_uid = "snmp:sysname:rack-a";
    snmp.source = 3;
    snmp.identity_method = 4;
    snmp.ip = "192.0.2.7";
    snmp.sysname = "rack-a";
    snmp.capabilities = std::vector<std::string>{"beeper.mute"};
    {
        auto store = on_disk(path);
        EXPECT_THAT(store->kept_declarations().value(), IsEmpty());
        ASSERT_TRUE(store->keep_declarations({usb}));
        // Passes usb again together with snmp. As the call replaces the whole set, a device that
        // should stay has to be in every call.
        ASSERT_TRUE(store->keep_declarations({usb, snmp}));
    }
    {
        auto store = on_disk(path);
        // The order comes from the device uid, not from the call: "snmp:" sorts before "usb-"
        // although usb was passed first.
        EXPECT_THAT(store->kept_declarations().value(), ElementsAre(snmp, usb));
        // Leaves usb out, which removes its stored declaration; nothing has to delete it
        // separately.
        ASSERT_TRUE(store->keep_declarations({snmp}));
        EXPECT_THAT(store->kept_declarations().value(), ElementsAre(snmp));
    }
    // Valid JSON whose device_uid is a number instead of text, so it parses but is no declaration.
    // The raw connection is a temporary and is gone by the end of the statement, before the store
    // opens the file again.
    RawDb(path).exec("INSERT INTO declarations VALUES ('bad', '{\"device_uid\": 7}')");
    EXPECT_THAT(on_disk(path)->kept_declarations().value(), ElementsAre(snmp));
}

// ---- the database file ------------------------------------------------------------------------

TEST(OutboxFile, SchemaJournalModeAndStoredText) {
    TempDir dir;
    auto path = dir / "buffer.db";
    auto store = on_disk(path);
    auto item = make_item("k1", 2, "ups-a");
    item.payload = json::parse_value(R"({"b": [1.5, "x"], "a": 1})").value();
    enqueue_all(*store, {item, make_item("k2", 2, "ups-a")});
    ASSERT_TRUE(store->remove({"k2"}));
    enqueue_all(*store, {make_item("k3", 2, "ups-a")});

    RawDb raw(path);
    // SQLite keeps the text of the CREATE statement, so this pins names, order, types and defaults
    // of the columns. A change to the schema has to be made here as well, and files with the older
    // table need a migration.
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'outbox'"),
              "CREATE TABLE outbox ( seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT UNIQUE NOT NULL, "
              "kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload TEXT NOT NULL, created_at TEXT NOT "
              "NULL, reject_count INTEGER NOT NULL DEFAULT 0 )");
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // Besides the primary key and the unique key, one index: for the coalescing and the event cap.
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'outbox_kind_device'"),
              "CREATE INDEX outbox_kind_device ON outbox (kind, device_uid)");
    // The two are the automatic index behind the UNIQUE key and outbox_kind_device. An INTEGER
    // PRIMARY KEY is the rowid itself, and a WITHOUT ROWID table is stored in its primary key's
    // own tree, so neither adds an entry.
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), "2");
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'declarations'"),
              "CREATE TABLE declarations (device_uid TEXT PRIMARY KEY, declaration TEXT NOT NULL) WITHOUT ROWID");

    auto rows = raw.rows("SELECT seq, idempotency_key, kind, device_uid, ts_device, payload, created_at, "
                         "reject_count FROM outbox ORDER BY seq");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "k1");
    EXPECT_EQ(rows[0][2], "2");
    EXPECT_EQ(rows[0][3], "ups-a");
    EXPECT_EQ(rows[0][4], "2026-03-01T10:15:42Z");
    // The payload went in with b first and with spaces; it is stored compact with its keys sorted.
    EXPECT_EQ(rows[0][5], R"({"a":1,"b":[1.5,"x"]})");
    EXPECT_TRUE(std::regex_match(rows[0][6], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << rows[0][6];
    EXPECT_EQ(rows[0][7], "0");
    // The removed row's seq is never handed out again.
    EXPECT_EQ(rows[1][1], "k3");
    // k1, k2 and k3 took consecutive numbers, so k3 is two after k1 even though k2 was gone by
    // then. Without AUTOINCREMENT, SQLite would use the highest remaining number plus one and give
    // k3 the number of k2.
    EXPECT_EQ(std::stoll(rows[1][0]), std::stoll(rows[0][0]) + 2);
}

// The stored time has whole seconds, so both bounds are rounded down too. If the row is written at
// 10.7 s it stores 10, which would lie before an unrounded lower bound of 10.7.
TEST(OutboxFile, CreatedAtIsTheCurrentUtcTime) {
    TempDir dir;
    auto path = dir / "buffer.db";
    auto store = on_disk(path);
    auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    enqueue_all(*store, {make_item("k", 2, "d")});
    auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    RawDb raw(path);
    // SQLite reads the stored text as a UTC date-time and converts it to seconds since 1970.
    auto stored = std::stoll(raw.text("SELECT strftime('%s', created_at) FROM outbox"));
    EXPECT_GE(stored, before.time_since_epoch().count());
    EXPECT_LE(stored, after.time_since_epoch().count());
}

// SQLite creates a missing database file but no directories, so open has to make all three levels
// first.
TEST(OutboxFile, CreatesMissingDirectories) {
    TempDir dir;
    auto path = dir / "var/lib/ampvigil/buffer.db";
    auto store = on_disk(path);
    enqueue_all(*store, {make_item("k", 2, "d")});
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(OutboxFile, ContentSurvivesReopening) {
    TempDir dir;
    auto path = dir / "buffer.db";
    {
        auto store = on_disk(path);
        enqueue_all(*store, {make_item("a", 1, "d"), make_item("b", 2, "d")});
        ASSERT_TRUE(store->record_rejects({"b"}));
    }
    auto store = on_disk(path);
    EXPECT_THAT(queued_keys(*store), ElementsAre("a", "b"));
    // The count continues from the 1 recorded before the file was closed. Had rejects been kept in
    // memory only, this would be 1 again.
    EXPECT_EQ(store->record_rejects({"b"}).value().at(0).second, 2u);
}

TEST(OutboxFile, OpenFailuresCarryTheirContext) {
    TempDir dir;
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    std::ofstream(dir / "plain-file") << "x";
    // The parent "directory" is a file: it cannot be created, and the open reports it.
    auto blocked = dir / "plain-file/buffer.db";
    auto opened = SqliteBuffer::open(blocked, 1, 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "opening buffer db " + blocked.string());
    // Two links: the context added by open and the underlying cause.
    EXPECT_EQ(opened.error().chain().size(), 2u);

    // A file that is not a database opens lazily and then fails at the table.
    auto garbage = dir / "garbage.db";
    std::ofstream(garbage) << std::string(4096, 'g');
    auto broken = SqliteBuffer::open(garbage, 1, 1);
    ASSERT_FALSE(broken);
    // Opening an SQLite connection does not read the file's content, so the bad header only shows
    // when the first statement runs. That is why the context names the table and not the opening.
    EXPECT_EQ(broken.error().message(), "creating outbox table");
    EXPECT_THAT(broken.error().report(), ::testing::HasSubstr("file is not a database"));
}

TEST(OutboxFile, AFileThisProcessCannotWriteFailsToOpen) {
    TempDir dir;
    const auto path = dir / "buffer.db";
    // Creates a valid database first, so that the later failure can only come from the file mode.
    // The store is a temporary and is closed again before the permissions change.
    ASSERT_TRUE(SqliteBuffer::open(path, 1, 1));
    // Opens up the directory so that the unprivileged child can reach the file, and so that the
    // mode of the file alone decides the outcome.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    // Returns 0 when the open failed with the expected report, 1 when it succeeded.
    const auto attempt = [&] {
        auto opened = SqliteBuffer::open(path, 1, 1);
        if (opened) return 1;
        // Compares the complete report. Any other error gives 2, which keeps a wrong reason apart
        // from an unexpected success when only the exit status comes back from the child.
        return opened.error().report() == "opening buffer db " + path.string() +
                                                 ": the file is not writable by this process"
                   ? 0
                   : 2;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(attempt(), 0);
        return;
    }
    // Root writes any file: try as an unprivileged user in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the process has given up user 0 it may no longer
        // change its group. Status 3 means that dropping the privileges failed, so the open was
        // never tried.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // Leaves with _exit so that the child runs no destructors or exit handlers and does not go
        // on with the remaining tests as a second copy of the runner.
        _exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OutboxFile, UriLookalikePathIsAPlainFileName) {
    // "file:" names with a query could otherwise reopen the store read-only or in memory.
    TempDir dir;
    // Only a relative name can start with "file:", so the test has to change the working
    // directory. That setting belongs to the whole process, hence the saved previous one.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto store = SqliteBuffer::open("file:buffer.db?mode=memory", 1, 1);
    // Restored before the first assertion, because a failing ASSERT_TRUE returns at once and would
    // leave later tests in a temporary directory.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(store) << store.error().report();
    enqueue_all(**store, {make_item("k", 2, "d")});
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file:buffer.db?mode=memory"));
}

TEST(OutboxFile, MigratesATableWithoutRejectCount) {
    TempDir dir;
    auto path = dir / "buffer.db";
    {
        // Builds the table with every column but reject_count and one row in it. The scope closes
        // this connection before the store opens the file.
        RawDb raw(path);
        raw.exec("CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT UNIQUE NOT NULL, "
                 "kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload TEXT NOT NULL, "
                 "created_at TEXT NOT NULL)");
        raw.exec("INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at) "
                 "VALUES ('old', 2, 'd', 't', '{\"v\":1}', '2025-01-01T00:00:00Z')");
    }
    auto store = on_disk(path);
    {
        RawDb raw(path);
        // The migration has to give existing rows a count of zero; otherwise the next reject of
        // the old row could not come out as 1.
        EXPECT_EQ(raw.text("SELECT reject_count FROM outbox WHERE idempotency_key = 'old'"), "0");
    }
    EXPECT_EQ(store->record_rejects({"old"}).value().at(0).second, 1u);
    auto items = store->peek_batch(no_limit);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().payload, json::Value({{"v", 1}}));
    // A second open finds the column present and leaves it alone.
    store.reset();
    // Adding a column that already exists is an error in SQLite, so an open that migrated blindly
    // would fail here. The count of 2 also shows that the recorded value was not reset.
    auto reopened = on_disk(path);
    EXPECT_EQ(reopened->record_rejects({"old"}).value().at(0).second, 2u);
}

// A file written before the index existed gets it at open; the statements that used to read the
// whole table for every sample and every event go through it, and keep their rules.
TEST(OutboxFile, AnOlderFileGetsTheKindDeviceIndex) {
    TempDir dir;
    auto path = dir / "buffer.db";
    {
        RawDb raw(path);
        raw.exec("CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT UNIQUE NOT NULL, "
                 "kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload TEXT NOT NULL, "
                 "created_at TEXT NOT NULL, reject_count INTEGER NOT NULL DEFAULT 0)");
        raw.exec("INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at) VALUES "
                 "('old-a', 1, 'ups-a', 't', '{}', 'c'), ('old-b', 1, 'ups-b', 't', '{}', 'c'),"
                 "('old-e', 2, 'ups-a', 't', '{}', 'c')");
    }
    // An event cap of 1 lets the single new event below push out old-e; samples keep the default
    // cap.
    auto store = on_disk(path, 1);
    {
        RawDb raw(path);
        EXPECT_EQ(raw.text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'outbox_kind_device'"),
                  "1");
        // Literal forms of the coalescing delete and the event count. They are only explained,
        // never run, so the rows stay for the enqueue below.
        const char* statements[] = {"DELETE FROM outbox WHERE kind = 1 AND device_uid = 'ups-a'",
                                    "SELECT COUNT(*) FROM outbox WHERE kind = 2"};
        for (const char* sql : statements) {
            auto plan = raw.rows(std::string("EXPLAIN QUERY PLAN ") + sql);
            ASSERT_FALSE(plan.empty());
            // The last column of EXPLAIN QUERY PLAN is the readable description, which names the
            // index when one is used. A full scan of the table would not mention it.
            EXPECT_THAT(plan.front().back(), ::testing::HasSubstr("outbox_kind_device")) << sql;
        }
    }
    // new-a coalesces old-a away, and new-e exceeds the cap of 1 and pushes out old-e. Only old-b
    // is left of the old rows, at the front.
    enqueue_all(*store, {make_item("new-a", 1, "ups-a"), make_item("new-e", 2, "ups-b")});
    EXPECT_THAT(queued_keys(*store), ElementsAre("old-b", "new-a", "new-e"));
    // A second open finds the index there and leaves it alone.
    store.reset();
    EXPECT_THAT(queued_keys(*on_disk(path)), ElementsAre("old-b", "new-a", "new-e"));
}

// Payload text handed in as text is stored and handed back byte for byte; peek_batch reads the
// same rows as trees.
TEST(OutboxFile, StoredTextIsKeptAsItIs) {
    auto store = in_memory();
    // The first payload would change if it were parsed and written again: its keys are unsorted
    // and 1.50 would become 1.5. The second is not JSON at all and must still be accepted, since
    // this path takes text as it is.
    const std::vector<buffer::StoredItem> items = {{"k1", 2, "d", "t", R"({"z":1,"a":[1.50]})"},
                                                   {"k2", 3, "", "", "not json"}};
    ASSERT_TRUE(store->enqueue_stored(items));
    auto stored = store->peek_stored(no_limit);
    ASSERT_TRUE(stored) << stored.error().report();
    EXPECT_EQ(*stored, items);
    auto trees = store->peek_batch(no_limit);
    ASSERT_TRUE(trees);
    ASSERT_EQ(trees->size(), 2u);
    EXPECT_EQ(trees->at(0), (BufferedItem{"k1", 2, "d", "t", json::parse_value(R"({"a":[1.5],"z":1})").value()}));
    // Unreadable text becomes a null payload rather than an error, so one such row does not block
    // the items around it.
    EXPECT_EQ(trees->at(1), (BufferedItem{"k2", 3, "", "", json::Value(nullptr)}));
}

// A file the store cannot use fails at open with the reason, instead of failing every
// enqueue and drain afterwards.
TEST(OutboxFile, ForeignOrDamagedFilesFailToOpen) {
    struct Case {
        const char* name;
        // Builds the file at the given path. Any connection it uses has to be closed on return,
        // since the open under test follows directly.
        std::function<void(const std::filesystem::path&)> make;
        // The outermost message, compared in full: it names the step of open that refused the
        // file.
        const char* context;
        // Only has to appear somewhere in the report, which leaves room for the texts around it.
        const char* reason;
    };
    const Case cases[] = {
        {"another program's outbox table",
         [](const std::filesystem::path& path) {
             RawDb raw(path);
             raw.exec("CREATE TABLE outbox (id INTEGER PRIMARY KEY, message TEXT NOT NULL, sent INTEGER)");
             raw.exec("INSERT INTO outbox (message) VALUES ('hello')");
         },
         "checking outbox table",
         "the outbox table is not this agent's: it lacks seq, idempotency_key, kind, device_uid, ts_device, payload, "
         "created_at; has id, message, sent besides"},
        {"an outbox table without a payload",
         [](const std::filesystem::path& path) {
             RawDb raw(path);
             // Everything is there except payload, so the report must name just that one column
             // and list no extra ones.
             raw.exec("CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT UNIQUE NOT "
                      "NULL, kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, created_at TEXT NOT NULL)");
         },
         "checking outbox table", "the outbox table is not this agent's: it lacks payload"},
        {"a damaged page",
         [](const std::filesystem::path& path) {
             {
                 // The scope matters: when the last connection closes, SQLite copies the journal
                 // into the main file, so the size taken afterwards covers all the rows.
                 auto store = on_disk(path, 1000, 1000);
                 for (int i = 0; i < 200; ++i) {
                     auto item = make_item("key-" + std::to_string(i), 2, "d");
                     // The filler alone comes to 200 times 300, or 60,000 bytes. With the other
                     // columns and the indexes the file passes the 65,536 bytes required below.
                     item.payload = json::Value({{"filler", std::string(300, 'x')}});
                     ASSERT_TRUE(store->enqueue(item));
                 }
             }
             // The last page holds rows; scribbling over it leaves the schema readable.
             const auto size = std::filesystem::file_size(path);
             // More than 16 blocks of 4096 bytes ensures that the overwritten block at the end is
             // far from the start of the file, where the schema is.
             ASSERT_GT(size, 16u * 4096);
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(size - 4096));
             const std::string garbage(4096, '\xA5');
             f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         },
         "checking database integrity", "database disk image is malformed"},
        {"not a database",
         [](const std::filesystem::path& path) { std::ofstream(path) << std::string(4096, 'g'); },
         "creating outbox table", "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "buffer.db";
        c.make(path);
        // A fatal assertion inside make returns from that lambda only. Without this check the loop
        // would go on to open a half-built file.
        if (::testing::Test::HasFatalFailure()) return;
        auto opened = SqliteBuffer::open(path, 10, 10);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.context);
        EXPECT_THAT(opened.error().report(), ::testing::HasSubstr(c.reason));
    }
}

TEST(OutboxFile, CorruptRowsAreReadLeniently) {
    TempDir dir;
    auto path = dir / "buffer.db";
    auto store = on_disk(path);
    RawDb raw(path);
    // Written past the store on purpose, since its own calls would not produce such values. The
    // store's connection stays open and sees the rows at its next read.
    raw.exec("INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at) VALUES "
             "('bad-json', 2, 'd', 't', '{not json', 'c'),"
             "('nulls', 258, NULL, NULL, '[1]', 'c'),"
             "('blob-device', 1, x'7570732d61', NULL, '\"s\"', 'c')");
    auto items = store->peek_batch(no_limit);
    ASSERT_TRUE(items) << items.error().report();
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ(items->at(0), (BufferedItem{"bad-json", 2, "d", "t", json::Value(nullptr)}));
    // The kind is held in 8 bits, so 258 comes back as 258 - 256 = 2. NULL in the two optional
    // text columns reads as an empty string.
    EXPECT_EQ(items->at(1), (BufferedItem{"nulls", 2, "", "", json::Value::array({1})}));
    // The blob holds the same bytes as the text ups-a and is accepted as such for the device,
    // unlike a blob in the key or the payload, which fails the peek.
    EXPECT_EQ(items->at(2), (BufferedItem{"blob-device", 1, "ups-a", "", json::Value("s")}));
}

// Strict where the test above is lenient: key, kind and payload must have their declared types,
// and a single bad row fails the whole peek instead of being skipped.
TEST(OutboxFile, WrongColumnTypesFailThePeek) {
    struct Case {
        const char* values;
        const char* message;
    };
    // SQLite lets these values in because a column type is only a preference: 'two' and 2.5 cannot
    // become integers without loss and stay as they are, and a blob is never converted. The index
    // in each message is the position in the row as peek reads it, where payload is the fifth
    // column, so 4.
    const Case cases[] = {
        {"(x'6b', 2, 'd', 't', '{}', 'c')", "invalid column type blob at index 0, name idempotency_key; expected text"},
        {"('k', 'two', 'd', 't', '{}', 'c')", "invalid column type text at index 1, name kind; expected integer"},
        {"('k', 2.5, 'd', 't', '{}', 'c')", "invalid column type real at index 1, name kind; expected integer"},
        {"('k', 2, 'd', 't', x'7b7d', 'c')", "invalid column type blob at index 4, name payload; expected text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        TempDir dir;
        auto path = dir / "buffer.db";
        auto store = on_disk(path);
        // Queued before the bad row, so that a peek limited to one item ends before reaching it.
        enqueue_all(*store, {make_item("good", 2, "d")});
        RawDb raw(path);
        raw.exec(std::string("INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, "
                             "created_at) VALUES ") + c.values);
        auto items = store->peek_batch(no_limit);
        ASSERT_FALSE(items);
        EXPECT_EQ(items.error().report(), c.message);
        // The good row alone can still be peeked.
        EXPECT_THAT(keys_of(store->peek_batch(1).value()), ElementsAre("good"));
    }
}

// ---- transactions -----------------------------------------------------------------------------

TEST(OutboxTransactions, FailurePartWayRollsBackEverything) {
    TempDir dir;
    auto path = dir / "buffer.db";
    auto store = on_disk(path);
    enqueue_all(*store, {make_item("a", 2, "d"), make_item("poison", 2, "d"), make_item("b", 2, "d")});
    RawDb raw(path);
    // The trigger belongs to the database, so it also fires for the store's connection.
    // RAISE(ABORT) undoes only the statement that hit it; what earlier statements of the same call
    // changed comes back only through a rollback of the transaction.
    raw.exec("CREATE TRIGGER no_delete BEFORE DELETE ON outbox WHEN old.idempotency_key = 'poison' "
             "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END");
    raw.exec("CREATE TRIGGER no_update BEFORE UPDATE ON outbox WHEN old.idempotency_key = 'poison' "
             "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END");

    auto removed = store->remove({"a", "poison", "b"});
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().report(), ::testing::HasSubstr("poisoned row"));
    // One link only: the SQLite error is passed on without an added context.
    EXPECT_EQ(removed.error().chain().size(), 1u);
    EXPECT_THAT(queued_keys(*store), ElementsAre("a", "poison", "b"));

    auto counted = store->record_rejects({"a", "poison"});
    ASSERT_FALSE(counted);
    EXPECT_THAT(counted.error().report(), ::testing::HasSubstr("poisoned row"));
    // Read through the other connection, so it shows the committed state: the increment of a,
    // listed before poison, was undone.
    EXPECT_EQ(raw.text("SELECT reject_count FROM outbox WHERE idempotency_key = 'a'"), "0");

    // No transaction was left open: later changes are committed and visible to others.
    enqueue_all(*store, {make_item("c", 2, "d")});
    ASSERT_TRUE(store->remove({"a"}));
    EXPECT_EQ(raw.text("SELECT group_concat(k) FROM (SELECT idempotency_key AS k FROM outbox ORDER BY seq)"),
              "poison,b,c");
}

TEST(OutboxTransactions, BusyDatabaseFailsCleanly) {
    TempDir dir;
    auto path = dir / "buffer.db";
    auto store = on_disk(path);
    enqueue_all(*store, {make_item("a", 2, "d")});
    // Another connection holds the write lock, so every change of ours fails as busy.
    RawDb raw(path);
    // In WAL mode this still lets other connections read but takes the only write lock, so the
    // store's changes cannot start.
    raw.exec("BEGIN EXCLUSIVE");
    // Never committed. The ROLLBACK below brings the row back, which is why a is still queued at
    // the end.
    raw.exec("DELETE FROM outbox");
    EXPECT_FALSE(store->remove({"a"}));
    EXPECT_FALSE(store->record_rejects({"a"}));
    EXPECT_FALSE(store->enqueue(make_item("b", 2, "d")));
    // Empty key lists return at once, without a statement.
    EXPECT_TRUE(store->remove({}));
    EXPECT_THAT(store->record_rejects({}).value(), IsEmpty());
    raw.exec("ROLLBACK");
    // Nothing changed, and the store works again once the lock is gone.
    EXPECT_THAT(queued_keys(*store), ElementsAre("a"));
    // A count of 1 and not 2 shows that the refused call above left no increment behind.
    EXPECT_EQ(store->record_rejects({"a"}).value().at(0).second, 1u);
    ASSERT_TRUE(store->remove({"a"}));
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM outbox"), "0");
}

// A failed enqueue does not always mean that the item is missing. Coalescing runs before the
// insert, so its failure leaves the item out; the sample trim and the event cap run after it, so
// their failure is reported while the new row stays queued.
TEST(OutboxTransactions, EnqueueFailuresCarryTheStep) {
    TempDir dir;
    auto path = dir / "buffer.db";
    auto store = on_disk(path, 1, 1);
    RawDb raw(path);
    struct Case {
        const char* trigger;
        BufferedItem item;
        const char* context;  // empty: the SQLite error alone
    };
    const Case cases[] = {
        {"BEFORE DELETE ON outbox WHEN old.kind = 1", make_item("t2", 1, "d"), "coalesce snapshot"},
        {"BEFORE INSERT ON outbox", make_item("x", 7, "d"), "insert outbox row"},
        {"BEFORE DELETE ON outbox WHEN old.kind = 3", make_item("s2", 3, "d"), "trim samples"},
        {"BEFORE DELETE ON outbox WHEN old.kind = 2", make_item("e2", 2, "d"), ""},
    };
    // Gives each deleting trigger a row to refuse. The caps of 1 are exactly filled, so s2 and e2
    // each force a deletion.
    enqueue_all(*store, {make_item("t1", 1, "d"), make_item("s1", 3, "d"), make_item("e1", 2, "d")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        raw.exec(std::string("CREATE TRIGGER fail ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        auto s = store->enqueue(c.item);
        // Dropped before anything is asserted, so that each case meets its own trigger only and
        // the fixed name is free for the next one.
        raw.exec("DROP TRIGGER fail");
        ASSERT_FALSE(s);
        if (*c.context) {
            // The context names the step that failed, with the SQLite error as the second link.
            // The event cap adds none, hence the empty entry in the table.
            EXPECT_EQ(s.error().message(), c.context);
            EXPECT_EQ(s.error().chain().size(), 2u);
        } else {
            EXPECT_EQ(s.error().chain().size(), 1u);
        }
        EXPECT_THAT(s.error().report(), ::testing::HasSubstr("refused"));
    }
    // Nothing was inserted after a failed coalesce or insert; trims and caps kept the new row.
    EXPECT_THAT(queued_keys(*store), ElementsAre("t1", "s1", "e1", "s2", "e2"));
}

// ---- several items in one commit ----------------------------------------------------------

TEST(OutboxEnqueueMany, KeepsEveryRuleAndTheOrderOfOneByOne) {
    // Each sequence goes into one store item by item and into another in one call: coalescing,
    // the sample trim, the event cap and duplicate keys must leave the same queue.
    const std::vector<std::vector<BufferedItem>> sequences = {
        {make_item("a1", 1, "ups-a"), make_item("b1", 1, "ups-b"), make_item("e1", 2, "ups-a"),
         make_item("a2", 1, "ups-a"), make_item("e2", 2, "ups-b")},
        {make_item("e1", 2, "d"), make_item("e2", 2, "d"), make_item("e3", 2, "d"), make_item("e4", 2, "d")},
        {make_item("s1", 3, "d"), make_item("s2", 3, "d"), make_item("s3", 3, "d"), make_item("t1", 1, "d")},
        {make_item("k", 2, "d"), make_item("k", 2, "d"), make_item("t1", 1, "d"), make_item("t1", 1, "d")},
    };
    // For example, the second sequence meets old-e and a cap of 3: five events come together, so
    // e2, e3 and e4 remain behind old-a. In the first, a1 replaces old-a and is itself replaced by
    // a2, giving old-e, b1, e1, a2, e2.
    for (const auto& items : sequences) {
        SCOPED_TRACE(keys_of(items).front());
        // New stores for each sequence, with caps small enough to be exceeded within it.
        auto one_by_one = in_memory(3, 2);
        auto together = in_memory(3, 2);
        // Something queued before, which the new items coalesce or push out.
        for (auto* store : {one_by_one.get(), together.get()})
            enqueue_all(*store, {make_item("old-a", 1, "ups-a"), make_item("old-e", 2, "d")});
        enqueue_all(*one_by_one, items);
        auto s = together->enqueue_many(items);
        ASSERT_TRUE(s) << s.error().report();
        EXPECT_EQ(queued_keys(*together), queued_keys(*one_by_one));
    }
}

TEST(OutboxEnqueueMany, AFailureLeavesTheQueueAsItWas) {
    TempDir dir;
    auto path = dir / "buffer.db";
    auto store = on_disk(path, 2, 100);
    enqueue_all(*store, {make_item("old-a", 1, "ups-a"), make_item("e1", 2, "d"), make_item("e2", 2, "d")});
    RawDb raw(path);
    raw.exec("CREATE TRIGGER fail BEFORE INSERT ON outbox WHEN new.idempotency_key = 'boom' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The first items coalesce old-a away and push e1 out under the cap; all of it is undone.
    auto s = store->enqueue_many({make_item("new-a", 1, "ups-a"), make_item("e3", 2, "d"), make_item("boom", 2, "d"),
                                  make_item("e4", 2, "d")});
    ASSERT_FALSE(s);
    // The context names the key of the item that failed, so the caller can tell which one of the
    // batch was refused.
    EXPECT_EQ(s.error().message(), "item boom");
    EXPECT_THAT(s.error().report(), ::testing::HasSubstr("refused"));
    // All or nothing: even new-a and e3, which had gone in before boom, are gone, and the rows
    // they displaced are back in their old places.
    EXPECT_THAT(queued_keys(*store), ElementsAre("old-a", "e1", "e2"));
    EXPECT_EQ(raw.text("SELECT COUNT(*) FROM outbox"), "3");

    // No transaction was left open; an empty call does nothing; a busy database fails cleanly.
    raw.exec("DROP TRIGGER fail");
    EXPECT_TRUE(store->enqueue_many({}));
    // The same item that was rolled back above now succeeds, so its key did not linger from the
    // failed call.
    ASSERT_TRUE(store->enqueue_many({make_item("new-a", 1, "ups-a")}));
    EXPECT_EQ(raw.text("SELECT group_concat(k) FROM (SELECT idempotency_key AS k FROM outbox ORDER BY seq)"),
              "e1,e2,new-a");
    raw.exec("BEGIN EXCLUSIVE");
    raw.exec("DELETE FROM outbox");
    EXPECT_FALSE(store->enqueue_many({make_item("x", 2, "d")}));
    raw.exec("ROLLBACK");
    EXPECT_THAT(queued_keys(*store), ElementsAre("e1", "e2", "new-a"));
}

TEST(OutboxFile, TheJournalIsCutBackOnceItStartsOver) {
    TempDir dir;
    auto path = dir / "buffer.db";
    // The caps lie well above the 80 rows, so every large row stays until the explicit removal.
    auto store = on_disk(path, 1000, 1000);
    // About 5 MiB through the journal in large rows, then all of it removed.
    const std::string filler(60 * 1024, 'x');
    std::vector<std::string> keys;
    for (int i = 0; i < 80; ++i) {
        auto item = make_item("big-" + std::to_string(i), 2, "d");
        // Each row carries 60 KiB, and 80 of them make 4,800 KiB, more than twice the size allowed
        // for the journal at the end.
        item.payload["filler"] = filler;
        keys.push_back(item.idempotency_key);
        ASSERT_TRUE(store->enqueue(item));
    }
    ASSERT_TRUE(store->remove(keys));
    // SQLite starts its journal over from the beginning only when a later write finds everything
    // in it copied to the main file. These small writes give it that occasion after the large
    // removal.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->enqueue(make_item("small-" + std::to_string(i), 2, "d")));
    auto wal = std::filesystem::path(path.string() + "-wal");
    // Checked while the store is still open, because SQLite normally deletes the journal when the
    // last connection closes.
    ASSERT_TRUE(std::filesystem::exists(wal));
    // 2u << 20 is 2,097,152 bytes, or 2 MiB. Without a size limit SQLite would overwrite the
    // journal from its start but leave the file at its largest size.
    EXPECT_LE(std::filesystem::file_size(wal), 2u << 20);
}

TEST(OutboxConcurrency, OperationsFromManyThreadsDoNotInterleave) {
    // Caps far above the 160 items in total, so rows disappear only by coalescing or by the
    // explicit removal and the final count can be predicted.
    auto store = in_memory(100000, 100000);
    constexpr int threads = 4;
    constexpr int per_thread = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // workers run; the store and the failure counter are shared by reference.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto key = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Even steps queue telemetry, odd ones events. Each thread has its own device
                // name, so its telemetry coalesces only with its own.
                auto kind = static_cast<std::uint8_t>(i % 2 ? 2 : 1);
                if (!store->enqueue(make_item(key, kind, "dev" + std::to_string(t)))) ++failures;
                if (!store->peek_batch(5) || !store->depth() || !store->record_rejects({key})) ++failures;
                // True for i = 3, 7, up to 39, which is 10 times per thread. These are all odd, so
                // only events are removed and the telemetry row is untouched.
                if (i % 4 == 3 && !store->remove({key})) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // Per thread: 20 events, of which 10 were removed, plus one coalesced telemetry row.
    EXPECT_EQ(store->depth().value(), static_cast<std::uint64_t>(threads * (10 + 1)));
}

// A backlog far larger than the page cache: reading and writing it keeps SQLite's memory near
// the connection's cache size (512 KiB), well below SQLite's default cache of 2,000 KiB, which an
// agent behind a long outage would otherwise keep filled for the rest of its run.
TEST(OutboxMemory, TheConnectionsPageCacheStaysSmallBehindABacklog) {
    TempDir dir;
    auto store = on_disk(dir.path() / "buffer.db", 100000, 100000);
    // This counter covers all of SQLite in the process, not just one connection. Taking it after
    // the store is open leaves only the growth caused by the backlog.
    const std::int64_t before = sqlite3_memory_used();
    const std::string payload(400, 'x');
    // 20 batches of 1,000 rows with 400 bytes of padding each make at least 8,000,000 bytes, many
    // times the 512 KiB cache.
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<buffer::StoredItem> items;
        for (int i = 0; i < 1000; ++i) {
            // Every row gets its own key and its own device. With a shared device, telemetry would
            // be coalesced and the backlog would never build up.
            const std::string n = std::to_string(batch * 1000 + i);
            items.push_back({"key-" + n, model::kKindTelemetry, "ups-" + n, "2026-03-01T10:15:42Z",
                             "{\"padding\":\"" + payload + "\"}"});
        }
        auto s = store->enqueue_stored(std::move(items));
        ASSERT_TRUE(s) << s.error().report();
    }
    // Reads the whole backlog back, so that every row's page passes through the cache. The
    // returned items are ordinary C++ memory and do not enter SQLite's counter.
    auto all = store->peek_stored(20000);
    ASSERT_TRUE(all) << all.error().report();
    EXPECT_EQ(all->size(), 20000u);
    const std::int64_t grown = sqlite3_memory_used() - before;
    // The limit of 1,048,576 bytes leaves room above the 512 KiB cache for SQLite's other
    // allocations, yet is about half of the 2,048,000 bytes that a filled default cache would
    // take.
    EXPECT_LT(grown, 1024 * 1024) << "SQLite holds " << grown / 1024 << " KiB more after the backlog";
}
