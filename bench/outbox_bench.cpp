// Outbox throughput against the ceiling of this disk: each operation of the SQLite store next to
// a bare sqlite3 loop that runs the same statements with the same pragmas (statements prepared
// once, no lock, payload text bound as is). Prints items per second and the ratio store / bare.
// peek_batch is measured twice: against the bare SQL loop, and against a bare loop that also
// parses each payload into a JSON tree (the store's contract), which is where its time goes.
//
// Run (release build): build/release/bench/outbox_bench [directory for the database files] [repetitions]
// The directory defaults to the system temporary directory; use one on the disk of interest.
// Each figure sums the repetitions (default 3); within a run, store and bare loop take turns.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "buffer/sqlite.hpp"

using namespace ampvigil;
namespace fs = std::filesystem;

namespace {

constexpr int devices = 200;
constexpr int enqueue_items = 1000;
// The kind 2 enqueue scenario starts with exactly this many rows, so its first insert already
// makes 1001 and each timed call has to trim one row.
constexpr std::uint64_t event_cap = 1000;
constexpr std::uint64_t sample_cap = 1000;
constexpr int peek_calls = 2000;
// More rows than one peek reads, so LIMIT decides where a read of 100 stops, with 900 rows left
// behind it.
constexpr int peek_rows = 1000;
constexpr int batch = 100;
// The remove scenario deletes 100 new keys per call, so it needs 50 * 100 = 5000 rows loaded
// beforehand.
constexpr int batch_calls = 50;
constexpr int chunks = 100;  // turns per run between store and bare loop

json::Value telemetry_payload(const std::string& key, int device) {
    json::Value metrics = json::Value::object();
    const char* names[] = {"battery_charge_pct", "battery_runtime_s", "battery_voltage_v", "input_voltage_v",
                           "input_frequency_hz", "output_voltage_v", "output_load_pct", "output_current_a",
                           "temperature_c", "status_flags"};
    double v = 1.5;
    // The product is stored after the multiplication, so the first metric is 2.55, the second
    // 4.335, and so on. Each metric gets a different fraction to serialise and parse.
    for (const char* name : names) metrics[name] = (v *= 1.7);
    // The kind inside the payload stays 1 even for rows stored as kind 2. The SQL statements use
    // the kind column, which is bound separately, so the payload has the same shape in every
    // scenario.
    return {{"kind", 1},
            {"idempotency_key", key},
            {"device_uid", fmt::format("ups-{:03}", device)},
            {"ts_device", "2026-03-01T10:15:42Z"},
            {"metrics", metrics}};
}

// Padding to eight digits keeps keys with one prefix equally long: key_of("k", 7) gives
// k-00000007.
std::string key_of(const char* prefix, int i) { return fmt::format("{}-{:08}", prefix, i); }
// The device repeats after 200 items: item 200 is ups-000 again, so 1000 enqueues touch each
// device five times.
std::string device_of(int i) { return fmt::format("ups-{:03}", i % devices); }

// ---- the bare loop ---------------------------------------------------------------------------

class Bare {
public:
    // The outbox table must already exist, because nothing in this class creates it; prefill does
    // so first. The synchronous setting belongs to a connection and not to the file, so it has to
    // be set here again. NOMUTEX leaves out SQLite's connection lock, so one thread at a time may
    // use the object.
    Bare(const fs::path& path, std::uint64_t max_events, std::uint64_t max_samples)
        : max_events_(static_cast<std::int64_t>(max_events)), max_samples_(static_cast<std::int64_t>(max_samples)) {
        check(sqlite3_open_v2(path.c_str(), &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                              nullptr));
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
    }
    // Statements are finalised before the close, since sqlite3_close_v2 keeps a connection alive
    // for as long as prepared statements remain on it.
    ~Bare() {
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    // There is no BEGIN here, so each writing statement commits by itself. Callers pass the
    // payload as finished text, which keeps JSON work out of this path.
    void enqueue(const std::string& key, int kind, const std::string& device, const std::string& payload) {
        // Coalescing for kind 1: the device's earlier row goes before the new one is inserted.
        // Starting from one row for each of 200 devices, the table still holds 200 rows after
        // every enqueue.
        if (kind == 1) run(stmt("DELETE FROM outbox WHERE kind = ?1 AND device_uid = ?2"), kind, device);
        // OR IGNORE turns a uniqueness conflict into a skipped row. The statement then still ends
        // with SQLITE_DONE, so step_done does not treat it as a failure.
        auto* ins = stmt("INSERT OR IGNORE INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, "
                         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        text(ins, 1, key);
        sqlite3_bind_int64(ins, 2, kind);
        text(ins, 3, device);
        text(ins, 4, "2026-03-01T10:15:42Z");
        text(ins, 5, payload);
        text(ins, 6, "2026-03-01T10:15:43Z");
        step_done(ins);
        if (kind == 2) {
            auto* count = stmt("SELECT COUNT(*) FROM outbox WHERE kind = ?1");
            sqlite3_bind_int64(count, 1, 2);
            if (sqlite3_step(count) != SQLITE_ROW) fail();
            auto n = sqlite3_column_int64(count, 0);
            // The count is read before the reset because the reset ends the row. Without the
            // reset, the cached statement could not be bound again on the next call.
            sqlite3_reset(count);
            // Only the excess goes, oldest first: with 1001 rows and a cap of 1000 the LIMIT is 1,
            // and the row with the lowest seq is deleted.
            if (n > max_events_) {
                auto* del = stmt("DELETE FROM outbox WHERE kind = ?1 AND seq IN ( SELECT seq FROM outbox WHERE "
                                 "kind = ?1 ORDER BY seq ASC LIMIT ?2 )");
                sqlite3_bind_int64(del, 1, 2);
                sqlite3_bind_int64(del, 2, n - max_events_);
                step_done(del);
            }
        }
        if (kind == 3) {
            // Keeps the newest rows by seq and deletes the rest. No count is needed first, because
            // below the cap the inner SELECT names every row of this kind and nothing is deleted.
            auto* trim = stmt("DELETE FROM outbox WHERE kind = ?1 AND seq NOT IN ( SELECT seq FROM outbox WHERE "
                              "kind = ?1 ORDER BY seq DESC LIMIT ?2 )");
            sqlite3_bind_int64(trim, 1, 3);
            sqlite3_bind_int64(trim, 2, max_samples_);
            step_done(trim);
        }
    }

    // With `decode`, each payload is also parsed into a JSON tree, as the store must do.
    std::size_t peek(int limit, bool decode = false) {
        struct Row {
            std::string key, device, ts, payload;
            int kind;
        };
        std::vector<Row> rows;
        // Oldest rows come first. Peeking deletes nothing, so repeated calls return the same rows.
        auto* s = stmt("SELECT idempotency_key, kind, device_uid, ts_device, payload FROM outbox ORDER BY seq ASC "
                       "LIMIT ?1");
        sqlite3_bind_int64(s, 1, limit);
        std::vector<json::Value> trees;
        while (sqlite3_step(s) == SQLITE_ROW) {
            // Text columns are copied into strings because SQLite's pointers are only good until
            // the next step. Column 1, the kind, comes last to match the order of Row's fields.
            rows.push_back({col(s, 0), col(s, 2), col(s, 3), col(s, 4), sqlite3_column_int(s, 1)});
            if (decode) trees.push_back(json::parse_value(rows.back().payload).value());
        }
        sqlite3_reset(s);
        return rows.size();
    }

    // One transaction covers all keys, so 100 deletes share a single commit instead of waiting for
    // the disk 100 times. A key that is not in the table deletes no row and is no error.
    void remove(const std::vector<std::string>& keys) {
        exec("BEGIN DEFERRED");
        auto* del = stmt("DELETE FROM outbox WHERE idempotency_key = ?1");
        for (const auto& k : keys) {
            text(del, 1, k);
            step_done(del);
        }
        exec("COMMIT");
    }

    std::size_t record_rejects(const std::vector<std::string>& keys) {
        exec("BEGIN DEFERRED");
        auto* upd = stmt("UPDATE outbox SET reject_count = reject_count + 1 WHERE idempotency_key = ?1");
        auto* sel = stmt("SELECT reject_count FROM outbox WHERE idempotency_key = ?1");
        std::vector<std::pair<std::string, std::uint32_t>> out;
        for (const auto& k : keys) {
            text(upd, 1, k);
            step_done(upd);
            text(sel, 1, k);
            // The SELECT runs on the same connection inside the transaction, so it sees the
            // increment just made. For an unknown key the UPDATE changes nothing, no row comes
            // back and the count is 0.
            auto count = sqlite3_step(sel) == SQLITE_ROW ? sqlite3_column_int64(sel, 0) : 0;
            sqlite3_reset(sel);
            out.emplace_back(k, static_cast<std::uint32_t>(count));
        }
        exec("COMMIT");
        return out.size();
    }

private:
    // The cache compares the address of the SQL text, not its characters. That works because
    // callers pass string literals, which keep their address for the whole run; a reused buffer
    // could return the statement of an earlier query. The reference into the map lets the prepare
    // call fill the entry directly.
    sqlite3_stmt* stmt(const char* sql) {
        auto& s = cache_[sql];
        if (!s) check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr));
        return s;
    }
    void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
    void run(sqlite3_stmt* s, int kind, const std::string& device) {
        sqlite3_bind_int64(s, 1, kind);
        text(s, 2, device);
        step_done(s);
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the statement
    // runs. Parameter numbers start at 1, while the column numbers in col start at 0.
    static void text(sqlite3_stmt* s, int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    static std::string col(sqlite3_stmt* s, int i) {
        // The text is fetched before its length, since sqlite3_column_text may convert the value
        // and so change the byte count. A NULL column becomes an empty string.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
    }
    // Only for statements that return no rows: a SQLITE_ROW result would count as a failure. The
    // reset makes the cached statement ready for its next bindings.
    void step_done(sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_DONE) fail();
        sqlite3_reset(s);
    }
    void check(int rc) {
        if (rc != SQLITE_OK) fail();
    }
    // The message comes from the connection's most recent error, so this has to be called before
    // any other SQLite call on db_.
    [[noreturn]] void fail() { throw std::runtime_error(std::string("bare loop: ") + sqlite3_errmsg(db_)); }

    sqlite3* db_ = nullptr;
    std::int64_t max_events_, max_samples_;
    std::map<const char*, sqlite3_stmt*> cache_;
};

// ---- set-up shared by both sides ---------------------------------------------------------------

// Creates the table and bulk-loads `rows` items in one transaction (not timed).
void prefill(const fs::path& path, int rows, int kind, const char* prefix) {
    auto store = buffer::SqliteBuffer::open(path, event_cap, sample_cap);  // creates the schema
    if (!store) throw std::runtime_error(store.error().report());
    // Closes the store, which was opened only for its schema, so that the plain connection below
    // loads the rows alone.
    store->reset();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // A single transaction means one commit for the whole load, not one for each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    // Inserting directly goes around the store's enqueue and its caps. The remove scenario relies
    // on this: it loads 5000 rows of kind 2 although event_cap is 1000.
    sqlite3_prepare_v2(db,
                       "INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at) "
                       "VALUES (?1, ?2, ?3, '2026-03-01T10:15:42Z', ?4, '2026-03-01T10:15:43Z')",
                       -1, &ins, nullptr);
    for (int i = 0; i < rows; ++i) {
        auto key = key_of(prefix, i);
        auto device = device_of(i);
        auto payload = json::write_compact(telemetry_payload(key, i % devices));
        sqlite3_bind_text(ins, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 2, kind);
        sqlite3_bind_text(ins, 3, device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, payload.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Gives the keys from `from` up to but not including `from + count`: keys("k", 200, 100) runs from
// k-00000200 to k-00000299, matching what prefill wrote for those rows.
std::vector<std::string> keys(const char* prefix, int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back(key_of(prefix, i));
    return out;
}

// Turns a failed status into an exception, so a failing operation ends the bench instead of being
// timed as a fast one.
void must(const Status& s) {
    if (!s) throw std::runtime_error(s.error().report());
}

// One operation measured as `calls` calls of `items_per_call` items each; call i of the store
// and call i of the bare loop do the same work on their own database files.
struct Scenario {
    const char* name;
    int calls;
    int items_per_call;
    // Called once for each database file, outside the timed part, so both sides start with the
    // same rows.
    std::function<void(const fs::path&)> prepare;
    std::function<void(buffer::SqliteBuffer&, int)> store;
    std::function<void(Bare&, int)> bare;
};

std::vector<Scenario> scenarios() {
    // Payloads are made before timing starts; the store still serialises each one.
    auto payloads = std::make_shared<std::vector<json::Value>>();
    // The lambdas below capture these pointers by value, so every copy held in a std::function
    // shares the same 1000 entries and keeps them alive after this function returns.
    auto texts = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < enqueue_items; ++i) {
        payloads->push_back(telemetry_payload(key_of("n", i), i % devices));
        texts->push_back(json::write_compact(payloads->back()));
    }
    auto enqueue = [=](std::uint8_t kind) {
        return [=](buffer::SqliteBuffer& s, int i) {
            // The keys start with "n" while prefilled rows use "old", so no insert meets an
            // existing key. Later runs can use the same keys because each starts with new files.
            must(s.enqueue({key_of("n", i), kind, device_of(i), "2026-03-01T10:15:42Z", (*payloads)[i]}));
        };
    };
    auto bare_enqueue = [=](int kind) {
        return [=](Bare& b, int i) { b.enqueue(key_of("n", i), kind, device_of(i), (*texts)[i]); };
    };
    auto peek = [](buffer::SqliteBuffer& s, int) {
        // The size check stops a short read from passing as a fast one.
        if (auto r = s.peek_batch(batch); !r || r->size() != batch) throw std::runtime_error("peek");
    };
    auto bare_peek = [](bool decode) {
        return [=](Bare& b, int) {
            if (b.peek(batch, decode) != batch) throw std::runtime_error("bare peek");
        };
    };
    return {
        {"enqueue kind 1, 200 devices (coalescing)", enqueue_items, 1,
         [](const fs::path& p) { prefill(p, devices, 1, "old"); }, enqueue(1), bare_enqueue(1)},
        {"enqueue kind 2, past the cap", enqueue_items, 1,
         [](const fs::path& p) { prefill(p, static_cast<int>(event_cap), 2, "old"); }, enqueue(2), bare_enqueue(2)},
        {"peek_batch(100)", peek_calls, batch, [](const fs::path& p) { prefill(p, peek_rows, 2, "k"); }, peek,
         bare_peek(false)},
        {"peek_batch(100), bare loop parsing payloads", peek_calls, batch,
         [](const fs::path& p) { prefill(p, peek_rows, 2, "k"); }, peek, bare_peek(true)},
        {"remove of 100 keys", batch_calls, batch,
         [](const fs::path& p) { prefill(p, batch_calls * batch, 2, "k"); },
         [](buffer::SqliteBuffer& s, int i) { must(s.remove(keys("k", i * batch, batch))); },
         [](Bare& b, int i) { b.remove(keys("k", i * batch, batch)); }},
        {"record_rejects of 100 keys", batch_calls, batch, [](const fs::path& p) { prefill(p, batch, 2, "k"); },
         [](buffer::SqliteBuffer& s, int) {
             // Each call rejects the same 100 keys, so the rows stay in place and only their
             // counts rise. That is why 100 prefilled rows are enough for 50 calls.
             if (auto r = s.record_rejects(keys("k", 0, batch)); !r) throw std::runtime_error(r.error().report());
         },
         [](Bare& b, int) { b.record_rejects(keys("k", 0, batch)); }},
    };
}

using Seconds = std::chrono::duration<double>;

// Store and bare loop take turns in short chunks, so that both see the same disk weather on a
// shared machine. Returns the total time of each side.
std::pair<Seconds, Seconds> measure(const Scenario& sc, const fs::path& dir, int run) {
    // The run number must be new for each measurement, otherwise prepare would load its rows into
    // a file that an earlier run has already filled.
    auto store_path = dir / fmt::format("store-{}.db", run);
    auto bare_path = dir / fmt::format("bare-{}.db", run);
    sc.prepare(store_path);
    sc.prepare(bare_path);
    auto opened = buffer::SqliteBuffer::open(store_path, event_cap, sample_cap);
    if (!opened) throw std::runtime_error(opened.error().report());
    auto& store = **opened;
    // Opened after prepare, because the constructor expects the table to be there.
    Bare bare(bare_path, event_cap, sample_cap);

    Seconds store_time{0}, bare_time{0};
    // 2000 peeks give turns of 20 calls. For 50 remove calls the division yields 0, and max raises
    // it to 1; a step of 0 would never end the loop below.
    const int chunk = std::max(1, sc.calls / chunks);
    for (int from = 0; from < sc.calls; from += chunk) {
        int to = std::min(sc.calls, from + chunk);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = from; i < to; ++i) sc.store(store, i);
        // This one reading ends the store's turn and starts the bare loop's, so no time between
        // them is lost or counted twice.
        auto t1 = std::chrono::steady_clock::now();
        for (int i = from; i < to; ++i) sc.bare(bare, i);
        auto t2 = std::chrono::steady_clock::now();
        store_time += t1 - t0;
        bare_time += t2 - t1;
    }
    return {store_time, bare_time};
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    // atoi gives 0 for text that is not a number; raising it to 1 ensures at least one run, so the
    // rates below do not divide by a time of zero.
    int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // The process id gives each running bench its own directory, so the clean-up at the end does
    // not touch the files of another one.
    fs::path dir = base / fmt::format("outbox-bench-{}", ::getpid());
    fs::create_directories(dir);

    std::printf("outbox bench: WAL, synchronous FULL, files in %s, %d runs summed\n", dir.c_str(), reps);
    std::printf("%-44s %14s %14s %7s\n", "operation", "store items/s", "bare items/s", "ratio");
    int run = 0;
    for (const auto& sc : scenarios()) {
        Seconds store_time{0}, bare_time{0};
        for (int r = 0; r < reps; ++r) {
            // The counter continues across scenarios and repetitions, which keeps the file names
            // in `dir` unique.
            auto [s, b] = measure(sc, dir, run++);
            store_time += s;
            bare_time += b;
        }
        // Converting first does the whole product in double: 2000 peeks of 100 rows over 3
        // repetitions make 600,000 items.
        double items = static_cast<double>(sc.calls) * sc.items_per_call * reps;
        double store_rate = items / store_time.count(), bare_rate = items / bare_time.count();
        // Both sides handle the same number of items, so a ratio of 0.80 means the store reaches
        // 80 percent of the bare loop's rate.
        std::printf("%-44s %14.0f %14.0f %7.2f\n", sc.name, store_rate, bare_rate, store_rate / bare_rate);
    }
    fs::remove_all(dir);
    return 0;
}
