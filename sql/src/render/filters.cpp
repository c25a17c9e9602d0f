#include "sql/src/render/filters.hpp"

#include <algorithm>
#include <utility>

#include "sql/src/expr/lambda_scope.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/plan/part_joins.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/plan/suggest.hpp"
#include "sql/src/render/qualify.hpp"
#include "sql/src/render/statement.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;
using Fail = std::unexpected<QueryError>;

bool has_from_clause(const Node& select) {
    return std::any_of(select.kids.begin(), select.kids.end(),
                       [](const Expr& k) { return k->kind == Kind::From; });
}

bool is_column(const Model& model, std::string_view name) {
    return std::any_of(model.columns.begin(), model.columns.end(),
                       [&](const Column& c) { return c.name == name; });
}

// `column` is unknown on `table`: the suggestions are written the way the filter must name them,
// from `table` alone where the filter named a table the project has.
QueryError unknown_column(const Project& project, const Model& base, const Model* named,
                          std::string name, std::string_view column, std::string_view table) {
    return QueryError{qe::UnknownColumn{std::move(name),
                                        column_suggestions(project.models, base, named, column),
                                        std::string(table)}};
}

// The column of `model` that `name` stands for, by synonym: the one match, an ambiguity, or
// unknown_column naming `written`.
std::expected<std::string_view, QueryError> by_synonym(const Project& project, const Model& base,
                                                       const Model& model, std::string_view name,
                                                       const std::string& written, bool synonyms) {
    const auto found = find_column(model, name, synonyms);
    if (found.size() == 1) return found.front();
    if (found.size() > 1) {
        std::vector<std::string> candidates;
        for (std::string_view column : found) {
            candidates.push_back(model.table.name + "." + std::string(column));
        }
        return Fail(QueryError{qe::AmbiguousDimension{written, std::move(candidates)}});
    }
    return Fail(unknown_column(project, base, &model == &base ? nullptr : &model, written, name,
                               model.table.name));
}

// A table a reference names other than the base table, with the column it was first named with.
struct Named {
    std::string_view table;
    std::string column;
};

// Resolves every column reference of `root` for the base table (bare names only where `bare`;
// otherwise `table.column` references are quoted as they resolve); the other tables named, in
// order of first mention. A qualifier in `aliases` names that road's table and is kept.
std::expected<std::vector<Named>, QueryError> resolve_references(
    const Project& project, const ProjectIndex& index, const Model& base, Node& root,
    Dialect dialect, bool synonyms, bool bare = true, const RoadAliases& aliases = {}) {
    std::vector<Named> tables;
    std::optional<QueryError> failure;
    const char q = quote_char(dialect);
    walk_in_scope(
        root, [&](Node& n) { return !failure && !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n, const LambdaScope& scope) {
            if (failure) return;
            if (n.kind == Kind::Identifier) {
                if (!bare) return;
                const std::string name = n.idents[0].value;
                if (scope.binds(name)) return;
                auto column = by_synonym(project, base, base, name, name, synonyms);
                if (!column) {
                    failure = std::move(column.error());
                    return;
                }
                n.kind = Kind::CompoundIdentifier;
                n.idents = {Ident{base.table.name, q}, Ident{std::string(*column), q}};
                return;
            }
            if (n.kind != Kind::CompoundIdentifier || n.idents.size() != 2) return;
            const std::string& table = n.idents[0].value;
            const std::string& column = n.idents[1].value;
            if (scope.binds(table)) return;
            const std::string written = table + "." + column;
            for (const auto& [alias, road_model] : aliases) {
                if (alias != table) continue;
                std::string_view resolved = column;
                if (!is_column(*road_model, column)) {
                    auto found = by_synonym(project, base, *road_model, column, written, synonyms);
                    if (!found) {
                        failure = std::move(found.error());
                        return;
                    }
                    resolved = *found;
                }
                n.idents = {Ident{alias, q}, Ident{std::string(resolved), q}};
                return;
            }
            const Model* model = index.find_model(table);
            if (model == nullptr) {
                // A field of a structured column of the base table: col.field.
                if (table != base.table.name && is_column(base, table)) return;
                failure = unknown_column(project, base, nullptr, written, column, table);
                return;
            }
            std::string_view resolved = column;
            if (!is_column(*model, column)) {
                auto found = by_synonym(project, base, *model, column, written, synonyms);
                if (!found) {
                    failure = std::move(found.error());
                    return;
                }
                resolved = *found;
            }
            // Written as resolved and quoted, so that engines folding unquoted names still
            // match the quoted alias the table is joined under.
            n.idents = {Ident{model->table.name, q}, Ident{std::string(resolved), q}};
            if (model->table.name != base.table.name &&
                std::none_of(tables.begin(), tables.end(),
                             [&](const Named& t) { return t.table == model->table.name; })) {
                tables.push_back({model->table.name, std::string(resolved)});
            }
        });
    if (failure) return Fail(std::move(*failure));
    return tables;
}

// True when `root` calls an aggregate outside sub-queries that read tables of their own.
bool calls_aggregate(Node& root) {
    bool found = false;
    walk(
        root, [&](Node& n) { return !found && !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) { found = found || is_aggregate_call(n); });
    return found;
}

}  // namespace

std::expected<PlannedFilter, QueryError> plan_filter(const Project& project,
                                                     const ProjectIndex& index, QueryPlan& part,
                                                     std::string_view text, Dialect dialect,
                                                     const FilterOptions& options) {
    if (!options.checked) {
        auto qualified = qualify_expr(text, *part.base, dialect);
        if (!qualified) return Fail(std::move(qualified.error()));
        return PlannedFilter{std::move(*qualified), {}, {}};
    }
    PartJoins joins(index, part);
    std::vector<JoinStep> exists;  // each table once, in road order
    const auto add_exists = [&](std::vector<JoinStep> steps) {
        for (JoinStep& step : steps) {
            if (std::none_of(exists.begin(), exists.end(),
                             [&](const JoinStep& e) { return e.name() == step.name(); })) {
                exists.push_back(std::move(step));
            }
        }
    };
    std::vector<Reach> reached;
    // Each written road is read under its alias: the text names the alias in its place.
    std::string rewritten;
    RoadAliases aliases;
    if (options.roads) {
        std::size_t copied = 0;
        for (const RoadReference& ref : find_road_references(index, text)) {
            const std::string written(text.substr(ref.begin, ref.end - ref.begin));
            auto reach = joins.named(ref.road, written, AcrossFanOut::Exists);
            if (!reach) return Fail(std::move(reach.error()));
            rewritten += text.substr(copied, ref.begin - copied);
            rewritten += quote(dialect, reach->alias) + "." + quote(dialect, ref.road.column);
            copied = ref.end;
            aliases.emplace_back(reach->alias, index.find_model(reach->table));
            add_exists(reach->exists);
            reached.push_back(std::move(*reach));
        }
        rewritten += text.substr(copied);
    }
    const std::string_view read = options.roads ? std::string_view(rewritten) : text;
    auto qualified = qualify_expr(read, *part.base, dialect);
    if (!qualified) return Fail(std::move(qualified.error()));
    PlannedFilter filter{std::move(*qualified), {}, {}};

    if (calls_aggregate(*filter.condition)) {
        return Fail(QueryError{qe::AggregateInFilter{std::string(text)}});
    }
    const Model& base = *part.base;
    auto tables = resolve_references(project, index, base, *filter.condition, dialect,
                                     options.synonyms, true, aliases);
    if (!tables) return Fail(std::move(tables.error()));
    for (const Named& named : *tables) {
        const std::string written = std::string(named.table) + "." + named.column;
        auto reach = joins.found(named.table, written, named.column, AcrossFanOut::Exists,
                                 options.refuse_ambiguous);
        if (!reach) return Fail(std::move(reach.error()));
        add_exists(reach->exists);
        reached.push_back(std::move(*reach));
    }
    filter.exists = std::move(exists);
    for (Reach& reach : reached) {
        filter.roads.push_back({std::string(reach.table), road_text(index, reach.road),
                                std::move(reach.alias), !reach.exists.empty()});
    }
    return filter;
}

std::expected<std::string, QueryError> join_metric_roads(const ProjectIndex& index, QueryPlan& part,
                                                         std::string_view text, Dialect dialect,
                                                         RoadAliases& aliases) {
    const auto references = find_road_references(index, text);
    if (references.empty()) return std::string(text);
    PartJoins joins(index, part);
    std::string rewritten;
    std::size_t copied = 0;
    for (const RoadReference& ref : references) {
        const std::string written(text.substr(ref.begin, ref.end - ref.begin));
        // Reading a column across a fan-out would aggregate the base rows once per match.
        auto reach = joins.named(ref.road, written, AcrossFanOut::Refuse);
        if (!reach) return Fail(std::move(reach.error()));
        rewritten += text.substr(copied, ref.begin - copied);
        rewritten += quote(dialect, reach->alias) + "." + quote(dialect, ref.road.column);
        copied = ref.end;
        aliases.emplace_back(reach->alias, index.find_model(reach->table));
    }
    return rewritten + std::string(text.substr(copied));
}

std::expected<void, QueryError> join_metric_references(const Project& project,
                                                       const ProjectIndex& index, QueryPlan& part,
                                                       Node& expr, Dialect dialect,
                                                       const RoadAliases& aliases,
                                                       bool refuse_ambiguous) {
    const Model& base = *part.base;
    auto tables = resolve_references(project, index, base, expr, dialect, false, false, aliases);
    if (!tables) return Fail(std::move(tables.error()));
    if (tables->empty()) return {};
    PartJoins joins(index, part);
    for (const Named& named : *tables) {
        // Reading a column across a fan-out would aggregate the base rows once per match.
        const std::string written = std::string(named.table) + "." + named.column;
        auto reach =
            joins.found(named.table, written, named.column, AcrossFanOut::Refuse, refuse_ambiguous);
        if (!reach) return Fail(std::move(reach.error()));
    }
    return {};
}

bool is_disjunction(const PlannedFilter& filter) {
    return filter.exists.empty() && filter.condition->kind == Kind::Binary &&
           filter.condition->text == "OR";
}

std::string print_filter(const PlannedFilter& filter, Dialect dialect) {
    if (filter.exists.empty()) return print(*filter.condition, dialect);
    std::string out = "EXISTS (SELECT 1 FROM ";
    std::string where;
    for (std::size_t i = 0; i < filter.exists.size(); ++i) {
        const JoinStep& step = filter.exists[i];
        if (i > 0) {
            out += ", ";
            where += " AND ";
        }
        out += render_relation(*step.target, dialect, step.alias);
        where += quote(dialect, step.from_name()) + "." + quote(dialect, step.from_column) + " = " +
                 quote(dialect, step.name()) + "." + quote(dialect, step.to_column);
    }
    const bool wrap = filter.condition->kind == Kind::Binary && filter.condition->text == "OR";
    out += " WHERE " + where + " AND ";
    out += wrap ? "(" + print(*filter.condition, dialect) + ")" : print(*filter.condition, dialect);
    out += ")";
    return out;
}

}  // namespace tarvix::sql
