#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/model/model.hpp"
#include "core/src/model/project.hpp"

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

// One declared relationship, resolved: the model it names and the columns it joins on.
struct DeclaredJoin {
    static constexpr std::size_t kNoModel = static_cast<std::size_t>(-1);

    const Relationship* declared = nullptr;
    // The place in `Project::models` of the first model whose table `to` names; kNoModel when
    // no model has that name.
    std::size_t target = kNoModel;

    // The local and remote join columns (`on` wins over `columns`); nullopt when neither is set.
    std::optional<JoinColumnNames> columns() const { return join_columns(*declared); }

    // Whether the join is an edge of the graph: its target is a model and exactly one of `on`
    // and `columns` names its columns.
    bool usable() const {
        return target != kNoModel && declared->on.has_value() != declared->columns.has_value();
    }
};

// The relationship graph: its edges, and the edges leaving each table by the place of the
// table's first model (those of place i are outgoing[outgoing_starts[i]] up to
// outgoing[outgoing_starts[i + 1]]).
struct JoinGraph {
    std::vector<JoinEdge> edges;
    std::vector<std::size_t> outgoing;
    std::vector<std::size_t> outgoing_starts;
};

// Lookups over a loaded project that would otherwise be repeated scans, built once per call,
// and the one reading of its relationships that the checks, the outputs and the planner share.
// Every answer is the one the scan in project order would give: the first model with a table
// name, and edges in edge-list order (models in project order, relationships in declared
// order, forward before reverse). Views point into the project, which must outlive the index.
class ProjectIndex {
  public:
    explicit ProjectIndex(const Project& project);

    // The first model, in project order, whose table name equals `name`.
    const Model* find_model(std::string_view name) const;
    // Its place in `Project::models`; nullopt when no model has that name.
    std::optional<std::size_t> find_place(std::string_view name) const;

    // The first declaration of the metric `name`: models in project order, metrics in declared
    // order. Both null when no model declares it.
    struct FoundMetric {
        const Model* model = nullptr;
        const Metric* metric = nullptr;
    };
    FoundMetric find_metric(std::string_view name) const;
    // Every model declaring the metric `name`, once each, in project order.
    std::vector<const Model*> models_declaring(std::string_view name) const;

    // The relationships the model at `place` in `Project::models` declares, in declared order.
    std::span<const DeclaredJoin> joins_of(std::size_t place) const;

    // Every edge of the relationship graph, in edge-list order: two for each usable join. The
    // graph is made on first use (by whichever thread comes first), as only planning asks.
    std::span<const JoinEdge> edges() const;
    // Indices into edges() of the edges leaving `table`, ascending.
    std::span<const std::size_t> edges_from(std::string_view table) const;

  private:
    const JoinGraph& graph() const;

    std::span<const ModelEntry> entries_;
    std::unordered_map<std::string_view, std::size_t> places_;
    // Every model's joins, model after model; those of model i start at join_starts_[i].
    std::vector<DeclaredJoin> joins_;
    std::vector<std::size_t> join_starts_;
    std::unordered_map<std::string_view, FoundMetric> metrics_;
    // The models after the first that declare a metric, for the few names declared on several.
    std::unordered_map<std::string_view, std::vector<const Model*>> later_declarations_;
    mutable std::once_flag graph_made_;
    mutable JoinGraph graph_;
};

// Whether A->B fans out for a relationship of A to B of this cardinality; `forward` false asks
// about B->A.
bool fans_out(Cardinality type, bool forward);

}  // namespace tarvix
