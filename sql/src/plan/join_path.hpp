#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/model/project_index.hpp"

namespace tarvix::sql {

// Breadth-first search over the relationship graph from one table, expanded only as far as a
// question needs. Tables are taken from the queue in discovery order and their edges scanned in
// edge-list order, so each table's parent is the first table that reaches it, through the first
// such edge: the search finds the same paths however far it has already run.
class BfsTree {
  public:
    BfsTree(const ProjectIndex& graph, std::string_view from, bool allow_fan_out);

    // Edge indices from `from` to `to`, fewest edges first; empty when `to` is `from`;
    // nothing when `to` cannot be reached.
    std::optional<std::vector<std::size_t>> path_to(std::string_view to);

    // The tail of that path after the last table for which `known` is true (`from` always
    // counts as known). Tables known form a subtree of this search's tree when each was added
    // with its whole path, so the tail holds exactly the edges into tables not yet known, and
    // walking it costs its own length instead of the whole path's.
    template <class Known>
    std::optional<std::vector<std::size_t>> path_after(std::string_view to, Known known);

    // Every table the search reaches, `from` first, in discovery order (the search runs to
    // its end).
    const std::vector<std::string_view>& reached();

  private:
    // Runs the search until `to` is discovered or the queue is empty.
    bool discover(std::string_view to);
    // Takes the next table from the queue and discovers the tables its edges lead to.
    void expand();

    const ProjectIndex& graph_;
    std::string_view from_;
    bool allow_fan_out_;
    std::vector<std::string_view> queue_;
    std::size_t next_ = 0;  // front of the queue
    // Table -> index of the edge that discovered it; `from` has none.
    std::unordered_map<std::string_view, std::size_t> parent_;
};

template <class Known>
std::optional<std::vector<std::size_t>> BfsTree::path_after(std::string_view to, Known known) {
    if (!discover(to)) return std::nullopt;
    std::vector<std::size_t> path;
    for (std::string_view table = to; table != from_ && !known(table);) {
        const std::size_t index = parent_.at(table);
        path.push_back(index);
        table = graph_.edges()[index].from;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// One search: the path from `from` to `to`, or nothing.
std::optional<std::vector<std::size_t>> bfs_path(const ProjectIndex& graph, std::string_view from,
                                                 std::string_view to, bool allow_fan_out);

}  // namespace tarvix::sql
