/*
 * Resolves each dimension name a query gives into a table and one of its declared columns.
 * resolve_dimensions sends each name to grain_dimension when the extended rules see a colon, and
 * to resolve_dimension otherwise. resolve_dimension tries a written road, then `table.column`,
 * then a base table's own column, then the one project table declaring it, then synonyms. One
 * Columns cache is shared by every name in a call, so its per-model sets and its name-to-models
 * map are each built at most once. Refusals carry nearest-name suggestions, and the first refused
 * name ends the whole list.
 */
#include "sql/src/plan/dimensions.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/src/model/column_type.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/plan/suggest.hpp"
#include "sql/src/plan/time_suffix.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;

// Column lookups for dimensions, built on first use.
class Columns {
  public:
    // Keeps a reference and views into column names, so the project must outlive this cache and
    // stay unchanged while it is used.
    explicit Columns(const Project& project) : project_(project) {}

    // The declared column of `model` named `name`, or nothing.
    std::optional<std::string_view> find(const Model& model, std::string_view name) {
        // try_emplace adds an empty set the first time a model is asked about, and only then is
        // the set filled, so each model is scanned once.
        auto [entry, created] = by_model_.try_emplace(&model);
        if (created) {
            for (const Column& column : model.columns) entry->second.insert(column.name);
        }
        auto found = entry->second.find(name);
        if (found == entry->second.end()) return std::nullopt;
        // The view returned is the one stored in the set, which points at the column's own name
        // rather than at the caller's `name`.
        return *found;
    }

    // Every model having a column named `name`, once each, in project order.
    const std::vector<const Model*>& models_with(std::string_view name) {
        // Built once, on the first call, over every model of the project; later calls only look
        // names up.
        if (!by_name_built_) {
            for (const ModelEntry& entry : project_.models) {
                for (const Column& column : entry.model.columns) {
                    auto& models = by_name_[column.name];
                    // A model's columns are walked together, so a repeat of the same model can
                    // only be the last entry. With columns x, x on model A, the map gets
                    // by_name_["x"] = {A}.
                    if (models.empty() || models.back() != &entry.model)
                        models.push_back(&entry.model);
                }
            }
            by_name_built_ = true;
        }
        // A static empty list lets an unknown name still be answered with a reference.
        static const std::vector<const Model*> kNone;
        auto found = by_name_.find(name);
        return found == by_name_.end() ? kNone : found->second;
    }

  private:
    const Project& project_;
    std::unordered_map<const Model*, std::unordered_set<std::string_view>> by_model_;
    std::unordered_map<std::string_view, std::vector<const Model*>> by_name_;
    bool by_name_built_ = false;
};

// Candidates of a synonym match: "table.column" for each column whose synonyms hold `name`,
// in project order, once per table and column.
std::vector<std::pair<const Model*, std::string_view>> synonym_matches(const Project& project,
                                                                       std::string_view name) {
    std::vector<std::pair<const Model*, std::string_view>> found;
    // Keyed on the "table.column" text, so a table or column name that repeats in the project is
    // listed once.
    std::unordered_set<std::string> seen;
    for (const ModelEntry& entry : project.models) {
        for (const Column& column : entry.model.columns) {
            if (std::find(column.synonyms.begin(), column.synonyms.end(), name) ==
                column.synonyms.end()) {
                continue;
            }
            if (seen.insert(entry.model.table.name + "." + column.name).second) {
                found.emplace_back(&entry.model, column.name);
            }
        }
    }
    return found;
}

// Candidates come out as "table.column" in the order of `found`, which callers build in project or
// column order.
std::expected<ResolvedDimension, QueryError> ambiguous(
    const std::string& requested,
    const std::vector<std::pair<const Model*, std::string_view>>& found) {
    std::vector<std::string> candidates;
    candidates.reserve(found.size());
    for (const auto& [model, column] : found) {
        candidates.push_back(model->table.name + "." + std::string(column));
    }
    return Fail(QueryError{qe::AmbiguousDimension{requested, std::move(candidates)}});
}

// Why a road named with no metric's table to start from cannot be followed: nothing when it
// leads on from some table; else the refusal from the first table its first hop leads on from
// (from the first whose relationships lead to that hop's table where none does), or, where no
// relationship leads there, unknown_dimension suggesting `plain`.
std::optional<QueryError> refusal_from_anywhere(const Project& project, const ProjectIndex& index,
                                                const NamedRoad& road, const std::string& requested,
                                                std::vector<std::string> plain) {
    // The indices that edges_from returns point into this list.
    const auto edges = index.edges();
    const NamedRoad first_hop{{road.hops.front()}, road.column};
    std::optional<QueryError> refused;
    bool hop_taken = false;
    for (const ModelEntry& entry : project.models) {
        const std::string_view from = entry.model.table.name;
        const auto leading = index.edges_from(from);
        // Tables with no relationship leading to the first hop's table cannot start the road and
        // are skipped.
        if (std::none_of(leading.begin(), leading.end(),
                         [&](std::size_t i) { return edges[i].to == road.hops.front().table; })) {
            continue;
        }
        // The road can be followed from some table, so nothing refuses it.
        auto found = find_road(index, from, road, requested, true);
        if (found) return std::nullopt;
        const bool takes = find_road(index, from, first_hop, requested, true).has_value();
        // The first refusal is kept until a table is met from which the first hop alone succeeds;
        // that table's refusal then replaces it once. For example, if A and B both lead to C and
        // the road fails at its first hop from A but later from B, B's refusal is reported.
        if (!refused || (takes && !hop_taken)) refused = std::move(found.error());
        hop_taken = hop_taken || takes;
    }
    // No table leads to the first hop's table, so the refusal is unknown_dimension with the
    // caller's suggestions.
    if (!refused) refused = QueryError{qe::UnknownDimension{requested, std::move(plain)}};
    return refused;
}

// A dimension at the end of a written road: the column of the road's last table.
std::expected<ResolvedDimension, QueryError> road_dimension(
    const Project& project, const ProjectIndex& index, Columns& columns,
    const std::vector<const Model*>& bases, const std::string& requested, bool synonyms) {
    auto road = parse_road(requested);
    if (!road) return Fail(std::move(road.error()));
    const Hop& last = road->hops.back();
    const Model* model = index.find_model(last.table);
    if (model == nullptr) {
        // The road stops at the first hop that leads nowhere, whose suggestions lead on; with no
        // metric's table, where its first table is none, the tables near that name.
        if (!bases.empty()) {
            // With a metric's table, the road is followed from the first base, and its refusal
            // names the hop that leads nowhere. If it is followed anyway, the checks below still
            // refuse.
            auto edges = find_road(index, bases.front()->table.name, *road, requested, false);
            if (!edges) return Fail(std::move(edges.error()));
        }
        const std::string& first = road->hops.front().table;
        std::vector<std::string_view> names;
        for (const ModelEntry& entry : project.models) names.push_back(entry.model.table.name);
        std::sort(names.begin(), names.end());
        std::vector<std::string> spliced;
        // Suggestions are made only when the road's first table is unknown: each nearby table name
        // replaces it and the rest of the text is kept, so "ordrs.customers.name" with "orders"
        // nearby becomes "orders.customers.name".
        if (index.find_model(first) == nullptr) {
            for (const std::string& near : nearest(first, names)) {
                spliced.push_back(near + requested.substr(first.size()));
            }
        }
        // No table is reached along a road to a table the project lacks.
        auto refused = refusal_from_anywhere(project, index, *road, requested, std::move(spliced));
        // If refusal_from_anywhere finds the road followable, the last table is still unknown, so
        // the name is refused with no suggestions.
        return Fail(refused.value_or(QueryError{qe::UnknownDimension{requested, {}}}));
    }
    std::optional<std::string_view> column = columns.find(*model, road->column);
    // Synonyms are consulted only when no column has the exact name.
    if (!column && synonyms) {
        const auto found = find_column(*model, road->column, true);
        if (found.size() > 1) {
            std::vector<std::pair<const Model*, std::string_view>> pairs;
            for (std::string_view name : found) pairs.emplace_back(model, name);
            return ambiguous(requested, pairs);
        }
        if (found.size() == 1) column = found.front();
    }
    if (!column) {
        std::vector<std::string_view> names;
        for (const Column& c : model->columns) names.push_back(c.name);
        std::sort(names.begin(), names.end());
        std::vector<std::string> suggestions;
        // Everything up to and including the last dot is kept, so only the column is replaced:
        // "orders.customers.nme" suggests "orders.customers.name". With no dot, rfind gives npos,
        // npos + 1 is 0, and the prefix is empty.
        const std::string prefix = requested.substr(0, requested.rfind('.') + 1);
        for (const std::string& near : nearest(road->column, names)) {
            suggestions.push_back(prefix + near);
        }
        return Fail(QueryError{qe::UnknownDimension{requested, std::move(suggestions)}});
    }
    // With no metric's table, the road must still lead on from some table; the resolved
    // "table.column" is what the refusal suggests.
    if (bases.empty()) {
        auto refused = refusal_from_anywhere(project, index, *road, requested,
                                             {model->table.name + "." + std::string(*column)});
        if (refused) return Fail(std::move(*refused));
    }
    ResolvedDimension out{model->table.name, *column};
    // The road stores the declared column, so a synonym written at its end is kept under the real
    // name.
    road->column = std::string(*column);
    out.written = std::move(*road);
    return out;
}

std::expected<ResolvedDimension, QueryError> resolve_dimension(
    const Project& project, const ProjectIndex& index, Columns& columns,
    const std::vector<const Model*>& bases, const std::string& requested, bool synonyms,
    bool roads) {
    // Roads are tried only under the extended rules and before the dot split below.
    if (roads && names_road(requested)) {
        return road_dimension(project, index, columns, bases, requested, synonyms);
    }
    // The split is at the first dot, so "a.b.c" asks table "a" for column "b.c".
    const std::size_t dot = requested.find('.');
    if (dot != std::string::npos) {
        const std::string_view table = std::string_view(requested).substr(0, dot);
        const std::string_view column = std::string_view(requested).substr(dot + 1);
        const Model* model = index.find_model(table);
        // An unknown table is refused without suggestions.
        if (model == nullptr) return Fail(QueryError{qe::UnknownDimension{requested, {}}});
        if (auto declared = columns.find(*model, column)) {
            return ResolvedDimension{model->table.name, *declared};
        }
        if (synonyms) {
            const auto found = find_column(*model, column, true);
            if (found.size() == 1) return ResolvedDimension{model->table.name, found.front()};
            if (found.size() > 1) {
                std::vector<std::pair<const Model*, std::string_view>> pairs;
                for (std::string_view name : found) pairs.emplace_back(model, name);
                return ambiguous(requested, pairs);
            }
        }
        // Suggestions are searched across all models by the column part alone.
        return Fail(QueryError{
            qe::UnknownDimension{requested, dimension_suggestions(project.models, column)}});
    }
    // The first base declaring the name wins, with no ambiguity against other tables.
    for (const Model* base : bases) {
        if (auto declared = columns.find(*base, requested)) {
            return ResolvedDimension{base->table.name, *declared};
        }
    }
    // An exact column anywhere in the project is preferred; synonyms are searched only when no
    // table declares the name.
    const auto& models = columns.models_with(requested);
    if (models.empty()) {
        if (synonyms) {
            const auto found = synonym_matches(project, requested);
            if (found.size() == 1) {
                return ResolvedDimension{found.front().first->table.name, found.front().second};
            }
            if (found.size() > 1) return ambiguous(requested, found);
        }
        return Fail(QueryError{
            qe::UnknownDimension{requested, dimension_suggestions(project.models, requested)}});
    }
    // Several tables declare it and none is a base, so each is offered as "table.column".
    if (models.size() > 1) {
        std::vector<std::string> candidates;
        candidates.reserve(models.size());
        for (const Model* model : models) candidates.push_back(model->table.name + "." + requested);
        return Fail(QueryError{qe::AmbiguousDimension{requested, std::move(candidates)}});
    }
    // models_with listed this model because it declares the column, so find returns a value here.
    return ResolvedDimension{models.front()->table.name, *columns.find(*models.front(), requested)};
}

// A dimension `column:grain` or `column:part` (or `table.column:...`): the column resolved as
// any dimension, the suffix one of the grains or date parts, the column a date or timestamp
// (a date for neither a grain finer than an hour nor the hour of the day).
std::expected<ResolvedDimension, QueryError> grain_dimension(
    const Project& project, const ProjectIndex& index, Columns& columns,
    const std::vector<const Model*>& bases, const std::string& requested, std::size_t colon,
    bool synonyms, bool roads) {
    // The suffix follows the last colon, the position resolve_dimensions found with rfind.
    const std::string suffix_name = requested.substr(colon + 1);
    const auto suffix = read_time_suffix(suffix_name);
    if (!suffix) {
        std::vector<std::string_view> names = time_suffix_names();
        std::sort(names.begin(), names.end());
        auto near = nearest(suffix_name, names);
        // When no name is near, every suffix is offered, in time_suffix_names order.
        if (near.empty()) {
            for (std::string_view name : time_suffix_names()) near.emplace_back(name);
        }
        return Fail(QueryError{qe::UnknownGrain{requested, suffix_name, std::move(near)}});
    }
    auto dimension = resolve_dimension(project, index, columns, bases, requested.substr(0, colon),
                                       synonyms, roads);
    if (!dimension) return Fail(std::move(dimension.error()));
    // The table name came from a project model, so the lookup finds it again.
    const Model* model = index.find_model(dimension->table);
    // Only the first column with the resolved name is checked; the loop stops at it.
    for (const Column& column : model->columns) {
        if (column.name != dimension->column) continue;
        if (!is_time_type(column.type)) {
            return Fail(QueryError{
                qe::NotTimeColumn{requested, model->table.name, column.name, column.type}});
        }
        // A suffix holds either a grain or a part, and whichever is set decides whether it reads
        // the time of day.
        const bool time_of_day =
            suffix->grain ? reads_time_of_day(*suffix->grain) : reads_time_of_day(*suffix->part);
        if (time_of_day && holds_dates_only(column.type)) {
            return Fail(QueryError{qe::FinerThanDate{requested, model->table.name, column.name,
                                                     date_column_suffixes(true)}});
        }
        break;
    }
    // Both are copied, so exactly one of them is set on the result.
    dimension->grain = suffix->grain;
    dimension->part = suffix->part;
    return dimension;
}

}  // namespace

std::expected<std::vector<ResolvedDimension>, QueryError> resolve_dimensions(
    const Project& project, const ProjectIndex& index, const std::vector<const Model*>& bases,
    const std::vector<std::string>& names, const PlanOptions& options) {
    // One switch turns on colon suffixes, synonyms and roads together.
    const bool extended = options.is_extended();
    Columns columns(project);
    std::vector<ResolvedDimension> dimensions;
    dimensions.reserve(names.size());
    for (const std::string& name : names) {
        // rfind takes the last colon as the suffix's start; without the extended rules no colon is
        // looked for.
        const std::size_t colon = extended ? name.rfind(':') : std::string::npos;
        auto dimension =
            colon != std::string::npos
                ? grain_dimension(project, index, columns, bases, name, colon, extended, extended)
                : resolve_dimension(project, index, columns, bases, name, extended, extended);
        // The first refusal ends the list; the dimensions already resolved are dropped.
        if (!dimension) return Fail(std::move(dimension.error()));
        dimensions.push_back(std::move(*dimension));
    }
    return dimensions;
}

// An exact name returns only that column even when other columns list it as a synonym.
std::vector<std::string_view> find_column(const Model& model, std::string_view name,
                                          bool synonyms) {
    for (const Column& column : model.columns) {
        if (column.name == name) return {column.name};
    }
    std::vector<std::string_view> found;
    // Without synonyms, a name no column declares yields an empty list.
    if (!synonyms) return found;
    for (const Column& column : model.columns) {
        if (std::find(column.synonyms.begin(), column.synonyms.end(), name) !=
            column.synonyms.end()) {
            found.push_back(column.name);
        }
    }
    return found;
}

std::expected<ResolvedDimension, QueryError> resolve_dimension(const Project& project,
                                                               const ProjectIndex& index,
                                                               const std::string& name,
                                                               bool synonyms) {
    Columns columns(project);
    // With no bases, a bare column must be declared by exactly one table, and roads must lead on
    // from some table; roads are always allowed here.
    return resolve_dimension(project, index, columns, {}, name, synonyms, true);
}

std::expected<const Model*, QueryError> find_table(const Project& project,
                                                   const ProjectIndex& index,
                                                   std::string_view name) {
    // The unknown name is compared against the table names sorted, so the nearest ones come from a
    // sorted list.
    if (const Model* model = index.find_model(name)) return model;
    std::vector<std::string_view> names;
    for (const ModelEntry& entry : project.models) names.push_back(entry.model.table.name);
    std::sort(names.begin(), names.end());
    return Fail(QueryError{qe::UnknownTable{std::string(name), nearest(name, names)}});
}
}  // namespace tarvix::sql
