#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model.hpp"
#include "project.hpp"

namespace tarvix {

// One directed edge of the relationship graph. Each usable relationship of table A to table B
// gives two: A->B (forward, local -> remote) and then B->A (reverse, remote -> local).
struct JoinEdge {
    std::string_view from;
    std::string_view from_column;
    std::string_view to;
    std::string_view to_column;
    // One `from` row can match many `to` rows.
    bool fans_out = false;
    Cardinality type = Cardinality::OneToOne;
    bool forward = true;
};

// Lookups over a loaded project that would otherwise be repeated scans, built once per call.
// Every answer is the one the scan in project order would give: the first model with a table
// name, and edges in edge-list order (models in project order, relationships in declared
// order, forward before reverse). Views point into the project, which must outlive the index.
class ProjectIndex {
  public:
    explicit ProjectIndex(const Project& project);

    // The first model, in project order, whose table name equals `name`.
    const Model* find_model(std::string_view name) const;

    // The first declaration of the metric `name`: models in project order, metrics in declared
    // order. Both null when no model declares it.
    struct FoundMetric {
        const Model* model = nullptr;
        const Metric* metric = nullptr;
    };
    FoundMetric find_metric(std::string_view name) const;

    // Every edge of the relationship graph, in edge-list order. A relationship whose target is
    // not a model, or with both or neither of `on` and `columns`, contributes none.
    std::span<const JoinEdge> edges() const { return edges_; }
    // Indices into edges() of the edges leaving `table`, ascending.
    std::span<const std::size_t> edges_from(std::string_view table) const;

  private:
    std::unordered_map<std::string_view, const Model*> models_;
    std::unordered_map<std::string_view, FoundMetric> metrics_;
    std::vector<JoinEdge> edges_;
    std::unordered_map<std::string_view, std::vector<std::size_t>> outgoing_;
};

// Whether A->B fans out for a relationship of A to B of this cardinality; `forward` false asks
// about B->A.
bool fans_out(Cardinality type, bool forward);

}  // namespace tarvix
