#include <gtest/gtest.h>

#include "buffer/sqlite_statement.hpp"

using namespace ampvigil::buffer;

namespace {

struct MemoryDb {
    MemoryDb() {
        sqlite3* raw = nullptr;
        sqlite3_open(":memory:", &raw);
        db.reset(raw);
        EXPECT_TRUE(exec(raw, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    }
    Connection db;
};

constexpr std::string_view count_above = "SELECT COUNT(*) FROM t WHERE v > ?1";

std::int64_t first_int(Statement& stmt) {
    auto row = stmt.step();
    EXPECT_TRUE(row && *row);
    return stmt.column_int(0);
}

}  // namespace

TEST(OutboxStatementCache, LendsOneStatementAndPreparesAnotherWhileItIsOut) {
    MemoryDb m;
    StatementCache cache(m.db.get());
    auto first = cache.get(count_above);
    ASSERT_TRUE(first);
    first->bind_int(1, 1);
    // The same text while the first is still lent: an independent statement.
    auto second = cache.get(count_above);
    ASSERT_TRUE(second);
    second->bind_int(1, 2);
    EXPECT_EQ(first_int(*first), 2);
    EXPECT_EQ(first_int(*second), 1);
}

TEST(OutboxStatementCache, ReturnedStatementComesBackRewoundWithoutBindings) {
    MemoryDb m;
    StatementCache cache(m.db.get());
    {
        auto stmt = cache.get(count_above);
        ASSERT_TRUE(stmt);
        stmt->bind_int(1, 2);
        EXPECT_EQ(first_int(*stmt), 1);  // left mid-result on purpose
    }
    auto again = cache.get(count_above);
    ASSERT_TRUE(again);
    // An unbound parameter is NULL, and "v > NULL" holds for no row.
    EXPECT_EQ(first_int(*again), 0);
}

TEST(OutboxStatementCache, ErrorsCarrySqlitesMessage) {
    MemoryDb m;
    StatementCache cache(m.db.get());
    auto bad = cache.get("SELECT nope FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().report(), "no such column: nope (sqlite error 1)");
    auto stmt = cache.get("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(stmt);
    // A failed bind (no parameter 2) is reported by the step that follows.
    auto row = stmt->bind_int(2, 5).step();
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().report(), "column index out of range (sqlite error 25)");
}
