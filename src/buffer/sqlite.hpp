// The outbox in one SQLite table (WAL journal, synchronous FULL): every committed change
// survives a crash or a power loss.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "buffer/buffer.hpp"

struct sqlite3;

namespace ampvigil::buffer {

class StatementCache;

class SqliteBuffer final : public Buffer {
public:
    // Opens or creates the database file, creating missing parent directories first.
    // A cap of 0 is taken as 1.
    static Result<std::unique_ptr<SqliteBuffer>> open(const std::filesystem::path& path, std::uint64_t max_events,
                                                      std::uint64_t max_samples);
    // A private database that lives as long as the store.
    static Result<std::unique_ptr<SqliteBuffer>> open_in_memory(std::uint64_t max_events, std::uint64_t max_samples);

    ~SqliteBuffer() override;
    SqliteBuffer(const SqliteBuffer&) = delete;
    SqliteBuffer& operator=(const SqliteBuffer&) = delete;

    Status enqueue(BufferedItem item) override;
    Status enqueue_many(std::vector<BufferedItem> items) override;
    Status enqueue_stored(std::vector<StoredItem> items) override;
    Result<std::vector<BufferedItem>> peek_batch(std::uint64_t limit) override;
    Result<std::vector<StoredItem>> peek_stored(std::uint64_t limit) override;
    Status remove(const std::vector<std::string>& keys) override;
    Result<std::vector<RejectCount>> record_rejects(const std::vector<std::string>& keys) override;
    Result<std::uint64_t> depth() override;
    Result<std::vector<std::string>> device_uids() override;
    Status keep_declarations(const std::vector<model::DeviceDecl>& devices) override;
    Result<std::vector<model::DeviceDecl>> kept_declarations() override;

    std::uint64_t max_events() const { return max_events_; }
    std::uint64_t max_samples() const { return max_samples_; }

private:
    SqliteBuffer(sqlite3* db, std::uint64_t max_events, std::uint64_t max_samples);
    static Result<std::unique_ptr<SqliteBuffer>> start(sqlite3* db, std::uint64_t max_events,
                                                       std::uint64_t max_samples);
    // One item's statements, under the lock.
    Status enqueue_locked(const StoredItem& item, const std::string& created_at);
    Status cap_events();

    // One connection, one lock: each operation holds it from its first statement to its last.
    std::mutex mutex_;
    sqlite3* db_;
    std::unique_ptr<StatementCache> statements_;  // of db_, under the lock
    const std::uint64_t max_events_;
    const std::uint64_t max_samples_;
};

}  // namespace ampvigil::buffer
