// The outbox on SQLite: schema and migration, the storage rules per item kind, one lock.
#include "buffer/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "buffer/sqlite_statement.hpp"
#include "logging/logging.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace ampvigil::buffer {
namespace {

constexpr const char* log_target = "ampvigil::buffer::sqlite";

constexpr const char* create_table_sql =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " idempotency_key TEXT UNIQUE NOT NULL,"
    " kind INTEGER NOT NULL,"
    " device_uid TEXT,"
    " ts_device TEXT,"
    " payload TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " reject_count INTEGER NOT NULL DEFAULT 0"
    " );";

// Databases written before reject counting existed lack the column; on newer ones this fails
// with a duplicate-column error, which is expected.
constexpr const char* add_reject_count_sql = "ALTER TABLE outbox ADD COLUMN reject_count INTEGER NOT NULL DEFAULT 0";

// A checkpoint copies the journal into the database after 256 pages (1 MiB at 4 KiB pages); the
// journal then starts over and its file is cut back to 1 MiB. A checkpoint still covers many
// cycles of a small outbox, and the file no longer stays at its largest size for good.
constexpr const char* wal_limits_sql = "PRAGMA wal_autocheckpoint = 256; PRAGMA journal_size_limit = 1048576";

// The connection's page cache, in KiB (SQLite's default is 2,000). It fills up to its size as
// the file is read, and stays that full: over the first cycles of a fleet that is the agent's
// memory growing cycle after cycle, and a backlog leaves it at its largest for good. The pages
// an enqueue or a drain touches are few (the table's and the index's paths to one device's rows,
// the batch read in order); the rest comes back from the operating system's file cache.
constexpr const char* cache_size_sql = "PRAGMA cache_size = -512";

// Every telemetry sample's enqueue deletes the device's older sample, and the event cap counts
// its kind: without this index each of them reads the whole table, which a long outage fills
// with tens of thousands of rows. Files made before it existed get it at their next open.
constexpr const char* create_kind_device_index_sql =
    "CREATE INDEX IF NOT EXISTS outbox_kind_device ON outbox (kind, device_uid)";

// Declarations of devices with queued items, as the agent last sent them (one JSON object a
// row). Files made before it existed get it at their next open; older agents leave it alone.
constexpr const char* create_declarations_table_sql =
    "CREATE TABLE IF NOT EXISTS declarations (device_uid TEXT PRIMARY KEY, declaration TEXT NOT NULL) WITHOUT ROWID";

constexpr std::string_view coalesce_sql = "DELETE FROM outbox WHERE kind = ?1 AND device_uid = ?2";
constexpr std::string_view insert_sql =
    "INSERT OR IGNORE INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view trim_samples_sql =
    "DELETE FROM outbox WHERE kind = ?1 AND seq NOT IN"
    " ( SELECT seq FROM outbox WHERE kind = ?1 ORDER BY seq DESC LIMIT ?2 )";
constexpr std::string_view count_kind_sql = "SELECT COUNT(*) FROM outbox WHERE kind = ?1";
constexpr std::string_view drop_oldest_sql =
    "DELETE FROM outbox WHERE kind = ?1 AND seq IN"
    " ( SELECT seq FROM outbox WHERE kind = ?1 ORDER BY seq ASC LIMIT ?2 )";
constexpr std::string_view peek_sql =
    "SELECT idempotency_key, kind, device_uid, ts_device, payload FROM outbox ORDER BY seq ASC LIMIT ?1";
constexpr std::string_view remove_sql = "DELETE FROM outbox WHERE idempotency_key = ?1";
constexpr std::string_view count_reject_sql =
    "UPDATE outbox SET reject_count = reject_count + 1 WHERE idempotency_key = ?1";
constexpr std::string_view read_reject_sql = "SELECT reject_count FROM outbox WHERE idempotency_key = ?1";
constexpr std::string_view depth_sql = "SELECT COUNT(*) FROM outbox";
constexpr std::string_view device_uids_sql = "SELECT DISTINCT device_uid FROM outbox ORDER BY device_uid";
constexpr std::string_view clear_declarations_sql = "DELETE FROM declarations";
constexpr std::string_view insert_declaration_sql =
    "INSERT OR REPLACE INTO declarations (device_uid, declaration) VALUES (?1, ?2)";
constexpr std::string_view declarations_sql = "SELECT declaration FROM declarations ORDER BY device_uid";

// The columns the statements below rely on, in the order of the table's definition.
constexpr std::string_view outbox_columns[] = {"seq",     "idempotency_key", "kind",       "device_uid",
                                               "ts_device", "payload",       "created_at", "reject_count"};

// A table another program made under the same name would take no item and yield none: it is
// refused at open, with the difference named.
// The first column of every row, as text.
Result<std::vector<std::string>> first_column(sqlite3* db, std::string_view sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::move(stmt).error();
    std::vector<std::string> values;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) return values;
        values.push_back(stmt->column_text(0));
    }
}

Status check_outbox_columns(sqlite3* db) {
    auto columns = first_column(db, "SELECT name FROM pragma_table_info('outbox')");
    if (!columns) return std::move(columns).error();
    const std::vector<std::string>& found = *columns;
    std::vector<std::string> missing;
    for (auto name : outbox_columns)
        if (std::find(found.begin(), found.end(), name) == found.end()) missing.emplace_back(name);
    std::vector<std::string> unexpected;
    for (const auto& name : found)
        if (std::find(std::begin(outbox_columns), std::end(outbox_columns), name) == std::end(outbox_columns))
            unexpected.push_back(name);
    if (missing.empty() && unexpected.empty()) return {};
    std::string detail;
    if (!missing.empty()) detail = fmt::format("lacks {}", fmt::join(missing, ", "));
    if (!unexpected.empty())
        detail += fmt::format("{}has {} besides", detail.empty() ? "" : "; ", fmt::join(unexpected, ", "));
    return Error(fmt::format("the outbox table is not this agent's: it {}", detail));
}

// SQLite's own check of the file's pages and indexes; a damaged file is refused at open rather
// than failing every enqueue and drain later.
Status quick_check(sqlite3* db) {
    auto rows = first_column(db, "PRAGMA quick_check");
    if (!rows) return std::move(rows).error();
    std::vector<std::string> problems = std::move(*rows);
    if (problems.size() == 1 && problems.front() == "ok") return {};
    // The first few lines say enough; a badly damaged file can yield a hundred.
    if (problems.size() > 3) problems.resize(3);
    return Error(fmt::format("the database is damaged: {}", fmt::join(problems, "; ")));
}

// The store's own lock serialises every use of the connection, so SQLite's is not needed.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// With URI names enabled, a name starting with "file:" would be read as a URI whose query can
// change how the database is opened. A configured path always means that file.
std::string literal_file_name(const std::filesystem::path& path) {
    std::string name = path.string();
    if (name.rfind("file:", 0) == 0) return "./" + name;
    return name;
}

// The name SQLite is to open the outbox by, and the flags that go with it.
struct OutboxName {
    std::filesystem::path path;
    int extra_flags = 0;
};

// Root opening an outbox in a directory another user owns (the service's) must not be led through
// a link planted there. The database and its journal files are created, or checked, here first:
// never through a link, never a file with other names, each left to the directory's owner (what
// an earlier run as root left is handed over). SQLite then opens the database by its directory's
// real path and is told to refuse a link at its name; it opens the journal files without
// following links itself, and gives those it creates to the database's owner.
Result<OutboxName> prepare_outbox_files(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (!util::untrusted_directory(dir)) return OutboxName{path};
    auto database = util::open_for_writing(path, O_RDWR, 0644);
    if (!database) return std::move(database).error();
    struct stat st {};
    const bool stated = ::fstat(*database, &st) == 0;
    ::close(*database);
    if (!stated) return Error(util::os_error(errno));
    // The journal files hold the same rows: they take the database's permissions, as SQLite gives them.
    for (const char* suffix : {"-wal", "-shm"}) {
        auto journal = path;
        journal += suffix;
        auto fd = util::open_for_writing(journal, O_RDWR, st.st_mode & 0777);
        if (!fd) return std::move(fd).error();
        ::close(*fd);
    }
    std::error_code ec;
    auto real_dir = std::filesystem::canonical(dir, ec);
    return OutboxName{ec ? path : real_dir / path.filename(), SQLITE_OPEN_NOFOLLOW};
}

template <class Bind>
Status run(StatementCache& statements, std::string_view sql, Bind&& bind) {
    auto stmt = statements.get(sql);
    if (!stmt) return std::move(stmt).error();
    bind(*stmt);
    return stmt->run();
}

// The first column of the first row, as an integer (0 when there is no row).
template <class Bind>
Result<std::int64_t> query_int(StatementCache& statements, std::string_view sql, Bind&& bind) {
    auto stmt = statements.get(sql);
    if (!stmt) return std::move(stmt).error();
    bind(*stmt);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    return *row ? stmt->column_int(0) : 0;
}

// Runs `body` inside a transaction opened by `begin`: committed when it succeeds, rolled back
// otherwise.
template <class Body>
Status in_transaction(sqlite3* db, const char* begin, Body&& body) {
    if (auto begun = exec(db, begin); !begun) return begun;
    Status status = body();
    if (status) status = exec(db, "COMMIT");
    // A failed statement or COMMIT can leave the transaction open; nothing may stay half-done.
    if (!status && !sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    return status;
}

Error column_type_error(const Statement& stmt, int col, std::string_view expected) {
    const char* actual = "null";
    switch (stmt.column_type(col)) {
        case SQLITE_INTEGER: actual = "integer"; break;
        case SQLITE_FLOAT: actual = "real"; break;
        case SQLITE_TEXT: actual = "text"; break;
        case SQLITE_BLOB: actual = "blob"; break;
        default: break;
    }
    return Error(fmt::format("invalid column type {} at index {}, name {}; expected {}", actual, col,
                             stmt.column_name(col), expected));
}

Result<StoredItem> read_item(const Statement& stmt) {
    StoredItem item;
    if (stmt.column_type(0) != SQLITE_TEXT) return column_type_error(stmt, 0, "text");
    item.idempotency_key = stmt.column_text(0);
    if (stmt.column_type(1) != SQLITE_INTEGER) return column_type_error(stmt, 1, "integer");
    item.kind = static_cast<std::uint8_t>(stmt.column_int(1) & 0xff);
    // NULL reads as the empty text; any other value as SQLite's text form of it.
    item.device_uid = stmt.column_text(2);
    item.ts_device = stmt.column_text(3);
    if (stmt.column_type(4) != SQLITE_TEXT) return column_type_error(stmt, 4, "text");
    item.payload = stmt.column_text(4);
    return item;
}

std::uint32_t to_reject_count(std::int64_t stored) {
    if (stored < 0) return 0;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    return stored > static_cast<std::int64_t>(max) ? max : static_cast<std::uint32_t>(stored);
}

}  // namespace

SqliteBuffer::SqliteBuffer(sqlite3* db, std::uint64_t max_events, std::uint64_t max_samples)
    : db_(db),
      statements_(std::make_unique<StatementCache>(db)),
      max_events_(max_events == 0 ? 1 : max_events),
      max_samples_(max_samples == 0 ? 1 : max_samples) {}

SqliteBuffer::~SqliteBuffer() {
    statements_.reset();  // finalized before the connection closes
    sqlite3_close_v2(db_);
}

Result<std::unique_ptr<SqliteBuffer>> SqliteBuffer::open(const std::filesystem::path& path, std::uint64_t max_events,
                                                         std::uint64_t max_samples) {
    if (auto parent = path.parent_path(); !parent.empty()) {
        // A failure shows up as the open error just below.
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
    }
    auto named = prepare_outbox_files(path);
    if (!named) return std::move(named).error().context(fmt::format("opening buffer db {}", path.string()));
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(literal_file_name(named->path).c_str(), &raw, open_flags | named->extra_flags, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) return sqlite_error(db.get(), rc).context(fmt::format("opening buffer db {}", path.string()));
    // SQLite falls back to read-only for a file this process may not write; the agent would then
    // run on and lose every item it collects.
    if (sqlite3_db_readonly(db.get(), "main") == 1)
        return Error("the file is not writable by this process")
            .context(fmt::format("opening buffer db {}", path.string()));
    return start(db.release(), max_events, max_samples);
}

Result<std::unique_ptr<SqliteBuffer>> SqliteBuffer::open_in_memory(std::uint64_t max_events,
                                                                   std::uint64_t max_samples) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, open_flags, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) return sqlite_error(db.get(), rc).context("opening buffer db :memory:");
    return start(db.release(), max_events, max_samples);
}

Result<std::unique_ptr<SqliteBuffer>> SqliteBuffer::start(sqlite3* raw, std::uint64_t max_events,
                                                          std::uint64_t max_samples) {
    Connection db(raw);
    sqlite3_extended_result_codes(db.get(), 1);
    // Durability settings; a database that refuses them (in memory: no WAL) still works.
    (void)exec(db.get(), "PRAGMA journal_mode = WAL");
    (void)exec(db.get(), "PRAGMA synchronous = FULL");
    (void)exec(db.get(), wal_limits_sql);
    (void)exec(db.get(), cache_size_sql);
    if (auto created = exec(db.get(), create_table_sql); !created)
        return std::move(created).error().context("creating outbox table");
    (void)exec(db.get(), add_reject_count_sql);
    if (auto s = check_outbox_columns(db.get()); !s) return std::move(s).error().context("checking outbox table");
    if (auto s = quick_check(db.get()); !s) return std::move(s).error().context("checking database integrity");
    if (auto indexed = exec(db.get(), create_kind_device_index_sql); !indexed)
        return std::move(indexed).error().context("creating outbox index");
    if (auto created = exec(db.get(), create_declarations_table_sql); !created)
        return std::move(created).error().context("creating declarations table");
    return std::unique_ptr<SqliteBuffer>(new SqliteBuffer(db.release(), max_events, max_samples));
}

namespace {

Result<StoredItem> to_stored(BufferedItem&& item) {
    StoredItem stored;
    try {
        stored.payload = json::write_compact(item.payload);
    } catch (const std::exception& e) {
        return Error(e.what()).context("serialize payload");
    }
    stored.idempotency_key = std::move(item.idempotency_key);
    stored.kind = item.kind;
    stored.device_uid = std::move(item.device_uid);
    stored.ts_device = std::move(item.ts_device);
    return stored;
}

}  // namespace

Status SqliteBuffer::enqueue(BufferedItem item) {
    auto stored = to_stored(std::move(item));
    if (!stored) return std::move(stored).error();
    const std::string created_at = util::now_rfc3339();
    // Each statement commits on its own; the lock keeps the sequence whole for this process.
    std::lock_guard lock(mutex_);
    return enqueue_locked(*stored, created_at);
}

Status SqliteBuffer::enqueue_many(std::vector<BufferedItem> items) {
    std::vector<StoredItem> stored;
    stored.reserve(items.size());
    for (auto& item : items) {
        const std::string key = item.idempotency_key;
        auto one = to_stored(std::move(item));
        if (!one) return std::move(one).error().context(fmt::format("item {}", key));
        stored.push_back(std::move(one).value());
    }
    return enqueue_stored(std::move(stored));
}

Status SqliteBuffer::enqueue_stored(std::vector<StoredItem> items) {
    if (items.empty()) return {};
    const std::string created_at = util::now_rfc3339();
    std::lock_guard lock(mutex_);
    // Immediate: the write lock is taken up front, so a busy database fails before any work.
    return in_transaction(db_, "BEGIN IMMEDIATE", [&]() -> Status {
        for (const auto& item : items) {
            if (auto s = enqueue_locked(item, created_at); !s)
                return std::move(s).error().context(fmt::format("item {}", item.idempotency_key));
        }
        return {};
    });
}

Status SqliteBuffer::enqueue_locked(const StoredItem& item, const std::string& created_at) {
    const std::int64_t kind = item.kind;
    if (item.kind == model::kKindTelemetry) {
        auto coalesced =
            run(*statements_, coalesce_sql, [&](Statement& s) { s.bind_int(1, kind).bind_text(2, item.device_uid); });
        if (!coalesced) return std::move(coalesced).error().context("coalesce snapshot");
    }
    auto inserted = run(*statements_, insert_sql, [&](Statement& s) {
        s.bind_text(1, item.idempotency_key)
            .bind_int(2, kind)
            .bind_text(3, item.device_uid)
            .bind_text(4, item.ts_device)
            .bind_text(5, item.payload)
            .bind_text(6, created_at);
    });
    if (!inserted) return std::move(inserted).error().context("insert outbox row");
    // The caps apply even when the key was already queued and the insert did nothing.
    if (item.kind == model::kKindMetric) {
        auto trimmed = run(*statements_, trim_samples_sql,
                           [&](Statement& s) { s.bind_int(1, kind).bind_int(2, clamp_to_int64(max_samples_)); });
        if (!trimmed) return std::move(trimmed).error().context("trim samples");
    }
    if (item.kind == model::kKindEvent) return cap_events();
    return {};
}

Status SqliteBuffer::cap_events() {
    auto count = query_int(*statements_, count_kind_sql, [](Statement& s) { s.bind_int(1, model::kKindEvent); });
    if (!count) return std::move(count).error();
    const auto events = static_cast<std::uint64_t>(*count);
    if (events <= max_events_) return {};
    auto dropped = run(*statements_, drop_oldest_sql, [&](Statement& s) {
        s.bind_int(1, model::kKindEvent).bind_int(2, clamp_to_int64(events - max_events_));
    });
    if (!dropped) return dropped;
    AV_WARN(log_target, "event buffer cap exceeded; dropped oldest events",
            logging::field("dropped", sqlite3_changes64(db_)), logging::field("cap", max_events_));
    return {};
}

Result<std::vector<BufferedItem>> SqliteBuffer::peek_batch(std::uint64_t limit) {
    auto stored = peek_stored(limit);
    if (!stored) return std::move(stored).error();
    std::vector<BufferedItem> items;
    items.reserve(stored->size());
    for (auto& row : *stored) {
        // Text that no longer parses is handed on as null: the drain decides what a corrupt item means.
        auto payload = json::parse_value(row.payload);
        items.push_back({std::move(row.idempotency_key), row.kind, std::move(row.device_uid), std::move(row.ts_device),
                         payload ? std::move(payload).value() : json::Value(nullptr)});
    }
    return items;
}

Result<std::vector<StoredItem>> SqliteBuffer::peek_stored(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    auto stmt = statements_->get(peek_sql);
    if (!stmt) return std::move(stmt).error();
    stmt->bind_int(1, clamp_to_int64(limit));
    std::vector<StoredItem> items;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        auto item = read_item(*stmt);
        if (!item) return std::move(item).error();
        items.push_back(std::move(item).value());
    }
    return items;
}

Status SqliteBuffer::remove(const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    std::lock_guard lock(mutex_);
    return in_transaction(db_, "BEGIN DEFERRED", [&]() -> Status {
        auto stmt = statements_->get(remove_sql);
        if (!stmt) return std::move(stmt).error();
        for (const auto& key : keys) {
            stmt->reset();
            if (auto removed = stmt->bind_text(1, key).run(); !removed) return removed;
        }
        return {};
    });
}

Result<std::vector<RejectCount>> SqliteBuffer::record_rejects(const std::vector<std::string>& keys) {
    std::vector<RejectCount> counts;
    if (keys.empty()) return counts;
    counts.reserve(keys.size());
    std::lock_guard lock(mutex_);
    auto status = in_transaction(db_, "BEGIN DEFERRED", [&]() -> Status {
        auto update = statements_->get(count_reject_sql);
        if (!update) return std::move(update).error();
        auto read = statements_->get(read_reject_sql);
        if (!read) return std::move(read).error();
        for (const auto& key : keys) {
            update->reset();
            if (auto counted = update->bind_text(1, key).run(); !counted) return counted;
            read->reset();
            auto row = read->bind_text(1, key).step();
            if (!row) return std::move(row).error();
            counts.emplace_back(key, *row ? to_reject_count(read->column_int(0)) : 0);
        }
        return {};
    });
    if (!status) return std::move(status).error();
    return counts;
}

Result<std::uint64_t> SqliteBuffer::depth() {
    std::lock_guard lock(mutex_);
    auto count = query_int(*statements_, depth_sql, [](Statement&) {});
    if (!count) return std::move(count).error();
    return static_cast<std::uint64_t>(*count);
}

Result<std::vector<std::string>> SqliteBuffer::device_uids() {
    std::lock_guard lock(mutex_);
    return first_column(db_, device_uids_sql);
}

Status SqliteBuffer::keep_declarations(const std::vector<model::DeviceDecl>& devices) {
    std::lock_guard lock(mutex_);
    return in_transaction(db_, "BEGIN IMMEDIATE", [&]() -> Status {
        if (auto cleared = run(*statements_, clear_declarations_sql, [](Statement&) {}); !cleared) return cleared;
        auto stmt = statements_->get(insert_declaration_sql);
        if (!stmt) return std::move(stmt).error();
        for (const auto& device : devices) {
            stmt->reset();
            if (auto kept = stmt->bind_text(1, device.device_uid).bind_text(2, model::encode(device)).run(); !kept)
                return kept;
        }
        return {};
    });
}

Result<std::vector<model::DeviceDecl>> SqliteBuffer::kept_declarations() {
    std::lock_guard lock(mutex_);
    auto texts = first_column(db_, declarations_sql);
    if (!texts) return std::move(texts).error();
    std::vector<model::DeviceDecl> devices;
    for (const auto& text : *texts) {
        auto device = json::decode_text<model::DeviceDecl>(text);
        if (!device) {
            AV_WARN(log_target, "a kept device declaration does not read; leaving it out",
                    logging::field("error", device.error().message()));
            continue;
        }
        devices.push_back(std::move(device).value());
    }
    return devices;
}

}  // namespace ampvigil::buffer
