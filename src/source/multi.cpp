// Several sources as one: declarations gathered, polls and commands routed by device uid.
#include "source/multi.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace ampvigil::source {

// Held through a shared_ptr by the MultiSource and by the executor it hands out, so routing still
// works if the executor outlives the source. `sources` is filled in the constructor and not
// resized afterwards, which is why it is read without the mutex and why the indexes in `owner`
// stay valid.
struct MultiSource::Shared {
    std::vector<std::unique_ptr<Source>> sources;
    std::mutex mutex;  // guards owner; never held across a wait
    std::map<std::string, std::size_t> owner;  // uid -> index of the source that declared it

    // Returns a copy of the index, so the lock is released before the caller awaits the source.
    std::optional<std::size_t> owner_of(const std::string& uid) {
        std::lock_guard lock(mutex);
        auto it = owner.find(uid);
        if (it == owner.end()) return std::nullopt;
        return it->second;
    }
};

namespace {

// Hands each command to the executor of the device's source; a device whose source takes no
// commands supports none.
class RoutingExecutor final : public CommandExecutor {
public:
    RoutingExecutor(std::shared_ptr<MultiSource::Shared> shared, std::vector<std::unique_ptr<CommandExecutor>> executors)
        : shared_(std::move(shared)), executors_(std::move(executors)) {}

    asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) override {
        auto* executor = route(device_uid);
        if (!executor) co_return std::vector<std::string>{};
        co_return co_await executor->supported_commands(std::move(device_uid));
    }

    asio::awaitable<Status> execute(std::string device_uid, std::string name) override {
        // Routing reads the uid before it is moved into the call below; reversing the two would
        // look up an emptied string. An undeclared uid and a source without an executor both give
        // a null route, hence one error text for both.
        auto* executor = route(device_uid);
        if (!executor) co_return Error("no source of this agent takes commands for device " + device_uid);
        co_return co_await executor->execute(std::move(device_uid), std::move(name));
    }

    std::optional<std::string> refusal(const std::string& device_uid) override {
        auto* executor = route(device_uid);
        return executor ? executor->refusal(device_uid) : std::nullopt;
    }

private:
    // The index counts sources, so `executors_` needs one slot per source in the same order, null
    // ones included.
    CommandExecutor* route(const std::string& uid) {
        auto index = shared_->owner_of(uid);
        return index ? executors_[*index].get() : nullptr;
    }

    std::shared_ptr<MultiSource::Shared> shared_;
    std::vector<std::unique_ptr<CommandExecutor>> executors_;  // one per source; empty where none
};

}  // namespace

MultiSource::MultiSource(std::vector<std::unique_ptr<Source>> sources) : shared_(std::make_shared<Shared>()) {
    shared_->sources = std::move(sources);
}

MultiSource::~MultiSource() = default;

asio::awaitable<std::vector<model::DeviceDecl>> MultiSource::devices() {
    // The local copy keeps the state alive across the awaits, even if the MultiSource is destroyed
    // meanwhile.
    auto shared = shared_;
    std::vector<model::DeviceDecl> all;
    // Built aside and swapped in once all sources have answered: lookups made during the awaits
    // still see the previous map, and a uid no longer declared loses its route at the swap.
    std::map<std::string, std::size_t> owner;
    for (std::size_t i = 0; i < shared->sources.size(); ++i) {
        for (auto& device : co_await shared->sources[i]->devices()) {
            // A uid is declared once: should two sources ever name the same, the first keeps it.
            if (!owner.emplace(device.device_uid, i).second) continue;
            all.push_back(std::move(device));
        }
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->owner = std::move(owner);
    }
    co_return all;
}

asio::awaitable<std::optional<Snapshot>> MultiSource::snapshot(std::string device_uid) {
    auto shared = shared_;
    auto index = shared->owner_of(device_uid);
    if (!index) co_return std::nullopt;
    co_return co_await shared->sources[*index]->snapshot(std::move(device_uid));
}

// Reports rows without touching `owner`, so a check alone does not make a device pollable;
// devices() must have run first.
asio::awaitable<std::vector<DeviceCheck>> MultiSource::check_devices() {
    auto shared = shared_;
    std::vector<DeviceCheck> all;
    for (auto& source : shared->sources)
        for (auto& row : co_await source->check_devices()) all.push_back(std::move(row));
    co_return all;
}

std::unique_ptr<CommandExecutor> MultiSource::command_executor() {
    std::vector<std::unique_ptr<CommandExecutor>> executors;
    bool any = false;
    for (auto& source : shared_->sources) {
        // Null results are pushed too, since skipping one would shift later executors onto the
        // wrong source.
        executors.push_back(source->command_executor());
        any = any || executors.back() != nullptr;
    }
    if (!any) return nullptr;
    return std::make_unique<RoutingExecutor>(shared_, std::move(executors));
}

std::size_t MultiSource::poll_concurrency() const {
    constexpr auto kUnbounded = std::numeric_limits<std::size_t>::max();
    std::size_t total = 0;
    for (const auto& source : shared_->sources) {
        const std::size_t own = source->poll_concurrency();
        // Compares against the room left instead of adding first, so the sum cannot wrap. With a
        // total of 4, a source reporting the maximum exceeds max - 4 and the answer becomes
        // unbounded.
        if (own >= kUnbounded - total) return kUnbounded;
        total += own;
    }
    return total;
}

}  // namespace ampvigil::source
