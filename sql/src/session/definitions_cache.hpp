// The project's metric definitions (metrics.yml) as the file stands, read again only when it
// changed.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/base/os_file.hpp"
#include "sql/src/plan/project_definitions.hpp"

namespace tarvix::sql {

// metrics.yml is read again unless what the file system says of it (device, inode, size, time
// of change) is what it said at the last read and that time of change lay well before that
// read, so that an edit is seen without a refresh and an unchanged file costs one stat. (A write
// soon after a read may keep the time of change, which file systems keep as coarsely as 2 s,
// and the size: such a file is read again.) Safe to share between threads.
class DefinitionsCache {
  public:
    // The definitions of the project at `root` as the file stands now.
    std::shared_ptr<const ProjectDefinitions> current(const std::filesystem::path& root);

  private:
    std::mutex lock_;
    std::optional<tarvix::FileIdentity> identity_;
    bool settled_ = false;
    std::shared_ptr<const ProjectDefinitions> read_;
};

}  // namespace tarvix::sql
