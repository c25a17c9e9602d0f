/*
 * Builds and serves the lookups of ProjectIndex over a loaded project. The constructor makes two
 * passes: the first maps table names to places and metric names to their first declaration, and
 * the second resolves each relationship's target through that finished name map. The relationship
 * graph is made lazily and once, under a once_flag, by graph(). Both edges() and edges_from()
 * reach it through graph(). All keys are string_views into the project's own strings.
 */
#include "core/src/model/project_index.hpp"

namespace tarvix {

// For example, an orders table one_to_many to lines: orders->lines is forward and fans out, while
// lines->orders does not. The last return is reached only by a value outside the four enumerators,
// which is treated as fanning out.
bool fans_out(Cardinality type, bool forward) {
    switch (type) {
        case Cardinality::OneToOne: return false;
        case Cardinality::OneToMany: return forward;
        case Cardinality::ManyToOne: return !forward;
        case Cardinality::ManyToMany: return true;
    }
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
    for (std::size_t place = 0; place < project.models.size(); ++place) {
        const Model& model = project.models[place].model;
        // try_emplace keeps the first place for a table name shared by several models, so lookups
        // match a scan in project order.
        places_.try_emplace(model.table.name, place);
        for (const Metric& metric : model.metrics) {
            const auto [first, added] =
                metrics_.try_emplace(metric.name, FoundMetric{&model, &metric});
            // A repeat inside the same model adds nothing. For example, if A declares m twice, B
            // once and C twice, then metrics_ holds A and the later list is [B, C].
            if (added || first->second.model == &model) continue;
            auto& later = later_declarations_[metric.name];
            // Models are visited in order, so comparing with the last entry is enough to keep each
            // model once.
            if (later.empty() || later.back() != &model) later.push_back(&model);
        }
    }
    // A separate pass, because a relationship may name a model that comes later, and find_place
    // needs places_ to be complete.
    for (const ModelEntry& entry : project.models) {
        // Prefix offsets: models with 2, 0 and 1 relationships give 0, 2, 2, 3.
        join_starts_.push_back(joins_.size());
        for (const Relationship& relationship : entry.model.relationships) {
            DeclaredJoin& join = joins_.emplace_back();
            join.declared = &relationship;
            join.target = find_place(relationship.to).value_or(DeclaredJoin::kNoModel);
        }
    }
    // A closing offset, so that joins_of(last place) has an end.
    join_starts_.push_back(joins_.size());
}

std::vector<const Model*> ProjectIndex::models_declaring(std::string_view name) const {
    std::vector<const Model*> models;
    const auto first = metrics_.find(name);
    if (first == metrics_.end()) return models;
    models.push_back(first->second.model);
    // The first declarer comes from metrics_ and the rest from later_declarations_, which keeps
    // project order.
    if (const auto later = later_declarations_.find(name); later != later_declarations_.end()) {
        models.insert(models.end(), later->second.begin(), later->second.end());
    }
    return models;
}

const JoinGraph& ProjectIndex::graph() const {
    // call_once lets concurrent callers wait for one builder. If the lambda throws, the flag stays
    // unset and the next call tries again.
    std::call_once(graph_made_, [&] {
        // Made aside and moved in whole, so that a failure leaves nothing half made.
        JoinGraph graph;
        std::size_t usable = 0;
        for (const DeclaredJoin& join : joins_) usable += join.usable() ? 1 : 0;
        graph.edges.reserve(2 * usable);
        // The place of the first model of each edge's `from` table, beside the edges.
        std::vector<std::size_t> edge_place;
        edge_place.reserve(2 * usable);
        for (std::size_t place = 0; place < entries_.size(); ++place) {
            const Model& model = entries_[place].model;
            // Edges of a table name shared by several models are grouped under its first model's
            // place, so edges_from(name) finds all of them. The dereference holds because every
            // model's own name is in places_.
            const std::size_t first_place = *find_place(model.table.name);
            for (const DeclaredJoin& join : joins_of(place)) {
                if (!join.usable()) continue;
                const Cardinality type = join.declared->type;
                // Cannot be nullopt: usable() has checked that exactly one of `on` and `columns`
                // is set.
                const auto [local, remote] = *join.columns();
                const std::string_view a = model.table.name;
                const std::string_view b = entries_[join.target].model.table.name;
                graph.edges.push_back({a, local, b, remote, fans_out(type, true), type, true});
                graph.edges.push_back({b, remote, a, local, fans_out(type, false), type, false});
                edge_place.push_back(first_place);
                // The reverse edge leaves the target, and join.target is already the first place
                // for that name.
                edge_place.push_back(join.target);
            }
        }
        // Grouped by that place: counted, then laid out in edge order, so each group ascends.
        graph.outgoing_starts.assign(entries_.size() + 1, 0);
        // A counting sort. For example, with edge_place [0, 1, 1, 0], the counts give starts [0,
        // 2, 2], the prefix sums give [0, 2, 4], and outgoing becomes [0, 3, 1, 2].
        for (const std::size_t place : edge_place) ++graph.outgoing_starts[place + 1];
        for (std::size_t place = 0; place < entries_.size(); ++place) {
            graph.outgoing_starts[place + 1] += graph.outgoing_starts[place];
        }
        graph.outgoing.resize(graph.edges.size());
        // The next free slot of each place, which starts at its group's start.
        std::vector<std::size_t> filled(graph.outgoing_starts.begin(),
                                        graph.outgoing_starts.end() - 1);
        for (std::size_t i = 0; i < graph.edges.size(); ++i) {
            graph.outgoing[filled[edge_place[i]]++] = i;
        }
        graph_ = std::move(graph);
    });
    return graph_;
}

std::span<const JoinEdge> ProjectIndex::edges() const {
    // The first call builds the graph.
    return graph().edges;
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

// `place` must be below the number of models, because join_starts_ has exactly one more entry.
std::span<const DeclaredJoin> ProjectIndex::joins_of(std::size_t place) const {
    return std::span<const DeclaredJoin>(joins_).subspan(
        join_starts_[place], join_starts_[place + 1] - join_starts_[place]);
}

ProjectIndex::FoundMetric ProjectIndex::find_metric(std::string_view name) const {
    auto found = metrics_.find(name);
    return found == metrics_.end() ? FoundMetric{} : found->second;
}

std::span<const std::size_t> ProjectIndex::edges_from(std::string_view table) const {
    const auto place = find_place(table);
    // An unknown table returns empty without building the graph.
    if (!place) return {};
    const JoinGraph& made = graph();
    return std::span<const std::size_t>(made.outgoing)
        .subspan(made.outgoing_starts[*place],
                 made.outgoing_starts[*place + 1] - made.outgoing_starts[*place]);
}

}  // namespace tarvix
