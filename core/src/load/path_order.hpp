// The order of a project's model files: paths compared component by component, as loading
// names and sorts them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/src/model/project.hpp"

namespace tarvix {

// `path` with the leading components of `root` removed, or `path` itself when `root` is not a
// component-wise prefix of it (an empty root is a prefix of nothing to remove). A leading "/"
// is the root component, "." counts only as the very first component, and repeated or trailing
// separators add nothing, so `proj/./models//a.yml` has the components of `proj/models/a.yml`.
std::filesystem::path relative_to_root(const std::filesystem::path& path,
                                       const std::filesystem::path& root);

// Component by component, names byte-wise, the root before ".", "." before "..", and those
// before any name; a path that is a component prefix of another first.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts the models in path order, equal paths in load order, their builders with them;
// returns, for each place, the load-order index of the model now there.
std::vector<std::size_t> sort_by_path(Project& project);

}  // namespace tarvix
