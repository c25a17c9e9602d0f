// The order of a project's model files.
#include "core/src/load/path_order.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvix {
namespace fs = std::filesystem;
namespace {

// Walks a path's components as loading compares them: a leading "/" is the root component,
// "." counts only as the very first component, and repeated or trailing separators add nothing,
// so `proj/./models//a.yml` has the components of `proj/models/a.yml`.
class Components {
  public:
    explicit Components(std::string_view path) : path_(path) {}

    std::optional<std::string_view> next() {
        if (pos_ == 0 && path_.starts_with('/')) {
            pos_ = 1;
            return path_.substr(0, 1);
        }
        while (pos_ < path_.size()) {
            if (path_[pos_] == '/') {
                ++pos_;
                continue;
            }
            const std::size_t begin = pos_;
            pos_ = std::min(path_.find('/', begin), path_.size());
            const std::string_view part = path_.substr(begin, pos_ - begin);
            if (part != "." || begin == 0) return part;
        }
        return std::nullopt;
    }

    // What is left after the components taken so far, without its leading separators and "."s.
    std::string_view rest() const {
        Components ahead = *this;
        const auto part = ahead.next();
        return part ? path_.substr(static_cast<std::size_t>(part->data() - path_.data()))
                    : std::string_view{};
    }

  private:
    std::string_view path_;
    std::size_t pos_ = 0;
};

// The root sorts before ".", "." before "..", and those before any name.
int component_rank(std::string_view part) {
    if (part == "/") return 0;
    if (part == ".") return 1;
    if (part == "..") return 2;
    return 3;
}

}  // namespace

// `path` with the leading components of `root` removed, or `path` itself when `root` is not a
// component-wise prefix of it (an empty root is a prefix of nothing to remove).
fs::path relative_to_root(const fs::path& path, const fs::path& root) {
    Components rest(path.native());
    Components prefix(root.native());
    bool stripped = false;
    for (auto part = prefix.next(); part; part = prefix.next()) {
        if (rest.next() != part) return path;
        stripped = true;
    }
    return stripped ? fs::path(std::string(rest.rest())) : path;
}

// Component by component, names byte-wise; a path that is a component prefix of another first.
bool path_less(const fs::path& a, const fs::path& b) {
    Components left(a.native());
    Components right(b.native());
    while (true) {
        const auto l = left.next();
        const auto r = right.next();
        if (!l || !r) return !l && r;
        if (*l == *r) continue;
        const int l_rank = component_rank(*l);
        const int r_rank = component_rank(*r);
        if (l_rank != r_rank) return l_rank < r_rank;
        return *l < *r;
    }
}

// One pattern's matches usually come in path order already.
std::vector<std::size_t> sort_by_path(Project& project) {
    auto& models = project.models;
    const auto less = [&](std::size_t a, std::size_t b) {
        return path_less(models[a].path, models[b].path);
    };
    std::vector<std::size_t> order(models.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (std::is_sorted(order.begin(), order.end(), less)) return order;
    std::stable_sort(order.begin(), order.end(), less);
    std::vector<ModelEntry> sorted;
    sorted.reserve(models.size());
    for (const std::size_t i : order) sorted.push_back(std::move(models[i]));
    models = std::move(sorted);
    project.model_builders.reorder(order);
    return order;
}

}  // namespace tarvix
