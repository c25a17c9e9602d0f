/*
 * Runs a breadth-first search over the relationship graph lazily. The constructor seeds the queue
 * with `from`, marked discovered by no edge. Each expand call takes one table off the queue.
 * discover and reached keep expanding only until their question is answered. bfs_path builds a
 * throwaway tree for a single question.
 */
#include "sql/src/plan/join_path.hpp"

namespace tarvix::sql {
namespace {

// Parent of `from`; path_after stops at `from` before reading it.
constexpr std::size_t kNoEdge = static_cast<std::size_t>(-1);

}  // namespace

BfsTree::BfsTree(const ProjectIndex& graph, std::string_view from, bool allow_fan_out)
    : graph_(graph), from_(from), allow_fan_out_(allow_fan_out) {
    queue_.push_back(from);
    parent_.emplace(from, kNoEdge);
}

void BfsTree::expand() {
    const auto edges = graph_.edges();
    const std::string_view table = queue_[next_++];
    for (std::size_t index : graph_.edges_from(table)) {
        const JoinEdge& edge = edges[index];
        if (!allow_fan_out_ && edge.fans_out) continue;
        // Only the first discovering edge is kept, so each table is queued once and its path never
        // changes.
        if (parent_.try_emplace(edge.to, index).second) queue_.push_back(edge.to);
    }
}

bool BfsTree::discover(std::string_view to) {
    while (!parent_.contains(to) && next_ < queue_.size()) expand();
    return parent_.contains(to);
}

const std::vector<std::string_view>& BfsTree::reached() {
    while (next_ < queue_.size()) expand();
    return queue_;
}

std::optional<std::vector<std::size_t>> BfsTree::path_to(std::string_view to) {
    return path_after(to, [](std::string_view) { return false; });
}

std::optional<std::vector<std::size_t>> bfs_path(const ProjectIndex& graph, std::string_view from,
                                                 std::string_view to, bool allow_fan_out) {
    return BfsTree(graph, from, allow_fan_out).path_to(to);
}

}  // namespace tarvix::sql
