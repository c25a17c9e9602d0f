/*
 * Runs stat(2) on a path, giving nullopt when the call fails or the path holds NUL.
 */
#include "file_status.hpp"

namespace tarvix {

std::optional<struct stat> stat_path(const std::string& path) {
    struct stat status {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

}  // namespace tarvix
