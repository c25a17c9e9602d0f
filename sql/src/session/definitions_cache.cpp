// The project's metric definitions, read again only when metrics.yml changed.
#include "definitions_cache.hpp"

#include <cstdint>
#include <string>

#include "core/src/load/definitions_file.hpp"

namespace tarvix::sql {

std::shared_ptr<const ProjectDefinitions> DefinitionsCache::current(
    const std::filesystem::path& root) {
    const auto status =
        tarvix::stat_path((root / std::string(tarvix::kDefinitionsFileName)).native());
    const std::int64_t looked_ns = tarvix::wall_clock_ns();
    std::optional<tarvix::FileIdentity> identity;
    if (status) identity = tarvix::identity_of(*status);
    const bool settled = !identity || tarvix::identity_settled(*identity, looked_ns);
    {
        const std::lock_guard hold(lock_);
        if (read_ && settled_ && identity == identity_) return read_;
    }
    auto read = std::make_shared<const ProjectDefinitions>(load_project_definitions(root));
    const std::lock_guard hold(lock_);
    // Stamped with what stat said before the read: a change in between is read again.
    identity_ = identity;
    settled_ = settled;
    read_ = read;
    return read;
}

}  // namespace tarvix::sql
