#include "core/src/load/warm_project.hpp"

#include <chrono>
#include <utility>

namespace tarvix {

namespace {

// How long a refresh waits for the readers of the current state before it copies instead.
// Answering a query takes microseconds; a reader that takes longer does not hold up the others
// for more than this.
constexpr auto kDrainWait = std::chrono::milliseconds(20);

}  // namespace

// Keeps new readers off the current state while it lasts; `done` says that none holds it.
struct WarmProject::Drained {
    explicit Drained(Shared& shared) : shared_(shared) {
        std::unique_lock<std::mutex> hold(shared_.lock);
        shared_.draining = true;
        done = shared_.turned.wait_for(hold, kDrainWait, [&] { return shared_.readers == 0; });
        if (!done) end(hold);
    }
    Drained(const Drained&) = delete;
    Drained& operator=(const Drained&) = delete;
    ~Drained() {
        if (!done) return;
        std::unique_lock<std::mutex> hold(shared_.lock);
        end(hold);
    }

    bool done = false;

  private:
    void end(std::unique_lock<std::mutex>&) {
        shared_.draining = false;
        shared_.turned.notify_all();
    }

    Shared& shared_;
};

std::expected<WarmProject, LoadError> WarmProject::open(std::string path) {
    auto loaded = load_tracked(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto shared = std::make_shared<Shared>();
    shared->current = std::make_shared<WarmState>(std::move(*loaded));
    return WarmProject(std::move(path), std::move(shared));
}

std::shared_ptr<const WarmState> WarmProject::state() const {
    std::shared_ptr<WarmState> current;
    std::uint64_t generation = 0;
    {
        std::unique_lock<std::mutex> hold(shared_->lock);
        shared_->turned.wait(hold, [&] { return !shared_->draining; });
        current = shared_->current;
        generation = shared_->generation;
        ++shared_->readers;
    }
    // The reader's handle counts it out of its state's readers when the last copy goes.
    WarmState* held = current.get();
    return std::shared_ptr<const WarmState>(
        held,
        [shared = shared_, generation, current = std::move(current)](const WarmState*) mutable {
            {
                const std::lock_guard<std::mutex> hold(shared->lock);
                if (shared->generation == generation && --shared->readers == 0)
                    shared->turned.notify_all();
            }
            current.reset();
        });
}

std::expected<ReloadChanges, LoadError> WarmProject::refresh() {
    const std::lock_guard<std::mutex> one_at_a_time(shared_->refreshing);
    std::shared_ptr<WarmState> previous;
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        previous = shared_->current;
    }
    // Readers go on with the current state while the files are looked at and read.
    auto pending = prepare_reload(path_, &previous->tracked);
    if (!pending) return std::unexpected(std::move(pending.error()));
    ReloadChanges changes = pending->changes;
    if (!changes.any()) return changes;

    const auto install = [&](std::shared_ptr<WarmState> next) {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        next->serial = ++shared_->generation;
        shared_->current = std::move(next);
        shared_->readers = 0;
    };
    if (Drained drained(*shared_); drained.done) {
        // Nobody reads the current state, and nobody can start to until `drained` goes: its
        // models move into the next state.
        install(std::make_shared<WarmState>(
            finish_reload(std::move(*pending), std::move(previous->tracked))));
        return changes;
    }
    // Readers stay on it (a long one, such as a bundle of many models): the next state copies.
    install(std::make_shared<WarmState>(
        finish_reload(std::move(*pending), std::as_const(previous->tracked))));
    return changes;
}

}  // namespace tarvix
