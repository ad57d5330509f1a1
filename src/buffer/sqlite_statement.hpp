// Thin RAII wrappers over the sqlite3 C API: the connection handle, prepared statements with
// numbered parameters, and SQLite failures as error values. Not thread-safe: the owner locks.
#pragma once

#include <cstdint>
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
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_rc_ = SQLITE_OK;
};

// SQLite binds signed 64-bit integers; larger counts and limits saturate.
std::int64_t clamp_to_int64(std::uint64_t value);

}  // namespace ampvigil::buffer
