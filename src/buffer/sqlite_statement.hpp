// Thin RAII wrappers over the sqlite3 C API: the connection handle, prepared statements with
// numbered parameters, and SQLite failures as error values. Not thread-safe: the owner locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "util/error.hpp"

namespace ampvigil::buffer {

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// A failure with result code `rc` on `db`: "<SQLite's message> (sqlite error <code>)".
Error sqlite_error(sqlite3* db, int rc);

// Runs statement text without parameters; any rows it yields are discarded.
Status exec(sqlite3* db, const char* sql);

class Statement {
public:
    // A statement of its own, finalized when dropped.
    static Result<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // A failed bind is remembered and reported by the next step, so call sites stay flat.
    Statement& bind_int(int index, std::int64_t value);
    Statement& bind_text(int index, std::string_view text);

    // Advances by one row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, discarding rows.
    Status run();
    // Rewinds for another run; bindings are kept until rebound.
    void reset();

    int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
    std::int64_t column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
    // The column converted to text by SQLite (NULL gives the empty text).
    std::string column_text(int col) const;
    const char* column_name(int col) const { return sqlite3_column_name(stmt_, col); }

private:
    friend class StatementCache;
    void drop() noexcept;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lent = nullptr) : db_(db), stmt_(stmt), lent_(lent) {}

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* lent_ = nullptr;  // set for a statement lent by a cache: handed back instead of finalized
    int bind_rc_ = SQLITE_OK;
};

// Statements prepared on their first use and kept for the life of the connection, so repeated
// operations skip parsing and planning. A lent statement comes back rewound with its bindings
// cleared. The SQL texts must outlive the cache (string constants).
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The cached statement for `sql`; while it is lent out, a second request gets a fresh one.
    Result<Statement> get(std::string_view sql);

private:
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
    };
    sqlite3* db_;
    std::map<std::string_view, Entry> entries_;
};

// SQLite binds signed 64-bit integers; larger counts and limits saturate.
std::int64_t clamp_to_int64(std::uint64_t value);

}  // namespace ampvigil::buffer
