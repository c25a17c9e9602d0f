#include "warm_project.hpp"

#include <utility>

namespace tarvix {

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
        const std::lock_guard<std::mutex> hold(shared_->lock);
        current = shared_->current;
        generation = shared_->generation;
        ++shared_->readers;
    }
    // The reader's handle counts it out of its state's readers when the last copy goes.
    WarmState* held = current.get();
    return std::shared_ptr<const WarmState>(
        held, [shared = shared_, generation, current = std::move(current)](const WarmState*) mutable {
            {
                const std::lock_guard<std::mutex> hold(shared->lock);
                if (shared->generation == generation) --shared->readers;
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

    const auto install = [&](TrackedProject&& next) {
        shared_->current = std::make_shared<WarmState>(std::move(next));
        ++shared_->generation;
        shared_->readers = 0;
    };
    {
        // Nobody reads the current state, and nobody can start to while this lock is held: its
        // models may be moved into the next state rather than copied.
        const std::lock_guard<std::mutex> hold(shared_->lock);
        if (shared_->readers == 0) {
            install(finish_reload(std::move(*pending), std::move(previous->tracked)));
            return changes;
        }
    }
    auto next = finish_reload(std::move(*pending), std::as_const(previous->tracked));
    const std::lock_guard<std::mutex> hold(shared_->lock);
    install(std::move(next));
    return changes;
}

}  // namespace tarvix
