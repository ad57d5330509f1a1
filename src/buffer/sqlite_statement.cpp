// Prepared statements with typed binding and stepping, cached per connection.
#include "buffer/sqlite_statement.hpp"

#include <limits>

#include <fmt/format.h>

namespace ampvigil::buffer {

Error sqlite_error(sqlite3* db, int rc) {
    // The connection's message is the specific one ("UNIQUE constraint failed: …"); without a
    // connection (open ran out of memory) only the code's generic text is known.
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(fmt::format("{} (sqlite error {})", message, rc));
}

Status exec(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
    return {};
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // A failed preparation leaves stmt null, and finalizing null does nothing.
        sqlite3_finalize(stmt);
        return sqlite_error(db, rc);
    }
    return Statement(db, stmt);
}

// Both pointers are taken out of the source, so its destructor finalizes null and cannot release
// the statement or clear the cache's flag a second time.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)),
      bind_rc_(other.bind_rc_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // On self-assignment, drop() would give up the very statement about to be taken over.
    if (this != &other) {
        drop();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        lent_ = std::exchange(other.lent_, nullptr);
        bind_rc_ = other.bind_rc_;
    }
    return *this;
}

Statement::~Statement() { drop(); }

void Statement::drop() noexcept {
    if (!lent_) {
        sqlite3_finalize(std::exchange(stmt_, nullptr));
        return;
    }
    // Rewinding ends any read it still holds open, so it cannot block a later commit.
    sqlite3_reset(stmt_);
    // A reset keeps bindings, so without this the next borrower would inherit the old values.
    sqlite3_clear_bindings(stmt_);
    *std::exchange(lent_, nullptr) = false;
    stmt_ = nullptr;
}

// Lent statements must be dropped before the cache goes, because drop() resets the cached
// statement and writes to a flag inside entries_.
StatementCache::~StatementCache() {
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
}

Result<Statement> StatementCache::get(std::string_view sql) {
    // Map nodes stay put as other texts are added, so the pointer to entry.lent handed out below
    // remains valid.
    auto& entry = entries_[sql];
    // Sharing the lent statement would rewind and rebind it under its current user.
    if (entry.lent) return Statement::prepare(db_, sql);
    if (!entry.stmt) {
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &entry.stmt, nullptr);
        // The entry stays behind with a null statement and not lent, so the next request for this
        // text prepares it again.
        if (rc != SQLITE_OK) {
            sqlite3_finalize(std::exchange(entry.stmt, nullptr));
            return sqlite_error(db_, rc);
        }
    }
    entry.lent = true;
    return Statement(db_, entry.stmt, &entry.lent);
}

Statement& Statement::bind_int(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    // The first failure wins: a later successful bind does not hide it.
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need only last for this call.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Result<bool> Statement::step() {
    if (bind_rc_ != SQLITE_OK) return sqlite_error(db_, bind_rc_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db_, rc);
}

Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::move(row).error();
        if (!*row) return {};
    }
}

void Statement::reset() {
    // The result of reset repeats the last step's failure, which was already reported.
    sqlite3_reset(stmt_);
    bind_rc_ = SQLITE_OK;
}

std::string Statement::column_text(int col) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!text) return {};
    // The length is read after the text, since the conversion can change it; passing it explicitly
    // keeps embedded zero bytes.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t clamp_to_int64(std::uint64_t value) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // 2^63 becomes 9223372036854775807; a bare cast would turn it negative, which SQLite takes as
    // no limit in a LIMIT clause.
    return static_cast<std::int64_t>(value > max ? max : value);
}

}  // namespace ampvigil::buffer
