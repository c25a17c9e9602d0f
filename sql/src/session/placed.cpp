// Where a statement runs: the project's directory its local files are read under.
#include "placed.hpp"

#include <filesystem>
#include <system_error>

namespace tarvix::sql {

std::string files_directory(const tarvix::Project& project) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(project.root, error);
    if (error) return {};
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

}  // namespace tarvix::sql
