// Shared helpers for the outbox tests: a second, raw SQLite connection that looks at (or
// tampers with) the database file independently of the store, and sample items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "buffer/buffer.hpp"

namespace outbox_test {

// A plain connection to the same file, with no knowledge of the store's code.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("raw open failed: " + std::string(sqlite3_errmsg(db_)));
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string message = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("raw exec failed: " + message + " in: " + sql);
        }
    }

    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error("raw prepare failed: " + std::string(sqlite3_errmsg(db_)));
        std::vector<std::vector<std::string>> out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error("raw step failed: " + std::string(sqlite3_errmsg(db_)));
        return out;
    }

    std::string text(const std::string& sql) {
        auto r = rows(sql);
        if (r.empty() || r.front().empty()) throw std::runtime_error("no value from: " + sql);
        return r.front().front();
    }

private:
    sqlite3* db_ = nullptr;
};

inline ampvigil::buffer::BufferedItem make_item(std::string key, std::uint8_t kind, std::string device) {
    ampvigil::json::Value payload = {{"idempotency_key", key}, {"kind", kind}, {"device_uid", device}};
    return {std::move(key), kind, std::move(device), "2026-03-01T10:15:42Z", std::move(payload)};
}

inline std::vector<std::string> keys_of(const std::vector<ampvigil::buffer::BufferedItem>& items) {
    std::vector<std::string> keys;
    for (const auto& item : items) keys.push_back(item.idempotency_key);
    return keys;
}

}  // namespace outbox_test
