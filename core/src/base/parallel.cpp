#include "core/src/base/parallel.hpp"

#include <sched.h>

#include <algorithm>

namespace tarvix {

namespace {
// Below this many tasks per thread, starting a thread costs more than it saves.
constexpr std::size_t kTasksPerThread = 8;
}  // namespace

std::size_t worker_count(std::size_t tasks) {
    std::size_t cores = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
    }
    return std::clamp<std::size_t>(tasks / kTasksPerThread, 1, std::max<std::size_t>(cores, 1));
}

}  // namespace tarvix
