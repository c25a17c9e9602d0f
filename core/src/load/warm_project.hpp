// A project held loaded across calls and refreshed when its files change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/src/load/loader.hpp"
#include "core/src/model/project_index.hpp"

namespace tarvix {

// One state of a warm project: the project with what its files were, and its index, built once
// for every answer from this state.
struct WarmState {
    explicit WarmState(TrackedProject&& loaded)
        : tracked(std::move(loaded)), index(tracked.project) {}
    WarmState(const WarmState&) = delete;
    WarmState& operator=(const WarmState&) = delete;

    TrackedProject tracked;
    ProjectIndex index;  // refers into `tracked.project`
    // Which state of its project this is: 0 for the load, one more for each refresh that
    // replaced the state. What is derived from a state may be kept under it.
    std::uint64_t serial = 0;
};

// One load, many answers: the project at a path, held as an immutable state that `refresh`
// replaces whole. Readers take the current state and keep it for as long as they hold it, so a
// refresh never changes what a reader is looking at; any number of threads may read and refresh
// at once (refreshes take turns).
class WarmProject {
  public:
    // Loads the project at `path` (as `load` does, with its errors).
    static std::expected<WarmProject, LoadError> open(std::string path);

    // The state as of the last load or successful refresh.
    std::shared_ptr<const WarmState> state() const;

    // Looks at the files again and takes what changed; on a load error the current state stays.
    std::expected<ReloadChanges, LoadError> refresh();

    const std::string& path() const { return path_; }

  private:
    // What readers and refreshes share: the current state and how many readers hold it. When
    // none does, a refresh moves the models it keeps out of it instead of copying them; to get
    // there it lets no new reader take the state and waits a little for those that have it.
    struct Shared {
        std::mutex lock;
        std::condition_variable turned;  // `readers` reached 0, or `draining` ended
        std::shared_ptr<WarmState> current;
        std::uint64_t generation = 0;  // of `current`
        std::size_t readers = 0;       // of `current`
        bool draining = false;         // new readers wait for the next state
        std::mutex refreshing;         // held by the refresh under way
    };

    struct Drained;

    WarmProject(std::string path, std::shared_ptr<Shared> shared)
        : path_(std::move(path)), shared_(std::move(shared)) {}

    std::string path_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tarvix
