// A child process works on the outbox and is killed with SIGKILL at random moments. After each
// kill the file must be intact and must still hold every item whose enqueue had returned (alone
// or with others in one commit), unless a rule of the store took it away: coalescing, a cap, or
// a remove that had started.
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buffer/sqlite.hpp"
#include "outbox_fixture.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using buffer::SqliteBuffer;
using outbox_test::make_item;
using outbox_test::RawDb;
using ampvigil::testing::TempDir;

namespace {

constexpr std::uint64_t max_events = 6;
constexpr std::uint64_t max_samples = 4;
constexpr int rounds = 40;
constexpr int max_kill_delay_ms = 60;

// One line per write(): shorter than PIPE_BUF, so the parent never sees half a line.
void tell(int fd, const std::string& line) {
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(20);
}

// The child's journal, written around each operation:
//   "E key kind device" before an enqueue, "e key" after it returned (for several items queued
//   in one commit: all their "E" lines first, then all their "e" lines);
//   "R key..." before a remove, "r" after it returned.
[[noreturn]] void work_until_killed(const std::filesystem::path& db, int fd, int round, unsigned seed) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);  // cap warnings are expected here
    auto opened = SqliteBuffer::open(db, max_events, max_samples);
    if (!opened) ::_exit(10);
    auto& store = **opened;
    std::mt19937 rng(seed);
    for (long n = 0;; ++n) {
        auto pick = rng() % 10;
        if (pick < 7 && rng() % 4 == 0) {
            // Several items in one commit, as a collection tick queues them.
            std::vector<buffer::BufferedItem> items;
            for (auto i = rng() % 4 + 2; i > 0; --i, ++n) {
                auto kind = static_cast<std::uint8_t>(rng() % 3 + 1);
                auto device = fmt::format("ups-{}", rng() % 3);
                auto key = fmt::format("r{}-{}", round, n);
                tell(fd, fmt::format("E {} {} {}", key, kind, device));
                items.push_back(make_item(key, kind, device));
            }
            auto keys = outbox_test::keys_of(items);
            if (!store.enqueue_many(std::move(items))) ::_exit(15);
            for (const auto& key : keys) tell(fd, "e " + key);
        } else if (pick < 7) {
            auto kind = static_cast<std::uint8_t>(pick < 3 ? 1 : pick < 6 ? 2 : 3);
            auto device = fmt::format("ups-{}", rng() % 3);
            auto key = fmt::format("r{}-{}", round, n);
            tell(fd, fmt::format("E {} {} {}", key, kind, device));
            if (!store.enqueue(make_item(key, kind, device))) ::_exit(11);
            tell(fd, "e " + key);
        } else {
            auto batch = store.peek_batch(rng() % 4 + 1);
            if (!batch) ::_exit(12);
            auto keys = outbox_test::keys_of(*batch);
            if (pick == 9) {
                if (!store.record_rejects(keys)) ::_exit(13);
                continue;
            }
            std::string line = "R";
            for (const auto& k : keys) line += " " + k;
            tell(fd, line);
            if (!store.remove(keys)) ::_exit(14);
            tell(fd, "r");
        }
    }
}

// What the parent learned from the journals of all rounds so far.
class Journal {
public:
    // Applies the lines in `text` plus whatever else the pipe holds until its end.
    void read(int fd, std::string text) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) apply(line);
    }

    // Checks the file against everything the journal allows. Returns the number of rows seen.
    std::size_t verify(const std::filesystem::path& db) {
        EXPECT_EQ(RawDb(db).text("PRAGMA integrity_check"), "ok");
        auto opened = SqliteBuffer::open(db, max_events, max_samples);
        if (!opened) {
            ADD_FAILURE() << opened.error().report();
            return 0;
        }
        auto items = (*opened)->peek_batch(std::numeric_limits<std::uint64_t>::max());
        if (!items) {
            ADD_FAILURE() << items.error().report();
            return 0;
        }
        std::set<std::string> present;
        std::map<std::string, int> telemetry_per_device;
        std::map<std::uint8_t, std::uint64_t> per_kind;
        for (const auto& item : *items) {
            present.insert(item.idempotency_key);
            auto it = started_.find(item.idempotency_key);
            if (it == started_.end()) {
                ADD_FAILURE() << "row that was never enqueued: " << item.idempotency_key;
                continue;
            }
            EXPECT_EQ(item, make_item(item.idempotency_key, it->second.kind, it->second.device));
            EXPECT_FALSE(removed_.count(item.idempotency_key)) << "removed row came back: " << item.idempotency_key;
            if (item.kind == model::kKindTelemetry) ++telemetry_per_device[item.device_uid];
            ++per_kind[item.kind];
        }
        for (const auto& [device, count] : telemetry_per_device) EXPECT_LE(count, 1) << device;
        EXPECT_LE(per_kind[2], max_events + unfinished_[2]);
        EXPECT_LE(per_kind[3], max_samples + unfinished_[3]);
        for (const auto& [key, s] : started_) {
            if (s.returned && !present.count(key) && !may_be_gone(key, s)) ADD_FAILURE() << "lost item " << key;
        }
        return items->size();
    }

    std::size_t returned_enqueues() const { return returned_; }

private:
    struct Started {
        std::uint8_t kind;
        std::string device;
        long order;
        bool returned = false;
    };

    void apply(const std::string& line) {
        std::istringstream in(line);
        std::string tag, key;
        in >> tag;
        if (tag == "E") {
            int kind;
            std::string device;
            in >> key >> kind >> device;
            long order = next_order_++;
            started_[key] = Started{static_cast<std::uint8_t>(kind), device, order};
            if (kind == model::kKindTelemetry) last_telemetry_[device] = order;
            capped_[static_cast<std::uint8_t>(kind)].push_back(order);
            ++unfinished_[static_cast<std::uint8_t>(kind)];
        } else if (tag == "e") {
            in >> key;
            auto& s = started_.at(key);
            s.returned = true;
            unfinished_[s.kind] = 0;
            ++returned_;
        } else if (tag == "R") {
            pending_remove_.clear();
            while (in >> key) {
                removing_.insert(key);
                pending_remove_.push_back(key);
            }
        } else if (tag == "r") {
            removed_.insert(pending_remove_.begin(), pending_remove_.end());
        }
    }

    // A row may be gone if a remove of it started, a newer sample of its device was enqueued,
    // or enough newer items of its capped kind were enqueued to push it out.
    bool may_be_gone(const std::string& key, const Started& s) const {
        if (removing_.count(key)) return true;
        if (s.kind == model::kKindTelemetry) return last_telemetry_.at(s.device) > s.order;
        std::uint64_t cap = s.kind == model::kKindEvent ? max_events : s.kind == model::kKindMetric ? max_samples : 0;
        if (cap == 0) return false;
        const auto& orders = capped_.at(s.kind);
        auto newer = orders.end() - std::upper_bound(orders.begin(), orders.end(), s.order);
        return static_cast<std::uint64_t>(newer) >= cap;
    }

    long next_order_ = 0;
    std::size_t returned_ = 0;
    std::map<std::string, Started> started_;
    std::map<std::string, long> last_telemetry_;
    std::map<std::uint8_t, std::vector<long>> capped_;
    // Insert and cap commit one by one, so each enqueue killed between them may leave one row
    // over the cap until an enqueue of that kind completes again.
    std::map<std::uint8_t, std::uint64_t> unfinished_;
    std::set<std::string> removing_;
    std::set<std::string> removed_;
    std::vector<std::string> pending_remove_;
};

// Reads the journal until the child acknowledged its first enqueue, ended, or stayed silent
// for ten seconds (a stuck child is then killed all the same); returns the text.
std::string read_until_first_ack(int fd) {
    std::string text;
    char buf[512];
    while (text.rfind("e ", 0) != 0 && text.find("\ne ") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

TEST(OutboxCrash, KilledWriterLosesNothingThatWasAcknowledged) {
    TempDir dir;
    auto db = dir / "buffer.db";
    unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    Journal journal;
    std::size_t rows_checked = 0;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        unsigned child_seed = static_cast<unsigned>(rng());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            work_until_killed(db, fds[1], round, child_seed);
        }
        ::close(fds[1]);
        // Most rounds start the clock once the child is under way, so every round adds work
        // however slow the disk; the others may also kill it while it opens the file.
        std::string head = round % 5 == 0 ? std::string() : read_until_first_ack(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (max_kill_delay_ms + 1)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        journal.read(fds[0], std::move(head));
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended on its own with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        rows_checked += journal.verify(db);
        if (HasFailure()) break;
    }
    // The rounds did real work: four in five waited for an acknowledged enqueue before the kill.
    EXPECT_GE(journal.returned_enqueues(), static_cast<std::size_t>(rounds * 4 / 5));
    EXPECT_GT(rows_checked, 0u);
    std::printf("crash rounds %d: %zu acknowledged enqueues, %zu rows checked after kills\n", rounds,
                journal.returned_enqueues(), rows_checked);
}
