#include "project_index.hpp"

namespace tarvix {

bool fans_out(Cardinality type, bool forward) {
    switch (type) {
        case Cardinality::OneToOne: return false;
        case Cardinality::OneToMany: return forward;
        case Cardinality::ManyToOne: return !forward;
        case Cardinality::ManyToMany: return true;
    }
    return true;
}

ProjectIndex::ProjectIndex(const Project& project) {
    // Sized once: a warm project builds its index at every refresh that changes something.
    std::size_t metrics = 0;
    std::size_t relationships = 0;
    for (const ModelEntry& entry : project.models) {
        metrics += entry.model.metrics.size();
        relationships += entry.model.relationships.size();
    }
    models_.reserve(project.models.size());
    metrics_.reserve(metrics);
    edges_.reserve(2 * relationships);
    outgoing_.reserve(project.models.size());
    for (const ModelEntry& entry : project.models) {
        models_.try_emplace(entry.model.table.name, &entry.model);
        for (const Metric& metric : entry.model.metrics) {
            metrics_.try_emplace(metric.name, FoundMetric{&entry.model, &metric});
        }
    }
    for (const ModelEntry& entry : project.models) {
        const Model& model = entry.model;
        for (const Relationship& relationship : model.relationships) {
            const Model* target = find_model(relationship.to);
            if (target == nullptr ||
                relationship.on.has_value() == relationship.columns.has_value()) {
                continue;
            }
            const auto [local, remote] = *join_columns(relationship);
            const std::string_view a = model.table.name;
            const std::string_view b = target->table.name;
            edges_.push_back({a, local, b, remote, tarvix::fans_out(relationship.type, true),
                              relationship.type, true});
            edges_.push_back({b, remote, a, local, tarvix::fans_out(relationship.type, false),
                              relationship.type, false});
        }
    }
    for (std::size_t i = 0; i < edges_.size(); ++i) outgoing_[edges_[i].from].push_back(i);
}

const Model* ProjectIndex::find_model(std::string_view name) const {
    auto found = models_.find(name);
    return found == models_.end() ? nullptr : found->second;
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
