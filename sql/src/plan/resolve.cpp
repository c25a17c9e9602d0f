/*
 * Turns a query's metric names, definitions, `having` conditions and dimension names into a Plan.
 * plan_query finds each metric and reads every expression over metrics through MetricExpressions,
 * which appends the metrics those expressions name to the same requested list. It then checks
 * grains and metric declarations, and groups the requested metrics into parts by base table and,
 * where per-metric axes apply, by time axis. Refs collected while reading hold indexes into the
 * requested list and are placed onto parts only after grouping. Every dimension is resolved once
 * against the parts' base tables, copied into each part and joined per part; reachable_dimensions
 * and resolve reuse this planning.
 */
#include "sql/src/plan/resolve.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/src/base/text.hpp"
#include "core/src/model/column_type.hpp"
#include "sql/src/check/metric_faults.hpp"
#include "sql/src/expr/aggregates.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/plan/join_path.hpp"
#include "sql/src/plan/part_joins.hpp"
#include "sql/src/plan/period_grain.hpp"
#include "sql/src/plan/suggest.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;

using Fail = std::unexpected<QueryError>;
using FoundMetric = ProjectIndex::FoundMetric;

// The metric names nearest `name`: the model metrics' and the query's definitions'.
std::vector<std::string> metric_suggestions(const Project& project, std::string_view name,
                                            std::span<const Definition> definitions) {
    // Gathers every model metric name, then every definition name passed in, and sorts them before
    // nearest picks the closest. plan_query passes no definitions when definitions are off. A
    // metric name declared on two tables appears twice in the list.
    std::vector<std::string_view> names;
    for (const ModelEntry& entry : project.models) {
        for (const Metric& metric : entry.model.metrics) names.push_back(metric.name);
    }
    for (const Definition& defined : definitions) names.push_back(defined.name);
    std::sort(names.begin(), names.end());
    return nearest(name, names);
}

// Column lookups for dimensions, built on first use.
class Columns {
  public:
    // Holds only a reference to the project, which must outlive this object. Both lookup tables
    // key on string_views into the project's own column names.
    explicit Columns(const Project& project) : project_(project) {}

    // The declared column of `model` named `name`, or nothing.
    std::optional<std::string_view> find(const Model& model, std::string_view name) {
        // The first lookup for a model builds the set of its column names, and later lookups for
        // that model reuse it. The returned view points into the project's column name, not into
        // `name`, so a caller may keep it after `name` is gone.
        auto [entry, created] = by_model_.try_emplace(&model);
        if (created) {
            for (const Column& column : model.columns) entry->second.insert(column.name);
        }
        auto found = entry->second.find(name);
        if (found == entry->second.end()) return std::nullopt;
        return *found;
    }

    // Every model having a column named `name`, once each, in project order.
    const std::vector<const Model*>& models_with(std::string_view name) {
        // Built once for the whole project on the first call. A model's columns are visited
        // together, so checking only the last model pushed keeps each model once per name, even
        // when a model repeats a column name.
        if (!by_name_built_) {
            for (const ModelEntry& entry : project_.models) {
                for (const Column& column : entry.model.columns) {
                    auto& models = by_name_[column.name];
                    if (models.empty() || models.back() != &entry.model)
                        models.push_back(&entry.model);
                }
            }
            by_name_built_ = true;
        }
        // A shared empty list lets a name that no model declares be returned by reference like the
        // others.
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
    // `seen` holds the "table.column" text, so a column listing the same synonym twice, or two
    // entries over the same table name, yield one candidate.
    std::vector<std::pair<const Model*, std::string_view>> found;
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

// Refuses `requested` as ambiguous, quoting each candidate as "table.column" in the order given.
// Every caller passes two or more candidates.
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
    // Tries each project table with a relationship leading to the road's first table. If the whole
    // road can be followed from any of them, there is no refusal. Otherwise the first refusal met
    // is kept, then replaced once by the refusal from the first table from which the first hop
    // alone can be taken.
    const auto edges = index.edges();
    // A road made of the first hop alone, ending at the same column, used to test whether that hop
    // can be taken from a table.
    const NamedRoad first_hop{{road.hops.front()}, road.column};
    std::optional<QueryError> refused;
    bool hop_taken = false;
    for (const ModelEntry& entry : project.models) {
        const std::string_view from = entry.model.table.name;
        const auto leading = index.edges_from(from);
        if (std::none_of(leading.begin(), leading.end(),
                         [&](std::size_t i) { return edges[i].to == road.hops.front().table; })) {
            continue;
        }
        auto found = find_road(index, from, road, requested, true);
        if (found) return std::nullopt;
        const bool takes = find_road(index, from, first_hop, requested, true).has_value();
        // Once a table that takes the first hop has been met, `hop_taken` stays true and the
        // refusal no longer changes.
        if (!refused || (takes && !hop_taken)) refused = std::move(found.error());
        hop_taken = hop_taken || takes;
    }
    // No table leads to the first hop's table, so the dimension is refused as unknown with the
    // caller's plain suggestions.
    if (!refused) refused = QueryError{qe::UnknownDimension{requested, std::move(plain)}};
    return refused;
}

// A dimension at the end of a written road: the column of the road's last table.
std::expected<ResolvedDimension, QueryError> road_dimension(
    const Project& project, const ProjectIndex& index, Columns& columns,
    const std::vector<const Model*>& bases, const std::string& requested, bool synonyms) {
    // parse_road refuses malformed text itself. The rest of this function works on its hops and
    // its final column.
    auto road = parse_road(requested);
    if (!road) return Fail(std::move(road.error()));
    const Hop& last = road->hops.back();
    // Only the last hop's table must exist for the column lookup below. An unknown table anywhere
    // else on the road is found when the road is followed.
    const Model* model = index.find_model(last.table);
    if (model == nullptr) {
        // The road stops at the first hop that leads nowhere, whose suggestions lead on; with no
        // metric's table, where its first table is none, the tables near that name.
        if (!bases.empty()) {
            // With a metric's table to start from, following the road from the first base table
            // yields the refusal at the hop that leads nowhere. Only when that search succeeds
            // does the table-independent search below run.
            auto edges = find_road(index, bases.front()->table.name, *road, requested, false);
            if (!edges) return Fail(std::move(edges.error()));
        }
        const std::string& first = road->hops.front().table;
        std::vector<std::string_view> names;
        for (const ModelEntry& entry : project.models) names.push_back(entry.model.table.name);
        std::sort(names.begin(), names.end());
        // Suggestions are whole rewritten roads: each table name near the unknown first table,
        // followed by the written text after it. For example, a first table `custmer` near
        // `customer` gives `customer` plus everything after the first seven characters.
        std::vector<std::string> spliced;
        if (index.find_model(first) == nullptr) {
            for (const std::string& near : nearest(first, names)) {
                spliced.push_back(near + requested.substr(first.size()));
            }
        }
        // No table is reached along a road to a table the project lacks.
        auto refused = refusal_from_anywhere(project, index, *road, requested, std::move(spliced));
        // Where some table does follow the road, nothing is returned, and the dimension is still
        // refused as unknown with no suggestions.
        return Fail(refused.value_or(QueryError{qe::UnknownDimension{requested, {}}}));
    }
    std::optional<std::string_view> column = columns.find(*model, road->column);
    // Synonyms are tried only when no column is declared under that name. find_column then returns
    // every column listing it, and two or more make the road ambiguous within this one table.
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
        // The prefix keeps the written road up to and including its last dot. So `a.b.colmn` with
        // `column` as the nearest name suggests `a.b.column`.
        const std::string prefix = requested.substr(0, requested.rfind('.') + 1);
        for (const std::string& near : nearest(road->column, names)) {
            suggestions.push_back(prefix + near);
        }
        return Fail(QueryError{qe::UnknownDimension{requested, std::move(suggestions)}});
    }
    // Without a metric's table, the road must still be followable from some table. Its plain
    // suggestion is the column named directly on its own table.
    if (bases.empty()) {
        auto refused = refusal_from_anywhere(project, index, *road, requested,
                                             {model->table.name + "." + std::string(*column)});
        if (refused) return Fail(std::move(*refused));
    }
    ResolvedDimension out{model->table.name, *column};
    // The road keeps the declared column name, so a synonym written at its end is replaced by the
    // column it stands for before joins see it.
    road->column = std::string(*column);
    out.written = std::move(*road);
    return out;
}

// Resolves one dimension name, trying in order: a written road, when roads are on and the text
// names one; then `table.column`; then a bare column of the bases in part order; then the one
// project table declaring it; then a unique synonym. Empty `bases` means no metric's table is
// known, as in the public overload.
std::expected<ResolvedDimension, QueryError> resolve_dimension(
    const Project& project, const ProjectIndex& index, Columns& columns,
    const std::vector<const Model*>& bases, const std::string& requested, bool synonyms,
    bool roads) {
    if (roads && names_road(requested)) {
        return road_dimension(project, index, columns, bases, requested, synonyms);
    }
    // The first dot splits the table from the column. With roads off, `a.b.c` therefore looks up
    // table `a` and column `b.c`.
    const std::size_t dot = requested.find('.');
    if (dot != std::string::npos) {
        const std::string_view table = std::string_view(requested).substr(0, dot);
        const std::string_view column = std::string_view(requested).substr(dot + 1);
        const Model* model = index.find_model(table);
        // An unknown table gets no suggestions, unlike an unknown column below.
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
        return Fail(QueryError{
            qe::UnknownDimension{requested, dimension_suggestions(project.models, column)}});
    }
    // A column of a metric's table wins even when other tables declare the same name. A bare name
    // is therefore not ambiguous against joined tables.
    for (const Model* base : bases) {
        if (auto declared = columns.find(*base, requested)) {
            return ResolvedDimension{base->table.name, *declared};
        }
    }
    const auto& models = columns.models_with(requested);
    // No table declares a column by this name. With synonyms on, exactly one synonym match
    // resolves it, and several make it ambiguous.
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
    // Declared on several tables but on no base table: refused, with each table's qualified name
    // as a candidate.
    if (models.size() > 1) {
        std::vector<std::string> candidates;
        candidates.reserve(models.size());
        for (const Model* model : models) candidates.push_back(model->table.name + "." + requested);
        return Fail(QueryError{qe::AmbiguousDimension{requested, std::move(candidates)}});
    }
    // models_with lists only models declaring this column, so this find cannot come back empty.
    return ResolvedDimension{models.front()->table.name, *columns.find(*models.front(), requested)};
}

// A dimension `column:grain` (or `table.column:grain`): the column resolved as any dimension,
// the grain one of the grains, the column a date or timestamp.
std::expected<ResolvedDimension, QueryError> grain_dimension(
    const Project& project, const ProjectIndex& index, Columns& columns,
    const std::vector<const Model*>& bases, const std::string& requested, std::size_t colon,
    bool synonyms, bool roads) {
    // `colon` comes from rfind, so only the text after the last colon is the grain. For example,
    // `orders.created_at:month` has grain `month` and dimension `orders.created_at`.
    const std::string grain_name = requested.substr(colon + 1);
    const auto grain = from_spelling<TimeGrain>(grain_name);
    if (!grain) {
        std::vector<std::string_view> names;
        for (const auto& entry : kTimeGrainNames) names.push_back(entry.spelling);
        std::sort(names.begin(), names.end());
        auto near = nearest(grain_name, names);
        // When no spelling is near enough, every grain spelling is suggested, in table order
        // rather than sorted.
        if (near.empty()) {
            for (const auto& entry : kTimeGrainNames) near.emplace_back(entry.spelling);
        }
        return Fail(QueryError{qe::UnknownGrain{requested, grain_name, std::move(near)}});
    }
    // The grain is checked before the column, so a bad grain is reported even when the column is
    // also unknown.
    auto dimension = resolve_dimension(project, index, columns, bases, requested.substr(0, colon),
                                       synonyms, roads);
    if (!dimension) return Fail(std::move(dimension.error()));
    const Model* model = index.find_model(dimension->table);
    // The resolved column is the declared name (a synonym resolves to it), so the loop meets it
    // and refuses any type is_time_type rejects.
    for (const Column& column : model->columns) {
        if (column.name != dimension->column) continue;
        if (!is_time_type(column.type)) {
            return Fail(QueryError{
                qe::NotTimeColumn{requested, model->table.name, column.name, column.type}});
        }
        break;
    }
    // The grain is set on the resolved dimension whichever way it was found: a road, a qualified
    // name or a bare one.
    dimension->grain = *grain;
    return dimension;
}

// Checks that every metric allows the grain.
std::expected<void, QueryError> check_grain(const std::vector<const Metric*>& metrics,
                                            TimeGrain grain) {
    // An empty valid_grains list allows every grain. Otherwise the first metric that does not list
    // the grain refuses the query, quoting the grains it does allow.
    for (const Metric* metric : metrics) {
        const auto& valid = metric->valid_grains;
        if (!valid.empty() && std::find(valid.begin(), valid.end(), grain) == valid.end()) {
            return Fail(QueryError{qe::IncompatibleGrain{metric->name, grain, valid}});
        }
    }
    return {};
}

// Checks that every metric allows the grain of each grain dimension on its own table's rows:
// bucketing them there is asking for the metric at that grain.
std::expected<void, QueryError> check_dimension_grains(
    const std::vector<ProjectIndex::FoundMetric>& metrics,
    const std::vector<ResolvedDimension>& dimensions) {
    for (const ResolvedDimension& dimension : dimensions) {
        // Dimensions without a grain, and those reached along a written road, are skipped. A
        // grained dimension checks only the requested metrics on its own table.
        if (!dimension.grain || dimension.written) continue;
        for (const ProjectIndex::FoundMetric& found : metrics) {
            if (found.model->table.name != dimension.table) continue;
            if (auto checked = check_grain({found.metric}, *dimension.grain); !checked) {
                return checked;
            }
        }
    }
    return {};
}

// The time dimension of one base table: the first metric's that names one, else the table's
// first time dimension column.
std::expected<std::string_view, QueryError> time_dimension(const QueryPlan& plan) {
    // Metrics are tried in the part's order, so when two metrics name different time dimensions,
    // the part takes the first one's.
    for (const Metric* metric : plan.metrics) {
        if (metric->time_dimension) return std::string_view(*metric->time_dimension);
    }
    for (const Column& column : plan.base->columns) {
        if (column.time_dimension) return std::string_view(column.name);
    }
    return Fail(QueryError{qe::NoTimeDimension{plan.base->table.name}});
}

// The time axis of one metric: its own time dimension, else its table's first time dimension
// column.
std::expected<std::string_view, QueryError> metric_axis(const Model& base, const Metric& metric) {
    // A metric's own time dimension outranks its table's. A table with several time dimension
    // columns gives the first declared.
    if (metric.time_dimension) return std::string_view(*metric.time_dimension);
    for (const Column& column : base.columns) {
        if (column.time_dimension) return std::string_view(column.name);
    }
    return Fail(QueryError{qe::NoTimeDimension{base.table.name}});
}

// Joins every dimension's table to the part, and says which road each took.
std::expected<void, QueryError> plan_joins(const ProjectIndex& index, QueryPlan& part,
                                           bool refuse_ambiguous) {
    // One PartJoins serves every dimension of the part, taken in query order.
    PartJoins joins(index, part);
    for (ResolvedDimension& dimension : part.dimensions) {
        // `written` is the text that refusals and road lookups quote: the road as written, or
        // `table.column` for a found column.
        const std::string written =
            dimension.written ? written_text(*dimension.written)
                              : std::string(dimension.table) + "." + std::string(dimension.column);
        // A written road is followed as named. Any other dimension is searched for, with
        // refuse_ambiguous deciding whether several equal roads are refused. Both ways refuse to
        // cross a fan-out.
        auto reach = dimension.written
                         ? joins.named(*dimension.written, written, AcrossFanOut::Refuse)
                         : joins.found(dimension.table, written, dimension.column,
                                       AcrossFanOut::Refuse, refuse_ambiguous);
        if (!reach) return Fail(std::move(reach.error()));
        dimension.road = road_text(index, reach->road);
        // An alias is recorded only when the reached alias differs from the table name. Otherwise
        // the dimension keeps none.
        if (reach->alias != dimension.table) dimension.alias = reach->alias;
        // The role is the road's name for a written road, and the plain table name otherwise.
        dimension.role =
            dimension.written ? road_name(index, reach->road) : std::string(dimension.table);
    }
    return {};
}

// The requested metric `name` with the model declaring it.
std::expected<FoundMetric, QueryError> find_metric(const Project& project,
                                                   const ProjectIndex& index,
                                                   const std::string& name, bool qualified,
                                                   std::span<const Definition> definitions) {
    // The index lookup takes the name as given. With qualified names on, a bare hit still fails
    // when more than one table declares the name.
    const FoundMetric found = index.find_metric(name);
    if (found.metric != nullptr) {
        if (!qualified) return found;
        // A bare name declared on several tables names none of them.
        std::vector<std::string> candidates;
        // Candidates are de-duplicated by their text, so two models over the same table name count
        // once.
        for (const Model* model : index.models_declaring(name)) {
            std::string candidate = model->table.name + "." + name;
            if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
                candidates.push_back(std::move(candidate));
            }
        }
        if (candidates.size() > 1) {
            return Fail(QueryError{qe::AmbiguousMetric{name, std::move(candidates)}});
        }
        return found;
    }
    const std::size_t dot = name.find('.');
    // `table.metric` is tried only with qualified names on, and the metric must be declared on
    // that model. A miss suggests that table's near metric names, qualified.
    if (qualified && dot != std::string::npos) {
        const Model* model = index.find_model(std::string_view(name).substr(0, dot));
        const std::string_view metric_name = std::string_view(name).substr(dot + 1);
        if (model != nullptr) {
            for (const Metric& metric : model->metrics) {
                if (metric.name == metric_name) return FoundMetric{model, &metric};
            }
            std::vector<std::string_view> names;
            for (const Metric& metric : model->metrics) names.push_back(metric.name);
            std::sort(names.begin(), names.end());
            std::vector<std::string> suggestions;
            for (const std::string& suggestion : nearest(metric_name, names)) {
                suggestions.push_back(model->table.name + "." + suggestion);
            }
            return Fail(QueryError{qe::UnknownMetric{name, std::move(suggestions)}});
        }
    }
    // Any other miss suggests near names among all model metrics and the given definitions. This
    // includes a `table.metric` whose table is unknown.
    return Fail(
        QueryError{qe::UnknownMetric{name, metric_suggestions(project, name, definitions)}});
}

// Whether the metric expression `expr` of `model` reads its column `column`, bare or qualified.
bool reads_column(const ProjectIndex& index, std::string_view expr, const Model& model,
                  std::string_view column, Dialect dialect) {
    // The expression is parsed after without_roads rewrites it. An expression that does not parse
    // counts as not reading the column.
    auto parsed = parse_expression(without_roads(index, expr), dialect);
    if (!parsed) return false;
    bool found = false;
    // The first predicate stops descending once a match is found and never enters a subquery, so a
    // column named only inside a SELECT does not count.
    walk(
        **parsed, [&](Node& n) { return !found && n.kind != Kind::Select; },
        [&](Node& n) {
            // A bare identifier matches on the column name alone. A two-part name must also name
            // this model's table, so `other.col` does not count.
            if (n.kind == Kind::Identifier) found = found || n.idents[0].value == column;
            if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2) {
                found =
                    found || (n.idents[0].value == model.table.name && n.idents[1].value == column);
            }
        });
    return found;
}

// A metric name read in an expression over metrics: its node and its index into the requested
// metrics, or, for a period definition, into the periods used.
struct Ref {
    Node* node = nullptr;
    std::size_t index = 0;
    bool period = false;
};

// A period definition used by the query: its metric's index into the requested metrics.
struct UsedPeriod {
    const Definition* definition = nullptr;
    std::size_t metric = 0;
};

// Reads expressions over metric names (`having` conditions and query definitions).
class MetricExpressions {
  public:
    // `requested` is the caller's vector, shared by reference. Each metric found while reading is
    // appended to it, so the indexes held in refs and periods point into that same vector.
    MetricExpressions(const Project& project, const ProjectIndex& index, const Query& query,
                      Dialect dialect, const PlanOptions& options,
                      std::vector<FoundMetric>& requested)
        : project_(project),
          index_(index),
          query_(query),
          dialect_(dialect),
          options_(options),
          requested_(requested) {}

    // The definitions a name may stand for, which suggestions for an unknown name include.
    std::span<const Definition> defined_names() const {
        // With definitions off, suggestions for an unknown name leave definition names out.
        if (!options_.definitions) return {};
        return query_.define;
    }

    // The definition named `name`, or none.
    const Definition* definition(std::string_view name) const {
        // Linear search by exact name; with duplicate definition names, the first wins.
        for (const Definition& d : query_.define) {
            if (d.name == name) return &d;
        }
        return nullptr;
    }

    // Parses `text` and finds each metric it names (bare, or `table.metric` with qualified
    // names), appending those to `requested` when not there and each name's node, with its
    // index there, to `refs`; a definition's name is replaced by its expression in parentheses.
    // An aggregate inside is bad_expression: metric values are aggregated already.
    // `shown` is the text that refusals quote.
    std::expected<Expr, QueryError> read(const std::string& text, std::vector<Ref>& refs,
                                         const std::string& shown) {
        // Refusals quote `shown` rather than `text`, so a definition's COALESCE wrapping never
        // appears in an error.
        auto parsed = parse_expression(text, dialect_);
        if (!parsed) return Fail(QueryError::bad_expression(shown, parsed.error().message));
        std::optional<QueryError> failure;
        // The walk stops descending once a failure is recorded and never enters a subquery. The
        // visitor also returns early, so no node adds refs after a failure.
        walk(
            **parsed, [&](Node& n) { return !failure && n.kind != Kind::Select; },
            [&](Node& n) {
                if (failure) return;
                if (is_aggregate_call(n)) {
                    failure = QueryError::bad_expression(
                        shown,
                        "an expression over metrics compares and combines their values, which "
                        "are aggregated already: name the metrics instead of calling an aggregate");
                    return;
                }
                // Only a bare identifier or a two-part name can name a metric. Other nodes,
                // including dotted names of three or more parts, are passed over.
                std::string name;
                if (n.kind == Kind::Identifier) {
                    name = n.idents[0].value;
                } else if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2) {
                    name = n.idents[0].value + "." + n.idents[1].value;
                } else {
                    return;
                }
                // A name matching a definition is read as that definition before any model metric
                // of the same name is looked up.
                if (const Definition* defined = definition(name)) {
                    // A period definition stays a single node. Its ref carries period = true and
                    // the definition's index among the used periods.
                    if (defined->period) {
                        auto used = use_period(*defined);
                        if (!used) {
                            failure = std::move(used.error());
                            return;
                        }
                        refs.push_back({&n, *used, true});
                        return;
                    }
                    auto inner = read_definition(*defined, refs);
                    if (!inner) {
                        failure = std::move(inner.error());
                        return;
                    }
                    // The node is replaced in place by a Nested node holding the definition's read
                    // expression. So with `margin` defined as `a - b`, the condition `margin > 0`
                    // reads as `(a - b) > 0`.
                    Node nested;
                    nested.kind = Kind::Nested;
                    nested.kids.push_back(std::move(*inner));
                    n = std::move(nested);
                    return;
                }
                auto metric = find_metric(project_, index_, name, options_.qualified_metrics,
                                          defined_names());
                if (!metric) {
                    // Only an unknown-metric refusal becomes column_not_metric, and only when the
                    // name is a column. Any other refusal, such as an ambiguous name, is kept as
                    // it is.
                    auto column = metric.error().get_if<qe::UnknownMetric>() != nullptr
                                      ? column_named(name)
                                      : std::nullopt;
                    failure = column ? std::move(*column) : std::move(metric.error());
                    return;
                }
                // With across_tables off, every metric read must come from the same table as the
                // first requested metric.
                if (!options_.across_tables && !requested_.empty() &&
                    requested_.front().model->table.name != metric->model->table.name) {
                    failure = QueryError{qe::MetricsSpanTables{
                        {requested_.front().model->table.name, metric->model->table.name}}};
                    return;
                }
                // request returns the existing index for a metric already requested, so a metric
                // named twice shares one slot.
                refs.push_back({&n, request(*metric), false});
            });
        if (failure) return Fail(std::move(*failure));
        return std::move(*parsed);
    }

    // A definition's expression, read as above; a definition met again on the way is a cycle.
    // A period definition is its own value, NULL replaced where it says so.
    std::expected<Expr, QueryError> read_definition(const Definition& defined,
                                                    std::vector<Ref>& refs) {
        // Read directly, a period definition becomes an expression over the identifier `p`,
        // wrapped in COALESCE when it has a fill value. The period is registered first, so its
        // slot is known.
        if (defined.period) {
            auto used = use_period(defined);
            if (!used) return Fail(std::move(used.error()));
            auto value = parse_expression(
                defined.fill_nulls_with ? "COALESCE(p, " + *defined.fill_nulls_with + ")" : "p",
                dialect_);
            if (!value)
                return Fail(QueryError::bad_expression(defined.name, value.error().message));
            // Each identifier node in the parsed value becomes a period ref with that slot's
            // index.
            walk(
                **value, [](Node&) { return true; },
                [&](Node& n) {
                    if (n.kind == Kind::Identifier) refs.push_back({&n, *used, true});
                });
            return std::move(*value);
        }
        // The cycle is reported from the definition's first appearance on the stack, with its name
        // added again. If `a` reads `b` and `b` reads `a`, the stack is [a, b] when `a` recurs,
        // giving [a, b, a].
        if (std::find(stack_.begin(), stack_.end(), defined.name) != stack_.end()) {
            std::vector<std::string> names(std::find(stack_.begin(), stack_.end(), defined.name),
                                           stack_.end());
            names.push_back(defined.name);
            return Fail(QueryError{qe::DefinitionCycle{std::move(names)}});
        }
        // The bare expression is parsed first, so a syntax error quotes the definition as written
        // rather than its COALESCE wrapping.
        if (auto parsed = parse_expression(defined.expr, dialect_); !parsed) {
            return Fail(QueryError::bad_expression(defined.expr, parsed.error().message));
        }
        // NULL is replaced wherever the definition is used, in `having` as in its column.
        const std::string text = defined.fill_nulls_with ? "COALESCE((" + defined.expr + "), " +
                                                               *defined.fill_nulls_with + ")"
                                                         : defined.expr;
        // The name stays on the stack only while its own expression is read. A definition used
        // twice side by side, as in `a + a`, is therefore no cycle.
        stack_.push_back(defined.name);
        auto read_expr = read(text, refs, defined.expr);
        stack_.pop_back();
        return read_expr;
    }

    // The period definitions used so far, in order of first use.
    const std::vector<UsedPeriod>& periods() const { return periods_; }

  private:
    // Where `name` (bare, or `table.column`) is no metric but a column: column_not_metric on the
    // first table declaring it, the requested metrics' tables first, with that table's metrics
    // that read it. Nothing otherwise.
    std::optional<QueryError> column_named(const std::string& name) const {
        // For `table.column`, only that table is tried, and an unknown table comes back null and
        // is skipped. For a bare name, the requested metrics' tables come first, then every
        // project table. The first table declaring the column, synonyms ignored, is the one
        // reported.
        std::vector<const Model*> tables;
        std::string_view column = name;
        if (const std::size_t dot = name.find('.'); dot != std::string::npos) {
            tables.push_back(index_.find_model(std::string_view(name).substr(0, dot)));
            column = std::string_view(name).substr(dot + 1);
        } else {
            for (const FoundMetric& found : requested_) tables.push_back(found.model);
            for (const ModelEntry& entry : project_.models) tables.push_back(&entry.model);
        }
        for (const Model* model : tables) {
            if (model == nullptr || find_column(*model, column, false).empty()) continue;
            std::vector<std::string> readers;
            for (const Metric& metric : model->metrics) {
                if (!reads_column(index_, metric.expr, *model, column, dialect_)) continue;
                // A reader declared on more than one table is quoted as `table.metric`, so the
                // suggestion names exactly one metric.
                const bool shared = index_.models_declaring(metric.name).size() > 1;
                readers.push_back(shared ? model->table.name + "." + metric.name : metric.name);
            }
            return QueryError{qe::ColumnNotMetric{name, model->table.name, std::move(readers)}};
        }
        return std::nullopt;
    }

    // The index of `metric` among the requested metrics, added there when new.
    std::size_t request(const FoundMetric& metric) {
        // Metrics are compared by declaration pointer, so the same declaration is requested once,
        // wherever in the query it is first read.
        std::size_t at = 0;
        while (at < requested_.size() && requested_[at].metric != metric.metric) ++at;
        if (at == requested_.size()) requested_.push_back(metric);
        return at;
    }

    // The index of a period definition among the periods used, its model metric found and
    // requested (its buckets are where the period is computed).
    std::expected<std::size_t, QueryError> use_period(const Definition& defined) {
        // A period definition used again returns its earlier slot, so `periods_` lists each one
        // once, in order of first use.
        for (std::size_t i = 0; i < periods_.size(); ++i) {
            if (periods_[i].definition == &defined) return i;
        }
        const std::string& name = defined.period->metric;
        // A period must be taken over a model metric. Naming a definition is refused, since its
        // value is an expression over other metrics.
        if (definition(name) != nullptr) {
            return Fail(QueryError::bad_expression(
                name, "definition `" + defined.name + "` takes a model metric over time; `" + name +
                          "` is a definition: define the period on the model metrics it reads"));
        }
        auto metric =
            find_metric(project_, index_, name, options_.qualified_metrics, defined_names());
        if (!metric) return Fail(std::move(metric.error()));
        // The same one-table rule as for metrics read in expressions applies to a period's metric.
        if (!options_.across_tables && !requested_.empty() &&
            requested_.front().model->table.name != metric->model->table.name) {
            return Fail(QueryError{qe::MetricsSpanTables{
                {requested_.front().model->table.name, metric->model->table.name}}});
        }
        // The period's metric is requested like any other, and its index into requested_ is stored
        // with the definition.
        periods_.push_back({&defined, request(*metric)});
        return periods_.size() - 1;
    }

    const Project& project_;
    const ProjectIndex& index_;
    const Query& query_;
    Dialect dialect_;
    const PlanOptions& options_;
    std::vector<FoundMetric>& requested_;
    std::vector<std::string> stack_;  // the definitions being read, outermost first
    std::vector<UsedPeriod> periods_;
};

// Refuses the first requested metric whose declaration has an error the check reports, naming
// where it is declared.
std::expected<void, QueryError> check_metrics(const Project& project, const ProjectIndex& index,
                                              const std::vector<FoundMetric>& metrics,
                                              Dialect dialect) {
    // Each declaration is checked once, even when several requested entries share it.
    std::unordered_set<const Metric*> seen;
    for (const FoundMetric& found : metrics) {
        if (!seen.insert(found.metric).second) continue;
        const auto place = index.find_place(found.model->table.name);
        // Only a metric whose model is the very entry indexed under its table's name is checked.
        // Any other is skipped.
        if (!place || &project.models[*place].model != found.model) continue;
        const ModelEntry& entry = project.models[*place];
        auto fault = first_metric_error(project, index, entry, *found.metric, dialect);
        if (!fault) continue;
        const TextSpan span = fault->place.value_or(TextSpan{0, 0, 0, 0});
        return Fail(QueryError{qe::InvalidMetric{
            found.metric->name, found.model->table.name, std::string(fault->fault.rule),
            std::move(fault->fault.message), entry.file(), span.line, span.column}});
    }
    return {};
}

}  // namespace

// An exact column name wins and returns just that column, even if other columns list it as a
// synonym. Otherwise, with synonyms on, every column listing it as a synonym is returned in
// declaration order, which may be several.
std::vector<std::string_view> find_column(const Model& model, std::string_view name,
                                          bool synonyms) {
    for (const Column& column : model.columns) {
        if (column.name == name) return {column.name};
    }
    std::vector<std::string_view> found;
    if (!synonyms) return found;
    for (const Column& column : model.columns) {
        if (std::find(column.synonyms.begin(), column.synonyms.end(), name) !=
            column.synonyms.end()) {
            found.push_back(column.name);
        }
    }
    return found;
}

// A metric with no time dimension of its own, and none on its table, has no grains. Otherwise it
// has its listed valid grains or, when it lists none, every grain, taken as each index of
// kTimeGrainNames cast to TimeGrain.
std::vector<TimeGrain> metric_grains(const Model& model, const Metric& metric) {
    const bool timed = metric.time_dimension ||
                       std::any_of(model.columns.begin(), model.columns.end(),
                                   [](const Column& column) { return column.time_dimension; });
    if (!timed) return {};
    if (!metric.valid_grains.empty()) return metric.valid_grains;
    std::vector<TimeGrain> all;
    for (std::size_t i = 0; i < kTimeGrainNames.size(); ++i)
        all.push_back(static_cast<TimeGrain>(i));
    return all;
}

// True only when the expression parses, holds at least one aggregate, and every aggregate outside
// subqueries is COUNT DISTINCT, MIN or MAX. For example, `count(distinct id)` gives true, `sum(x)`
// false, and `x + 1` false for lack of any aggregate.
bool ignores_duplicate_rows(std::string_view expr, Dialect dialect) {
    auto parsed = parse_expression(expr, dialect);
    if (!parsed) return false;
    bool any = false;
    bool all = true;
    walk(
        **parsed, [](Node& n) { return !(n.kind == Kind::Select); },
        [&](Node& n) {
            if (!is_aggregate_call(n)) return;
            any = true;
            // The last part of the function's name is compared lower-cased, so `COUNT` and a
            // qualified call both match.
            const std::string name = ascii_lower(n.idents.back().value);
            const bool distinct_count = name == "count" && n.has(flag::Distinct);
            if (!distinct_count && name != "min" && name != "max") all = false;
        });
    return any && all;
}

// Resolves a dimension with no metric's table known: a fresh column cache, no bases, and roads
// allowed.
std::expected<ResolvedDimension, QueryError> resolve_dimension(const Project& project,
                                                               const ProjectIndex& index,
                                                               const std::string& name,
                                                               bool synonyms) {
    Columns columns(project);
    return resolve_dimension(project, index, columns, {}, name, synonyms, true);
}

// Steps, each refusing on the first error: find the metrics and read the definitions, then
// `having`; check period grains, metric declarations and the query grain; group the metrics into
// parts; place the refs; choose time dimensions; resolve the dimensions and plan each part's
// joins.
std::expected<Plan, QueryError> plan_query(const Project& project, const ProjectIndex& index,
                                           const Query& query, const PlanOptions& options,
                                           Dialect dialect) {
    // A query with no metric names is refused before anything else, so query.metrics has at least
    // one entry from here on.
    if (query.metrics.empty()) return Fail(QueryError{qe::NoMetrics{}});

    Plan plan;
    std::vector<FoundMetric> requested;
    requested.reserve(query.metrics.size());
    // `expressions` appends to `requested`, so metrics named in the query come first. Those read
    // only by definitions or `having` follow in order of first use.
    MetricExpressions expressions(project, index, query, dialect, options, requested);
    // A definition may not take the name of a model metric, since names in expressions are tried
    // as definitions first.
    if (options.definitions) {
        for (const Definition& defined : query.define) {
            const FoundMetric same = index.find_metric(defined.name);
            if (same.metric != nullptr) {
                return Fail(QueryError{qe::DefinitionShadowsMetric{
                    defined.name, same.model->table.name + "." + defined.name}});
            }
        }
    }
    // Each output: a requested metric's index into `requested`, or a definition's into
    // plan.derived.
    struct Output {
        bool derived = false;
        std::size_t index = 0;
    };
    std::vector<Output> outputs;
    std::vector<std::vector<Ref>> derived_refs;
    // A name is tried as a definition first (when definitions are on), then as a model metric.
    // Each definition gets a fresh refs list, so derived_refs[d] belongs to plan.derived[d].
    for (const std::string& name : query.metrics) {
        if (const Definition* defined =
                options.definitions ? expressions.definition(name) : nullptr) {
            auto expr = expressions.read_definition(*defined, derived_refs.emplace_back());
            if (!expr) return Fail(std::move(expr.error()));
            outputs.push_back({true, plan.derived.size()});
            plan.derived.push_back({defined, {std::move(*expr), {}}});
            continue;
        }
        auto metric = find_metric(project, index, name, options.qualified_metrics,
                                  options.definitions ? std::span<const Definition>(query.define)
                                                      : std::span<const Definition>());
        if (!metric) return Fail(std::move(metric.error()));
        // A metric named twice in the query is appended twice here, and each output keeps its own
        // index.
        if (!options.across_tables && !requested.empty() &&
            requested.front().model->table.name != metric->model->table.name) {
            return Fail(QueryError{qe::MetricsSpanTables{
                {requested.front().model->table.name, metric->model->table.name}}});
        }
        outputs.push_back({false, requested.size()});
        requested.push_back(*metric);
    }
    // `requested` stays empty only when every name was a definition and none of them read a model
    // metric. Since query.metrics is non-empty, plan.derived then holds an entry to quote.
    if (requested.empty()) {
        return Fail(QueryError::bad_expression(plan.derived.front().definition->expr,
                                               "a definition must name at least one metric"));
    }
    // Per condition: each metric name's node and its index into `requested`.
    std::vector<std::vector<Ref>> having_refs;
    // Each condition gets its own refs list, so having_refs[c] belongs to plan.having[c].
    if (options.having) {
        for (const std::string& text : query.having) {
            auto condition = expressions.read(text, having_refs.emplace_back(), text);
            if (!condition) return Fail(std::move(condition.error()));
            plan.having.push_back({std::move(*condition), {}});
        }
    }

    // Every period definition used, whether directly or through other definitions, must fit the
    // query's grain.
    for (const UsedPeriod& used : expressions.periods()) {
        if (auto checked = check_period_grain(*used.definition, query.grain); !checked) {
            return Fail(std::move(checked.error()));
        }
    }

    if (options.checked_metrics) {
        if (auto checked = check_metrics(project, index, requested, dialect); !checked) {
            return Fail(std::move(checked.error()));
        }
    }

    // A time range counts only when the option allows it and the query sets one.
    const bool ranged = options.time_range && query.time_range;
    if (query.grain) {
        std::vector<const Metric*> metrics;
        for (const FoundMetric& found : requested) metrics.push_back(found.metric);
        // The query grain must be allowed by every requested metric, including those read only by
        // expressions.
        if (auto checked = check_grain(metrics, *query.grain); !checked) {
            return Fail(std::move(checked.error()));
        }
    }
    // Each metric's own time axis, where parts are told apart by it.
    const bool by_axis = options.metric_axes && (query.grain || ranged);
    // `axes` stays all empty when by_axis is off, so parts are then told apart by table alone.
    std::vector<std::optional<std::string_view>> axes(requested.size());
    if (by_axis) {
        for (std::size_t i = 0; i < requested.size(); ++i) {
            auto axis = metric_axis(*requested[i].model, *requested[i].metric);
            if (!axis) return Fail(std::move(axis.error()));
            axes[i] = *axis;
        }
    }

    // Metrics sharing both a table and a time axis share a part, and a new pair opens a new part.
    // For example, two metrics on one table with axes `x` and `y` give two parts over that table
    // and set split_axes.
    std::vector<std::size_t> part_of(requested.size());
    std::vector<std::size_t> position(requested.size());
    for (std::size_t i = 0; i < requested.size(); ++i) {
        const Model* model = requested[i].model;
        std::size_t part = 0;
        while (part < plan.parts.size() &&
               (plan.parts[part].base->table.name != model->table.name ||
                plan.parts[part].time_dimension != axes[i])) {
            ++part;
        }
        if (part == plan.parts.size()) {
            for (const QueryPlan& other : plan.parts) {
                if (other.base->table.name == model->table.name) plan.split_axes = true;
            }
            QueryPlan& added = plan.parts.emplace_back();
            added.base = model;
            added.time_dimension = axes[i];
        }
        part_of[i] = part;
        position[i] = plan.parts[part].metrics.size();
        plan.parts[part].metrics.push_back(requested[i].metric);
    }
    // Here each part lists a metric once, and each position points to its first occurrence. With
    // metrics [m, n, m] in one plain part, positions stay 0, 1, 2; once having, definitions or
    // more parts exist, the part lists [m, n] and the positions become 0, 1, 0.
    if (plan.parts.size() > 1 || !plan.having.empty() || !plan.derived.empty()) {
        // Each part selects a metric once; the combined statement repeats it where asked.
        for (QueryPlan& part : plan.parts) part.metrics.clear();
        for (std::size_t i = 0; i < requested.size(); ++i) {
            auto& own = plan.parts[part_of[i]].metrics;
            auto at = std::find(own.begin(), own.end(), requested[i].metric);
            position[i] = static_cast<std::size_t>(at - own.begin());
            if (at == own.end()) own.push_back(requested[i].metric);
        }
    }
    for (const Output& output : outputs) {
        if (output.derived) {
            // A definition's output carries part 0 and position 0 placeholders alongside its index
            // into plan.derived.
            plan.outputs.push_back({0, 0, output.index});
        } else {
            plan.outputs.push_back({part_of[output.index], position[output.index], std::nullopt});
        }
    }
    // A period ref is placed with part 0, no metric and its period index. A metric ref gets its
    // metric's part and declaration, so several requested slots for one metric resolve alike.
    const auto place_refs = [&](Plan::Having& target, const std::vector<Ref>& refs) {
        for (const Ref& ref : refs) {
            if (ref.period) {
                target.refs.push_back({ref.node, 0, nullptr, ref.index});
            } else {
                target.refs.push_back(
                    {ref.node, part_of[ref.index], requested[ref.index].metric, std::nullopt});
            }
        }
    };
    for (std::size_t c = 0; c < plan.having.size(); ++c) place_refs(plan.having[c], having_refs[c]);
    for (std::size_t d = 0; d < plan.derived.size(); ++d) {
        place_refs(plan.derived[d].value, derived_refs[d]);
    }
    // Each used period records its metric and the part that metric was grouped into, in order of
    // first use.
    for (const UsedPeriod& used : expressions.periods()) {
        plan.periods.push_back(
            {used.definition, requested[used.metric].metric, part_of[used.metric]});
    }

    // Without per-metric axes, each part takes one time dimension from its own metrics or table,
    // and a part lacking one refuses the query.
    if ((query.grain || ranged) && !by_axis) {
        for (QueryPlan& part : plan.parts) {
            auto column = time_dimension(part);
            if (!column) return Fail(std::move(column.error()));
            part.time_dimension = *column;
        }
    }

    // One Columns cache serves every dimension of the query. `bases` lists each part's table in
    // part order, which bare column lookups try first.
    Columns columns(project);
    std::vector<const Model*> bases;
    for (const QueryPlan& part : plan.parts) bases.push_back(part.base);
    std::vector<ResolvedDimension> dimensions;
    dimensions.reserve(query.dimensions.size());
    for (const std::string& name : query.dimensions) {
        // Only with grain dimensions on does the last colon split off a grain. Otherwise a colon
        // is part of the name.
        const std::size_t colon = options.grain_dimensions ? name.rfind(':') : std::string::npos;
        if (colon != std::string::npos) {
            auto dimension = grain_dimension(project, index, columns, bases, name, colon,
                                             options.synonyms, options.named_roads);
            if (!dimension) return Fail(std::move(dimension.error()));
            dimensions.push_back(*dimension);
            continue;
        }
        auto dimension = resolve_dimension(project, index, columns, bases, name, options.synonyms,
                                           options.named_roads);
        if (!dimension) return Fail(std::move(dimension.error()));
        dimensions.push_back(*dimension);
    }
    // Grained dimensions are checked only after all are resolved, so a bad dimension name is
    // reported before a grain mismatch.
    if (auto checked = check_dimension_grains(requested, dimensions); !checked) {
        return Fail(std::move(checked.error()));
    }

    // Every part gets its own copy of all the dimensions. Fan-out is allowed only when the option
    // is on and each of the part's metrics ignores duplicate rows.
    for (QueryPlan& part : plan.parts) {
        part.dimensions = dimensions;
        part.fan_out_allowed =
            options.fan_out_insensitive &&
            std::all_of(part.metrics.begin(), part.metrics.end(), [&](const Metric* metric) {
                return ignores_duplicate_rows(without_roads(index, metric->expr), dialect);
            });
        if (auto joins = plan_joins(index, part, options.ambiguous_roads); !joins) {
            return Fail(std::move(joins.error()));
        }
    }
    return plan;
}

// Plans the metrics with every plan option on and no dimensions. It then lists each column of
// every table that all parts can reach, in the first part's search order, along with roads from
// the first part's base.
std::expected<std::vector<ReachableColumn>, QueryError> reachable_dimensions(
    const Project& project, const ProjectIndex& index, const std::vector<std::string>& metrics,
    Dialect dialect) {
    Query query;
    query.metrics = metrics;
    auto plan = plan_query(project, index, query, PlanOptions::all(), dialect);
    if (!plan) return Fail(std::move(plan.error()));
    // How many base tables reach each table; the first base table's order is kept.
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, std::size_t> reached_by;
    // `count == i` lets a table count only when every earlier part reached it, and at most once
    // per part. A table that part 0 misses stays at 0 and never matches the part count.
    for (std::size_t i = 0; i < plan->parts.size(); ++i) {
        const QueryPlan& part = plan->parts[i];
        BfsTree search(index, part.base->table.name, part.fan_out_allowed);
        for (std::string_view table : search.reached()) {
            if (i == 0) order.push_back(table);
            auto& count = reached_by[table];
            if (count == i) ++count;
        }
    }
    // Roads and their ambiguity are described from the first part's base only.
    const QueryPlan& first = plan->parts.front();
    const std::string_view base = first.base->table.name;
    BfsTree search(index, base, first.fan_out_allowed);
    std::unordered_map<std::string_view, std::vector<std::string>> roads;
    // Known roads, limited by kListedHops and kListedRoads, are grouped by the table their last
    // hop reaches.
    for (const auto& road :
         roads_from(index, base, first.fan_out_allowed, kListedHops, kListedRoads)) {
        roads[index.edges()[road.back()].to].push_back(road_text(index, road));
    }
    std::vector<ReachableColumn> out;
    for (std::string_view table : order) {
        if (reached_by[table] != plan->parts.size()) continue;
        const Model* model = index.find_model(table);
        if (model == nullptr) continue;
        ReachableColumn reached{model, nullptr};
        // A joined table's road is its search path, listed first. It is marked ambiguous when at
        // least two shortest roads reach it.
        if (table != base) {
            reached.road = road_text(index, *search.path_to(table));
            reached.ambiguous =
                shortest_roads(index, base, table, first.fan_out_allowed, 2).size() > 1;
            reached.roads.push_back(reached.road);
        } else if (!roads[table].empty()) {
            // The base table reached again (a parent row): its own columns first, by the empty
            // road a bare column name takes.
            reached.roads.emplace_back();
        }
        // Further roads to the same table follow the first, skipping the one already listed.
        for (std::string& road : roads[table]) {
            if (road != reached.road) reached.roads.push_back(std::move(road));
        }
        // Each column of a reached table becomes one entry, all sharing the table's roads and
        // ambiguity.
        for (const Column& column : model->columns) {
            reached.column = &column;
            out.push_back(reached);
        }
    }
    return out;
}

// A known table name is returned at once. Otherwise the table is refused as unknown, with the
// nearest of the sorted project table names suggested.
std::expected<const Model*, QueryError> find_table(const Project& project,
                                                   const ProjectIndex& index,
                                                   std::string_view name) {
    if (const Model* model = index.find_model(name)) return model;
    std::vector<std::string_view> names;
    for (const ModelEntry& entry : project.models) names.push_back(entry.model.table.name);
    std::sort(names.begin(), names.end());
    return Fail(QueryError{qe::UnknownTable{std::string(name), nearest(name, names)}});
}

// Plans with default options in the DuckDb dialect and keeps only the first part. Any other part
// the plan holds is dropped.
std::expected<QueryPlan, QueryError> resolve(const Project& project, const ProjectIndex& index,
                                             const Query& query) {
    auto plan = plan_query(project, index, query, PlanOptions{}, Dialect::DuckDb);
    if (!plan) return Fail(std::move(plan.error()));
    return std::move(plan->parts.front());
}

// Builds a ProjectIndex on each call. Callers planning several queries can build one index and use
// the other overload.
std::expected<QueryPlan, QueryError> resolve(const Project& project, const Query& query) {
    const ProjectIndex index(project);
    return resolve(project, index, query);
}

}  // namespace tarvix::sql
