/*
 * Plans query filters and metric expressions for one part: written roads are rewritten to the
 * alias their table is read under, every column reference is resolved and quoted, and each other
 * table named is reached through PartJoins, either joined or, across a fan-out, kept as semi-join
 * steps. plan_filter keeps a fixed order. Roads are read before parsing so that resolve_references
 * knows their aliases. Bare-table quantifier arguments are set aside before resolution. Fan-outs
 * are gathered from every reach before write_quantifiers looks them up, and road records are built
 * last from the same reaches. Walks record the first failure in an optional, stop descending, and
 * return it after the walk.
 */
#include "sql/src/plan/filters.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/src/base/text.hpp"
#include "sql/src/expr/lambda_scope.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/expr/truth.hpp"
#include "sql/src/plan/dimensions.hpp"
#include "sql/src/plan/part_joins.hpp"
#include "sql/src/plan/qualify.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/plan/semi_joins.hpp"
#include "sql/src/plan/suggest.hpp"
#include "sql/src/relation.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;
using Fail = std::unexpected<QueryError>;

// Exact name match only; callers use it to skip synonym lookup when the written name is already a
// declared column.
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
    // One match resolves. Several become AmbiguousDimension listing each as `table.column`, so the
    // user can pick one. None is unknown_column, with `model` passed as the named table only when
    // it is not the base table.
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
    // Points at the model's own table name, not at the written qualifier.
    std::string_view table;
    // The resolved column; empty for a table named only as the bare argument of NONE or EVERY.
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
    // Every identifier this rewrites is quoted with the dialect's quote character.
    const char q = quote_char(dialect);
    // Descent stops after a failure and at sub-queries with their own FROM, whose names belong to
    // their own tables.
    walk_in_scope(
        root, [&](Node& n) { return !failure && !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n, const LambdaScope& scope) {
            if (failure) return;
            if (n.kind == Kind::Identifier) {
                // With `bare` off, as for already qualified metric expressions, lone names are
                // left as written.
                if (!bare) return;
                const std::string name = n.idents[0].value;
                // A lambda parameter is not a column.
                if (scope.binds(name)) return;
                // A bare name is looked up on the base table alone; with base table orders,
                // `amount` becomes `"orders"."amount"` in the dialect's quotes.
                auto column = by_synonym(project, base, base, name, name, synonyms);
                if (!column) {
                    failure = std::move(column.error());
                    return;
                }
                n.kind = Kind::CompoundIdentifier;
                n.idents = {Ident{base.table.name, q}, Ident{std::string(*column), q}};
                return;
            }
            // Only two-part names are resolved here; longer ones are left untouched.
            if (n.kind != Kind::CompoundIdentifier || n.idents.size() != 2) return;
            const std::string& table = n.idents[0].value;
            const std::string& column = n.idents[1].value;
            if (scope.binds(table)) return;
            const std::string written = table + "." + column;
            // Road aliases are tried before models, so an alias shadows a table of the same name.
            // Its table is not added to `tables`, because read_roads has already reached it.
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
                // Neither a model nor a base column: the qualifier names nothing the project has.
                failure = unknown_column(project, base, nullptr, written, column, table);
                return;
            }
            std::string_view resolved = column;
            // A declared column is taken as is, so a synonym never overrides a real column name.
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
            // Only tables other than the base are recorded, each once, with the column of its
            // first mention.
            if (model->table.name != base.table.name &&
                std::none_of(tables.begin(), tables.end(),
                             [&](const Named& t) { return t.table == model->table.name; })) {
                tables.push_back({model->table.name, std::string(resolved)});
            }
        });
    if (failure) return Fail(std::move(*failure));
    return tables;
}

// `text` with each written road in it read under its alias (`"accounts_paid_by"."region"`), the
// road joined to the part or reached across its fan-out as `across` says; `aliases` and
// `reached` gain each road's.
std::expected<std::string, QueryError> read_roads(const ProjectIndex& index, PartJoins& joins,
                                                  std::string_view text, Dialect dialect,
                                                  AcrossFanOut across, RoadAliases& aliases,
                                                  std::vector<Reach>& reached) {
    std::string rewritten;
    std::size_t copied = 0;
    // Each piece of text before a reference is copied from `copied`, so references must come in
    // text order without overlapping.
    for (const RoadReference& ref : find_road_references(index, text)) {
        const std::string written(text.substr(ref.begin, ref.end - ref.begin));
        // The first road that cannot be joined or reached fails the whole text.
        auto reach = joins.named(ref.road, written, across);
        if (!reach) return Fail(std::move(reach.error()));
        rewritten += text.substr(copied, ref.begin - copied);
        rewritten += quote(dialect, reach->alias) + "." + quote(dialect, ref.road.column);
        copied = ref.end;
        // Recorded so that resolve_references later recognises `alias.column` as this road's
        // table.
        aliases.emplace_back(reach->alias, index.find_model(reach->table));
        reached.push_back(std::move(*reach));
    }
    // The text after the last reference, or all of `text` when it has none.
    return rewritten + std::string(text.substr(copied));
}

// True when `root` calls an aggregate outside sub-queries that read tables of their own.
bool calls_aggregate(Node& root, AggregateNames names) {
    bool found = false;
    walk(
        root, [&](Node& n) { return !found && !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) { found = found || is_aggregate_call(n, names); });
    return found;
}

// "NONE" or "EVERY" where `n` calls one of the quantifiers a filter may ask about related rows
// with.
std::optional<std::string_view> quantifier_of(const Node& n) {
    if (n.kind != Kind::Function || n.idents.size() != 1) return std::nullopt;
    // Matched case-insensitively but returned in upper case, so `every(...)` still compares equal
    // to "EVERY" later.
    for (std::string_view word : {"NONE", "EVERY"}) {
        if (ascii_iequals(n.idents[0].value, word)) return word;
    }
    return std::nullopt;
}

// Writes each NONE(...) and EVERY(...) of the filter, innermost first, as NOT EXISTS over the roads
// across a fan-out its argument reads (inner joins: the related rows that are there).
std::expected<void, QueryError> write_quantifiers(
    PlannedFilter& filter, const std::vector<std::pair<const Node*, std::string>>& bare_tables,
    std::string_view text, Dialect dialect, std::string_view files_under) {
    std::optional<QueryError> failure;
    walk(
        *filter.condition,
        [&](Node& n) { return !failure && !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) {
            if (failure) return;
            const auto word = quantifier_of(n);
            if (!word) return;
            // Exactly one argument; anything else is refused before any fan-out lookup.
            if (argument_count(n) != 1 || n.kids.size() != 1) {
                failure = QueryError::bad_expression(std::string(text),
                                                     std::string(*word) + " takes one condition");
                return;
            }
            // Bare-table calls are matched by node address, as recorded in plan_filter on this
            // same tree. Nodes are rewritten in place, so the addresses hold.
            const auto bare = std::find_if(bare_tables.begin(), bare_tables.end(),
                                           [&](const auto& b) { return b.first == &n; });
            // The argument of EVERY(table) is already TRUE, so it is refused rather than written.
            if (bare != bare_tables.end() && *word == "EVERY") {
                failure = QueryError::bad_expression(
                    std::string(text), "EVERY takes a condition on the related rows, not a table");
                return;
            }
            std::vector<JoinStep> steps;
            bool read = false;
            // Collects the steps of every fan-out read under `name`. A clash between two roads is
            // reported once, as the first failure.
            auto add = [&](std::string_view name) {
                for (const PlannedFilter::FanOut& f : filter.fan_outs) {
                    if (f.name != name) continue;
                    read = true;
                    if (auto clash = merge_steps(steps, f.steps); clash && !failure) {
                        failure = two_roads(std::string(text), *clash);
                    }
                }
            };
            if (bare != bare_tables.end()) add(bare->second);
            // Each reference adds the fan-out named by its qualifier, the table name or road alias
            // set during resolution.
            visit_references(*n.kids[0], [&](Node& r) { add(r.idents[0].value); });
            if (failure) return;
            // A quantifier that reads no table across a fan-out has no related rows to range over.
            if (!read) {
                failure =
                    QueryError{qe::QuantifierWithoutFanOut{std::string(text), std::string(*word)}};
                return;
            }
            // The call node is replaced by the written form. NONE(table) passes no condition, so
            // only the existence of related rows is tested.
            n = quantified(*word, steps, bare == bare_tables.end() ? n.kids[0].get() : nullptr,
                           dialect, files_under);
        });
    if (failure) return Fail(std::move(*failure));
    return {};
}

}  // namespace

std::expected<PlannedFilter, QueryError> plan_filter(const Project& project,
                                                     const ProjectIndex& index, QueryPlan& part,
                                                     std::string_view text, Dialect dialect,
                                                     const FilterOptions& options) {
    // Unchecked filters are only qualified: no columns resolved, no joins, no fan-outs, no roads.
    if (!options.checked) {
        auto qualified = qualify_expr(text, *part.base, dialect);
        if (!qualified) return Fail(std::move(qualified.error()));
        return PlannedFilter{std::move(*qualified), {}, {}, {}};
    }
    PartJoins joins(index, part);
    std::vector<Reach> reached;
    std::string rewritten;
    RoadAliases aliases;
    // Roads are rewritten before parsing, so qualify_expr sees `"alias"."column"` rather than the
    // road syntax, and `aliases` is filled before resolution.
    if (options.roads) {
        auto read = read_roads(index, joins, text, dialect, AcrossFanOut::Exists, aliases, reached);
        if (!read) return Fail(std::move(read.error()));
        rewritten = std::move(*read);
    }
    const std::string_view read = options.roads ? std::string_view(rewritten) : text;
    auto qualified = qualify_expr(read, *part.base, dialect);
    if (!qualified) return Fail(std::move(qualified.error()));
    PlannedFilter filter{std::move(*qualified), {}, {}, {}};

    // Under the checked (extended) rules the engines' aggregates are aggregates too.
    if (calls_aggregate(*filter.condition,
                        options.checked ? AggregateNames::Engine : AggregateNames::Standard)) {
        // The error quotes the text as the user wrote it, not the rewritten one.
        return Fail(QueryError{qe::AggregateInFilter{std::string(text)}});
    }
    const Model& base = *part.base;
    // NONE(table): the table stands for its related rows; the argument becomes TRUE.
    std::vector<std::pair<const Node*, std::string>> bare_tables;
    // Finds NONE or EVERY with one argument that is a lone identifier naming a model other than
    // the base. The argument is replaced by TRUE before resolve_references, which would otherwise
    // read the table name as a base column and fail. A name that is no model, or the base table
    // itself, is left to resolve as a column.
    walk(
        *filter.condition, [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) {
            if (!quantifier_of(n) || argument_count(n) != 1) return;
            Node& argument = *n.kids[0];
            if (argument.kind != Kind::Identifier) return;
            const Model* model = index.find_model(argument.idents[0].value);
            if (model == nullptr || model == &base) return;
            bare_tables.emplace_back(&n, model->table.name);
            argument = Node(Kind::Boolean, "TRUE");
        });
    auto tables = resolve_references(project, index, base, *filter.condition, dialect,
                                     options.synonyms, true, aliases);
    if (!tables) return Fail(std::move(tables.error()));
    // A table named only as a bare quantifier argument must still be reached, so it is added with
    // an empty column.
    for (const auto& bare : bare_tables) {
        const std::string& table = bare.second;
        if (std::none_of(tables->begin(), tables->end(),
                         [&](const Named& t) { return t.table == table; })) {
            tables->push_back({index.find_model(table)->table.name, ""});
        }
    }
    // Each other table is reached in order of first mention. With AcrossFanOut::Exists, a table
    // across a fan-out comes back as semi-join steps instead of failing.
    for (const Named& named : *tables) {
        const std::string written = std::string(named.table) + "." + named.column;
        auto reach = joins.found(named.table, written, named.column, AcrossFanOut::Exists,
                                 options.ambiguous);
        if (!reach) return Fail(std::move(reach.error()));
        reached.push_back(std::move(*reach));
    }
    // Only reaches with semi-join steps are fan-outs, one per alias. read_inside gets every step's
    // target, repeats included.
    for (Reach& reach : reached) {
        if (reach.exists.empty()) continue;
        if (std::none_of(filter.fan_outs.begin(), filter.fan_outs.end(),
                         [&](const PlannedFilter::FanOut& f) { return f.name == reach.alias; })) {
            filter.fan_outs.push_back({reach.alias, reach.exists});
        }
        for (const JoinStep& step : reach.exists) filter.read_inside.push_back(step.target);
    }
    // Runs only after fan_outs holds every reach, since the quantifiers look their tables up
    // there.
    if (auto quantified =
            write_quantifiers(filter, bare_tables, text, dialect, options.files_under);
        !quantified) {
        return Fail(std::move(quantified.error()));
    }
    // One road record per reach: written roads first, then the tables named, each marked `exists`
    // when read across a fan-out.
    for (Reach& reach : reached) {
        filter.roads.push_back({std::string(reach.table), road_text(index, reach.road),
                                std::move(reach.alias), !reach.exists.empty()});
    }
    return filter;
}

std::expected<std::string, QueryError> join_metric_roads(const ProjectIndex& index, QueryPlan& part,
                                                         std::string_view text, Dialect dialect,
                                                         RoadAliases& aliases) {
    // A fresh PartJoins over `part`; the reaches are discarded, and only the rewritten text and
    // `aliases` are kept.
    PartJoins joins(index, part);
    std::vector<Reach> reached;
    // Reading a column across a fan-out would aggregate the base rows once per match.
    return read_roads(index, joins, text, dialect, AcrossFanOut::Refuse, aliases, reached);
}

std::expected<void, QueryError> join_metric_references(const Project& project,
                                                       const ProjectIndex& index, QueryPlan& part,
                                                       Node& expr, Dialect dialect,
                                                       const RoadAliases& aliases,
                                                       bool refuse_ambiguous) {
    const Model& base = *part.base;
    // Synonyms and bare names are off: the expression is already qualified, so only `table.column`
    // references are checked.
    auto tables = resolve_references(project, index, base, expr, dialect, false, false, aliases);
    if (!tables) return Fail(std::move(tables.error()));
    // Nothing outside the base table is named, so there is nothing to reach.
    if (tables->empty()) return {};
    PartJoins joins(index, part);
    for (const Named& named : *tables) {
        // Reading a column across a fan-out would aggregate the base rows once per match.
        const std::string written = std::string(named.table) + "." + named.column;
        // Only failures are used here. Refuse makes a table across a fan-out an error, and
        // `refuse_ambiguous` decides whether several shortest roads are one.
        auto reach = joins.found(named.table, written, named.column, AcrossFanOut::Refuse,
                                 RoadChoice{refuse_ambiguous});
        if (!reach) return Fail(std::move(reach.error()));
    }
    return {};
}

}  // namespace tarvix::sql
