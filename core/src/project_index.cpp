/*
 * Builds the name, metric and join lookups of a ProjectIndex in its constructor and answers
 * queries from them. The constructor makes two passes over the models. The first maps table names
 * to their position and metric names to their first declaration. The second records each model's
 * declared joins as a contiguous run of joins_, and turns each usable one into a forward edge and
 * then a reverse edge. outgoing_ is filled last, from the finished edge list, so each table's edge
 * indices come out ascending.
 */
#include "project_index.hpp"

namespace tarvix {

bool fans_out(Cardinality type, bool forward) {
    switch (type) {
        case Cardinality::OneToOne: return false;
        case Cardinality::OneToMany: return forward;
        case Cardinality::ManyToOne: return !forward;
        case Cardinality::ManyToMany: return true;
    }
    // A value outside the four cardinalities is treated as fanning out.
    return true;
}

ProjectIndex::ProjectIndex(const Project& project) : entries_(project.models) {
    // Sized once: a warm project builds its index at every refresh that changes something.
    std::size_t metrics = 0;
    std::size_t relationships = 0;
    for (const ModelEntry& entry : project.models) {
        metrics += entry.model.metrics.size();
        relationships += entry.model.relationships.size();
    }
    places_.reserve(project.models.size());
    metrics_.reserve(metrics);
    joins_.reserve(relationships);
    join_starts_.reserve(project.models.size() + 1);
    edges_.reserve(2 * relationships);
    outgoing_.reserve(project.models.size());
    for (std::size_t place = 0; place < project.models.size(); ++place) {
        const Model& model = project.models[place].model;
        // try_emplace keeps the first model for a repeated table name, and likewise the first
        // metric, matching a scan in project order.
        places_.try_emplace(model.table.name, place);
        for (const Metric& metric : model.metrics) {
            metrics_.try_emplace(metric.name, FoundMetric{&model, &metric});
        }
    }
    for (const ModelEntry& entry : project.models) {
        const Model& model = entry.model;
        // join_starts_ ends up with models+1 offsets. For two models with 2 and 0 relationships it
        // is {0, 2, 2}, so joins_of(1) is empty.
        join_starts_.push_back(joins_.size());
        for (const Relationship& relationship : model.relationships) {
            DeclaredJoin& join = joins_.emplace_back();
            join.declared = &relationship;
            // A target that names no model is stored as kNoModel; the join is still recorded but
            // gives no edges.
            join.target = find_place(relationship.to).value_or(DeclaredJoin::kNoModel);
            join.columns = join_columns(relationship);
            if (!join.usable()) continue;
            const auto [local, remote] = *join.columns;
            const std::string_view a = model.table.name;
            const std::string_view b = project.models[join.target].model.table.name;
            edges_.push_back({a, local, b, remote, tarvix::fans_out(relationship.type, true),
                              relationship.type, true});
            edges_.push_back({b, remote, a, local, tarvix::fans_out(relationship.type, false),
                              relationship.type, false});
        }
    }
    join_starts_.push_back(joins_.size());
    for (std::size_t i = 0; i < edges_.size(); ++i) outgoing_[edges_[i].from].push_back(i);
}

const Model* ProjectIndex::find_model(std::string_view name) const {
    const auto place = find_place(name);
    return place ? &entries_[*place].model : nullptr;
}

std::optional<std::size_t> ProjectIndex::find_place(std::string_view name) const {
    auto found = places_.find(name);
    if (found == places_.end()) return std::nullopt;
    return found->second;
}

std::span<const DeclaredJoin> ProjectIndex::joins_of(std::size_t place) const {
    return std::span<const DeclaredJoin>(joins_).subspan(
        join_starts_[place], join_starts_[place + 1] - join_starts_[place]);
}

ProjectIndex::FoundMetric ProjectIndex::find_metric(std::string_view name) const {
    auto found = metrics_.find(name);
    return found == metrics_.end() ? FoundMetric{} : found->second;
}

std::span<const std::size_t> ProjectIndex::edges_from(std::string_view table) const {
    auto found = outgoing_.find(table);
    if (found == outgoing_.end()) return {};
    return found->second;
}

}  // namespace tarvix
