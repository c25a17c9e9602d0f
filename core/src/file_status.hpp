#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace tarvix {

// stat(2) following symbolic links; nullopt when `path` does not name anything reachable.
// A path holding NUL names nothing: the C call would silently cut it short.
std::optional<struct stat> stat_path(const std::string& path);

inline bool is_directory(const std::optional<struct stat>& status) {
    return status && S_ISDIR(status->st_mode);
}

inline bool is_regular_file(const std::optional<struct stat>& status) {
    return status && S_ISREG(status->st_mode);
}

}  // namespace tarvix
