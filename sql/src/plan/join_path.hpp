#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/project_index.hpp"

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

private:
    const ProjectIndex& graph_;
    std::string_view from_;
    bool allow_fan_out_;
    std::vector<std::string_view> queue_;
    std::size_t next_ = 0;  // front of the queue
    // Table -> index of the edge that discovered it; `from` has none.
    std::unordered_map<std::string_view, std::size_t> parent_;
};

// One search: the path from `from` to `to`, or nothing.
std::optional<std::vector<std::size_t>> bfs_path(const ProjectIndex& graph, std::string_view from,
                                                 std::string_view to, bool allow_fan_out);

}  // namespace tarvix::sql
