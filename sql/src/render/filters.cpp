#include "sql/src/render/filters.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/src/base/text.hpp"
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

// `text` with each written road in it read under its alias (`"accounts_paid_by"."region"`), the
// road joined to the part or reached across its fan-out as `across` says; `aliases` and
// `reached` gain each road's.
std::expected<std::string, QueryError> read_roads(const ProjectIndex& index, PartJoins& joins,
                                                  std::string_view text, Dialect dialect,
                                                  AcrossFanOut across, RoadAliases& aliases,
                                                  std::vector<Reach>& reached) {
    std::string rewritten;
    std::size_t copied = 0;
    for (const RoadReference& ref : find_road_references(index, text)) {
        const std::string written(text.substr(ref.begin, ref.end - ref.begin));
        auto reach = joins.named(ref.road, written, across);
        if (!reach) return Fail(std::move(reach.error()));
        rewritten += text.substr(copied, ref.begin - copied);
        rewritten += quote(dialect, reach->alias) + "." + quote(dialect, ref.road.column);
        copied = ref.end;
        aliases.emplace_back(reach->alias, index.find_model(reach->table));
        reached.push_back(std::move(*reach));
    }
    return rewritten + std::string(text.substr(copied));
}

// True when `root` calls an aggregate outside sub-queries that read tables of their own.
bool calls_aggregate(Node& root) {
    bool found = false;
    walk(
        root, [&](Node& n) { return !found && !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) { found = found || is_aggregate_call(n); });
    return found;
}

// "NONE" or "EVERY" where `n` calls one of the quantifiers a filter may ask about related rows
// with.
std::optional<std::string_view> quantifier_of(const Node& n) {
    if (n.kind != Kind::Function || n.idents.size() != 1) return std::nullopt;
    for (std::string_view word : {"NONE", "EVERY"}) {
        if (ascii_iequals(n.idents[0].value, word)) return word;
    }
    return std::nullopt;
}

// The condition joining `step` to the table it leaves.
std::string join_condition(const JoinStep& step, Dialect dialect) {
    return quote(dialect, step.from_name()) + "." + quote(dialect, step.from_column) + " = " +
           quote(dialect, step.name()) + "." + quote(dialect, step.to_column);
}

bool same_edge(const JoinStep& a, const JoinStep& b) {
    return a.from_name() == b.from_name() && a.from_column == b.from_column && a.to == b.to &&
           a.to_column == b.to_column;
}

// Adds `steps` to `into` by name. A name already there for another edge is a table the
// condition reads along two roads under one name, which one statement cannot hold: returned.
std::optional<std::string_view> merge_steps(std::vector<JoinStep>& into,
                                            const std::vector<JoinStep>& steps) {
    for (const JoinStep& step : steps) {
        auto same = std::find_if(into.begin(), into.end(),
                                 [&](const JoinStep& s) { return s.name() == step.name(); });
        if (same == into.end()) {
            into.push_back(step);
        } else if (!same_edge(*same, step)) {
            return step.name();
        }
    }
    return std::nullopt;
}

QueryError two_roads(std::string text, std::string_view name) {
    return QueryError::bad_expression(
        std::move(text),
        "it reads `" + std::string(name) + "` along two roads; name the road of each reference");
}

// The names a condition reads tables under, outside sub-queries with tables of their own.
template <class Visit>
void visit_references(Node& root, Visit&& visit) {
    walk(
        root, [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) {
            if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2) visit(n);
        });
}

std::string parenthesized_if_or(const Node& condition, Dialect dialect) {
    const std::string text = print(condition, dialect);
    return condition.kind == Kind::Binary && condition.text == "OR" ? "(" + text + ")" : text;
}

// Writes each NONE(...) and EVERY(...) of the filter, innermost first, as NOT EXISTS over the roads
// across a fan-out its argument reads (inner joins: the related rows that are there).
std::expected<void, QueryError> write_quantifiers(
    PlannedFilter& filter, const std::vector<std::pair<const Node*, std::string>>& bare_tables,
    std::string_view text, Dialect dialect) {
    std::optional<QueryError> failure;
    walk(
        *filter.condition,
        [&](Node& n) { return !failure && !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) {
            if (failure) return;
            const auto word = quantifier_of(n);
            if (!word) return;
            if (argument_count(n) != 1 || n.kids.size() != 1) {
                failure = QueryError::bad_expression(std::string(text),
                                                     std::string(*word) + " takes one condition");
                return;
            }
            const auto bare = std::find_if(bare_tables.begin(), bare_tables.end(),
                                           [&](const auto& b) { return b.first == &n; });
            if (bare != bare_tables.end() && *word == "EVERY") {
                failure = QueryError::bad_expression(
                    std::string(text), "EVERY takes a condition on the related rows, not a table");
                return;
            }
            std::vector<JoinStep> steps;
            bool read = false;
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
            visit_references(*n.kids[0], [&](Node& r) { add(r.idents[0].value); });
            if (failure) return;
            if (!read) {
                failure =
                    QueryError{qe::QuantifierWithoutFanOut{std::string(text), std::string(*word)}};
                return;
            }
            std::string from;
            std::string where;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                if (i > 0) {
                    from += ", ";
                    where += " AND ";
                }
                from += render_relation(*steps[i].target, dialect, steps[i].alias);
                where += join_condition(steps[i], dialect);
            }
            std::string sql = "EXISTS (SELECT 1 FROM " + from + " WHERE " + where;
            if (bare == bare_tables.end()) {
                // EVERY: no related row for which the condition is anything but true.
                sql += *word == "NONE" ? " AND " + parenthesized_if_or(*n.kids[0], dialect)
                                       : " AND CASE WHEN " + print(*n.kids[0], dialect) +
                                             " THEN 0 ELSE 1 END = 1";
            }
            sql += ")";
            Expr exists = make_node(Kind::Keyword, std::move(sql));
            Node negation(Kind::Unary, "NOT");
            negation.kids.push_back(std::move(exists));
            n = std::move(negation);
        });
    if (failure) return Fail(std::move(*failure));
    return {};
}

// A truth value put in place of a part of a condition whose value is known, written so that every
// dialect reads it as a condition.
constexpr std::string_view kTrueWord = "(1 = 1)";
constexpr std::string_view kFalseWord = "(1 = 0)";

std::optional<bool> constant_of(const Node& n) {
    if (n.kind != Kind::Keyword) return std::nullopt;
    if (n.text == kTrueWord) return true;
    if (n.text == kFalseWord) return false;
    return std::nullopt;
}

Expr constant(bool value) {
    return make_node(Kind::Keyword, std::string(value ? kTrueWord : kFalseWord));
}

// Drops known truth values from ANDs, ORs and NOTs, by identities that hold in three-valued
// logic (TRUE AND x is x, FALSE AND x is FALSE, ...), so that they hold wherever the node stands.
void drop_constants(Node& root) {
    walk(
        root, [](Node& n) { return !(n.kind == Kind::Select || n.kind == Kind::Lambda); },
        [](Node& n) {
            auto become = [&](Node& other) {
                Node kept = std::move(other);
                n = std::move(kept);
            };
            if (n.kind == Kind::Nested && n.kids.size() == 1 && constant_of(*n.kids[0])) {
                become(*n.kids[0]);
            } else if (n.kind == Kind::Unary && n.text == "NOT" && n.kids.size() == 1) {
                if (const auto known = constant_of(*n.kids[0])) {
                    Expr flipped = constant(!*known);
                    become(*flipped);
                }
            } else if (n.kind == Kind::Binary && (n.text == "AND" || n.text == "OR") &&
                       n.kids.size() == 2) {
                const bool is_and = n.text == "AND";
                for (std::size_t i = 0; i < 2; ++i) {
                    const auto known = constant_of(*n.kids[i]);
                    if (!known) continue;
                    // The absorbing value decides; the neutral one leaves the other side.
                    become(*known == !is_and ? *n.kids[i] : *n.kids[1 - i]);
                    return;
                }
            }
        });
}

// NOT EXISTS written for NONE(...) or EVERY(...): true or false for each base row.
bool is_quantifier(const Node& n) {
    return n.kind == Kind::Unary && n.text == "NOT" && n.kids.size() == 1 &&
           n.kids[0]->kind == Kind::Keyword && n.kids[0]->text.starts_with("EXISTS (");
}

// What a condition may evaluate to, as a set: true, false, NULL, or a value that is no truth
// value. Only "cannot be true" is acted on, so any node not understood may be anything.
namespace outcome {
constexpr std::uint8_t True = 1;
constexpr std::uint8_t False = 2;
constexpr std::uint8_t Null = 4;
constexpr std::uint8_t Value = 8;
constexpr std::uint8_t Truth = True | False;
constexpr std::uint8_t Any = True | False | Null | Value;
}  // namespace outcome

// Three-valued AND or OR over every pair of outcomes (a value that is no truth value taken as
// either truth value).
std::uint8_t connect(std::uint8_t a, std::uint8_t b, bool is_and) {
    auto spread = [](std::uint8_t m) {
        return static_cast<std::uint8_t>((m & ~outcome::Value) |
                                         ((m & outcome::Value) ? outcome::Truth : 0));
    };
    a = spread(a);
    b = spread(b);
    std::uint8_t out = 0;
    for (std::uint8_t x : {outcome::True, outcome::False, outcome::Null}) {
        if (!(a & x)) continue;
        for (std::uint8_t y : {outcome::True, outcome::False, outcome::Null}) {
            if (!(b & y)) continue;
            const std::uint8_t zero = is_and ? outcome::False : outcome::True;
            const std::uint8_t one = is_and ? outcome::True : outcome::False;
            if (x == zero || y == zero) {
                out |= zero;
            } else if (x == one && y == one) {
                out |= one;
            } else {
                out |= outcome::Null;
            }
        }
    }
    return out;
}

// An operator that is NULL when an operand is: comparisons (a truth value otherwise) and
// arithmetic (a value).
std::optional<std::uint8_t> strict_result(const Node& n) {
    static constexpr std::string_view kComparisons[] = {
        "=", "==", "<>", "!=", "<", ">", "<=", ">="};
    static constexpr std::string_view kArithmetic[] = {"+", "-", "*", "/", "%", "||"};
    switch (n.kind) {
        case Kind::Binary:
            for (std::string_view op : kComparisons) {
                if (n.text == op) return outcome::Truth;
            }
            for (std::string_view op : kArithmetic) {
                if (n.text == op) return outcome::Value;
            }
            return std::nullopt;
        case Kind::Like: return outcome::Truth;
        case Kind::Cast: return n.has(flag::CastTry) ? std::nullopt : std::optional(outcome::Any);
        case Kind::Unary:
            return n.text == "-" || n.text == "+" ? std::optional(outcome::Value) : std::nullopt;
        default: return std::nullopt;
    }
}

// The outcomes of `root` when every column read under a name in `nulled` is NULL and every other
// column may hold anything.
using Outcomes = std::unordered_map<const Node*, std::uint8_t>;

// The outcomes of every node of `condition`.
Outcomes outcomes_of(const Node& condition, const std::vector<std::string_view>& nulled) {
    // walk() visits mutable nodes; nothing here writes.
    Node& root = const_cast<Node&>(condition);
    Outcomes of;
    auto get = [&](const Expr& e) { return e ? of[e.get()] : outcome::Any; };
    walk(
        root, [](Node& n) { return !(n.kind == Kind::Select || n.kind == Kind::Lambda); },
        [&](Node& n) {
            std::uint8_t r = outcome::Any;
            const auto strict = strict_result(n);
            if (const auto known = constant_of(n)) {
                r = *known ? outcome::True : outcome::False;
            } else if (n.kind == Kind::Null) {
                r = outcome::Null;
            } else if (n.kind == Kind::Boolean) {
                r = ascii_iequals(n.text, "TRUE") ? outcome::True : outcome::False;
            } else if (n.kind == Kind::Number || n.kind == Kind::String) {
                r = outcome::Value;
            } else if (n.kind == Kind::CompoundIdentifier && n.idents.size() == 2) {
                const bool is_null =
                    std::find(nulled.begin(), nulled.end(), n.idents[0].value) != nulled.end();
                r = is_null ? outcome::Null : outcome::Any;
            } else if (n.kind == Kind::Nested && n.kids.size() == 1) {
                r = get(n.kids[0]);
            } else if (n.kind == Kind::Binary && (n.text == "AND" || n.text == "OR")) {
                r = connect(get(n.kids[0]), get(n.kids[1]), n.text == "AND");
            } else if (n.kind == Kind::Unary && n.text == "NOT") {
                const std::uint8_t a = get(n.kids[0]);
                r = static_cast<std::uint8_t>(((a & outcome::True) ? outcome::False : 0) |
                                              ((a & outcome::False) ? outcome::True : 0) |
                                              (a & outcome::Null) |
                                              ((a & outcome::Value) ? outcome::Truth : 0));
            } else if (n.kind == Kind::IsTest && n.text == "NULL") {
                const std::uint8_t a = get(n.kids[0]);
                std::uint8_t is =
                    static_cast<std::uint8_t>(((a & outcome::Null) ? outcome::True : 0) |
                                              ((a & ~outcome::Null) ? outcome::False : 0));
                if (n.has(flag::Negated)) {
                    is = static_cast<std::uint8_t>(((is & outcome::True) ? outcome::False : 0) |
                                                   ((is & outcome::False) ? outcome::True : 0));
                }
                r = is;
            } else if ((n.kind == Kind::InList || n.kind == Kind::Between) && !n.kids.empty()) {
                // NULL when what is tested is; otherwise an element or bound may be NULL too.
                r = get(n.kids[0]) == outcome::Null ? outcome::Null : outcome::Any;
            } else if (strict) {
                std::uint8_t kids = 0;
                bool some_null = false;
                for (const Expr& k : n.kids) {
                    const std::uint8_t m = get(k);
                    kids |= m;
                    some_null = some_null || m == outcome::Null;
                }
                r = some_null ? outcome::Null
                              : static_cast<std::uint8_t>(*strict | (kids & outcome::Null));
            }
            of[&n] = r;
        });
    return of;
}

std::uint8_t outcomes(const Node& condition, const std::vector<std::string_view>& nulled) {
    return outcomes_of(condition, nulled)[&condition];
}

bool cannot_hold(std::uint8_t m) {
    return (m & (outcome::True | outcome::Value)) == 0;
}
bool always_holds(std::uint8_t m) {
    return m == outcome::True;
}

// `condition` as a WHERE condition, where NULL and FALSE mean the same: each operand of its
// top-level ANDs and ORs that cannot hold becomes FALSE, one that always holds TRUE, and the
// known values are dropped (`a = 1 OR NULL = 'x'` is `a = 1`).
void settle(Expr& condition, const std::vector<std::string_view>& nulled) {
    const Outcomes of = outcomes_of(*condition, nulled);
    std::vector<Node*> stack{condition.get()};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        if ((n->kind == Kind::Binary && (n->text == "AND" || n->text == "OR")) ||
            (n->kind == Kind::Nested && n->kids.size() == 1)) {
            for (const Expr& k : n->kids) stack.push_back(k.get());
            continue;
        }
        const auto found = of.find(n);
        if (found == of.end() || constant_of(*n)) continue;
        if (cannot_hold(found->second) || always_holds(found->second)) {
            Expr known = constant(always_holds(found->second));
            Node kept = std::move(*known);
            *n = std::move(kept);
        }
    }
    drop_constants(*condition);
}

// `condition` with every column read under a name in `nulled` replaced by NULL.
Expr with_nulls(const Node& condition, const std::vector<std::string_view>& nulled) {
    Expr copy = clone(condition);
    if (nulled.empty()) return copy;
    visit_references(*copy, [&](Node& n) {
        if (std::find(nulled.begin(), nulled.end(), n.idents[0].value) != nulled.end()) {
            n = Node(Kind::Null, "NULL");
        }
    });
    return copy;
}

}  // namespace

std::expected<PlannedFilter, QueryError> plan_filter(const Project& project,
                                                     const ProjectIndex& index, QueryPlan& part,
                                                     std::string_view text, Dialect dialect,
                                                     const FilterOptions& options) {
    if (!options.checked) {
        auto qualified = qualify_expr(text, *part.base, dialect);
        if (!qualified) return Fail(std::move(qualified.error()));
        return PlannedFilter{std::move(*qualified), {}, {}, {}};
    }
    PartJoins joins(index, part);
    std::vector<Reach> reached;
    std::string rewritten;
    RoadAliases aliases;
    if (options.roads) {
        auto read = read_roads(index, joins, text, dialect, AcrossFanOut::Exists, aliases, reached);
        if (!read) return Fail(std::move(read.error()));
        rewritten = std::move(*read);
    }
    const std::string_view read = options.roads ? std::string_view(rewritten) : text;
    auto qualified = qualify_expr(read, *part.base, dialect);
    if (!qualified) return Fail(std::move(qualified.error()));
    PlannedFilter filter{std::move(*qualified), {}, {}, {}};

    if (calls_aggregate(*filter.condition)) {
        return Fail(QueryError{qe::AggregateInFilter{std::string(text)}});
    }
    const Model& base = *part.base;
    // NONE(table): the table stands for its related rows; the argument becomes TRUE.
    std::vector<std::pair<const Node*, std::string>> bare_tables;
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
    for (const auto& [call, table] : bare_tables) {
        if (std::none_of(tables->begin(), tables->end(),
                         [&](const Named& t) { return t.table == table; })) {
            tables->push_back({index.find_model(table)->table.name, ""});
        }
    }
    for (const Named& named : *tables) {
        const std::string written = std::string(named.table) + "." + named.column;
        auto reach = joins.found(named.table, written, named.column, AcrossFanOut::Exists,
                                 options.refuse_ambiguous);
        if (!reach) return Fail(std::move(reach.error()));
        reached.push_back(std::move(*reach));
    }
    for (Reach& reach : reached) {
        if (reach.exists.empty()) continue;
        if (std::none_of(filter.fan_outs.begin(), filter.fan_outs.end(),
                         [&](const PlannedFilter::FanOut& f) { return f.name == reach.alias; })) {
            filter.fan_outs.push_back({reach.alias, reach.exists});
        }
        for (const JoinStep& step : reach.exists) filter.read_inside.push_back(step.target);
    }
    if (auto quantified = write_quantifiers(filter, bare_tables, text, dialect); !quantified) {
        return Fail(std::move(quantified.error()));
    }
    for (Reach& reach : reached) {
        filter.roads.push_back({std::string(reach.table), road_text(index, reach.road),
                                std::move(reach.alias), !reach.exists.empty()});
    }
    return filter;
}

std::expected<std::string, QueryError> join_metric_roads(const ProjectIndex& index, QueryPlan& part,
                                                         std::string_view text, Dialect dialect,
                                                         RoadAliases& aliases) {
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

namespace {

// The most one-to-many roads one condition may read together: each set of them with and without
// related rows is a term of its own.
constexpr std::size_t kMostBranches = 4;

// One road across a fan-out that a group of conditions reads, named by its first step: the steps
// of every table read along it and the names the conditions read those tables under.
struct Branch {
    JoinStep first;
    std::vector<JoinStep> steps;
    std::vector<std::string_view> targets;
    std::vector<std::vector<std::string_view>> paths;  // per target, the names of its steps
};

// A conjunct of a filter reading tables across a fan-out, and the branches it reads.
struct Conjunct {
    const Node* condition;
    std::vector<std::size_t> branches;
    std::size_t group = 0;
};

// The conjuncts of `root`: the operands of its top-level ANDs, through parentheses.
std::vector<const Node*> conjuncts(const Node& root) {
    std::vector<const Node*> out;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (n->kind == Kind::Nested && n->kids.size() == 1) {
            stack.push_back(n->kids[0].get());
        } else if (n->kind == Kind::Binary && n->text == "AND") {
            stack.push_back(n->kids[1].get());
            stack.push_back(n->kids[0].get());
        } else {
            out.push_back(n);
        }
    }
    return out;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// The semi-join for the branches `present` (indices into `branches`) over `condition` (its
// columns of absent branches already NULL): each branch's first step correlated with the base
// row, a later step inner-joined where the condition cannot hold without it, else outer-joined.
std::string exists_over(const std::vector<Branch>& branches,
                        const std::vector<std::size_t>& present, const Node& condition,
                        Dialect dialect) {
    // Per step (by branch, then position): inner-joined or not.
    std::vector<std::vector<bool>> inner(present.size());
    bool all_inner = true;
    for (std::size_t p = 0; p < present.size(); ++p) {
        const Branch& b = branches[present[p]];
        inner[p].assign(b.steps.size(), true);
        for (std::size_t s = 1; s < b.steps.size(); ++s) {
            std::vector<std::string_view> nulled;
            for (std::size_t t = 0; t < b.targets.size(); ++t) {
                const auto& path = b.paths[t];
                if (std::find(path.begin(), path.end(), b.steps[s].name()) != path.end()) {
                    nulled.push_back(b.targets[t]);
                }
            }
            Expr without = with_nulls(condition, nulled);
            inner[p][s] = cannot_hold(outcomes(*without, nulled));
            all_inner = all_inner && inner[p][s];
        }
    }
    std::string from;
    std::vector<std::string> where;
    for (std::size_t p = 0; p < present.size(); ++p) {
        const Branch& b = branches[present[p]];
        if (p > 0) from += all_inner ? ", " : " CROSS JOIN ";
        from += render_relation(*b.steps[0].target, dialect, b.steps[0].alias);
        where.push_back(join_condition(b.steps[0], dialect));
        for (std::size_t s = 1; s < b.steps.size(); ++s) {
            const JoinStep& step = b.steps[s];
            if (all_inner) {
                from += ", " + render_relation(*step.target, dialect, step.alias);
                where.push_back(join_condition(step, dialect));
            } else {
                from += inner[p][s] ? " JOIN " : " LEFT JOIN ";
                from += render_relation(*step.target, dialect, step.alias) + " ON " +
                        join_condition(step, dialect);
            }
        }
    }
    std::string sql = "EXISTS (SELECT 1 FROM " + from + " WHERE ";
    for (std::size_t i = 0; i < where.size(); ++i) {
        if (i > 0) sql += " AND ";
        sql += where[i];
    }
    if (!always_holds(outcomes(condition, {}))) {
        sql += " AND " + parenthesized_if_or(condition, dialect);
    }
    return sql + ")";
}

// One group's condition: for each set of its branches that have related rows (all first), the
// condition with the others' columns NULL, where it can hold.
std::string print_group(const std::vector<Branch>& branches, const std::vector<std::size_t>& group,
                        const Node& condition, Dialect dialect, bool& disjunction) {
    const std::size_t k = group.size();
    std::vector<std::vector<std::string>> terms;  // OR of ANDs
    for (std::size_t mask = (std::size_t{1} << k); mask-- > 0;) {
        std::vector<std::size_t> present;
        std::vector<std::size_t> absent;
        std::vector<std::string_view> nulled;
        for (std::size_t i = 0; i < k; ++i) {
            if (mask & (std::size_t{1} << i)) {
                present.push_back(group[i]);
            } else {
                absent.push_back(group[i]);
                const auto& t = branches[group[i]].targets;
                nulled.insert(nulled.end(), t.begin(), t.end());
            }
        }
        Expr version = with_nulls(condition, nulled);
        const std::uint8_t can = outcomes(*version, nulled);
        if (!absent.empty() && cannot_hold(can)) continue;
        if (!absent.empty()) settle(version, nulled);
        std::vector<std::string> parts;
        if (!present.empty()) {
            parts.push_back(exists_over(branches, present, *version, dialect));
        } else if (!always_holds(can)) {
            parts.push_back(parenthesized_if_or(*version, dialect));
        }
        for (std::size_t a : absent) {
            const JoinStep& first = branches[a].steps[0];
            parts.push_back("NOT EXISTS (SELECT 1 FROM " +
                            render_relation(*first.target, dialect, first.alias) + " WHERE " +
                            join_condition(first, dialect) + ")");
        }
        terms.push_back(std::move(parts));
    }
    disjunction = terms.size() > 1;
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += " OR ";
        const bool wrap = disjunction && terms[i].size() > 1;
        if (wrap) out += '(';
        for (std::size_t j = 0; j < terms[i].size(); ++j) {
            if (j > 0) out += " AND ";
            out += terms[i][j];
        }
        if (wrap) out += ')';
    }
    return out;
}

// `condition` (reading the branches `group`) as one WHERE condition. NONE and EVERY inside it
// are true or false for each base row and are not read inside the semi-joins (engines that
// correlate one level only reject that): the condition is written once per truth value of each,
// beside it.
std::expected<std::string, QueryError> print_condition(const std::vector<Branch>& branches,
                                                       const std::vector<std::size_t>& group,
                                                       const Node& condition, Dialect dialect,
                                                       bool& disjunction) {
    std::vector<std::string> quantifiers;  // their SQL, in order of first appearance
    walk(
        const_cast<Node&>(condition),
        [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) {
            if (is_quantifier(n) && std::find(quantifiers.begin(), quantifiers.end(),
                                              n.kids[0]->text) == quantifiers.end()) {
                quantifiers.push_back(n.kids[0]->text);
            }
        });
    if (quantifiers.empty()) {
        // The branches the condition still reads.
        std::vector<std::size_t> read;
        visit_references(const_cast<Node&>(condition), [&](Node& r) {
            for (std::size_t b : group) {
                const auto& t = branches[b].targets;
                if (std::find(t.begin(), t.end(), r.idents[0].value) != t.end() &&
                    std::find(read.begin(), read.end(), b) == read.end()) {
                    read.push_back(b);
                }
            }
        });
        if (read.empty()) {
            disjunction = condition.kind == Kind::Binary && condition.text == "OR";
            return print(condition, dialect);
        }
        std::sort(read.begin(), read.end(), [&](std::size_t a, std::size_t b) {
            return std::find(group.begin(), group.end(), a) <
                   std::find(group.begin(), group.end(), b);
        });
        return print_group(branches, read, condition, dialect, disjunction);
    }
    if (quantifiers.size() > kMostBranches) {
        return Fail(QueryError::bad_expression(
            print(condition, dialect), "a condition across one-to-many roads may hold at most " +
                                           std::to_string(kMostBranches) +
                                           " NONE or EVERY; write the others beside it"));
    }
    std::vector<std::string> terms;
    const std::size_t q = quantifiers.size();
    for (std::size_t mask = (std::size_t{1} << q); mask-- > 0;) {
        Expr version = clone(condition);
        walk(
            *version, [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
            [&](Node& n) {
                if (!is_quantifier(n)) return;
                const auto i = static_cast<std::size_t>(
                    std::find(quantifiers.begin(), quantifiers.end(), n.kids[0]->text) -
                    quantifiers.begin());
                Expr known = constant((mask >> i) & 1);
                Node kept = std::move(*known);
                n = std::move(kept);
            });
        drop_constants(*version);
        if (cannot_hold(outcomes(*version, {}))) continue;
        std::string term;
        for (std::size_t i = 0; i < q; ++i) {
            if (!term.empty()) term += " AND ";
            term += ((mask >> i) & 1) ? "NOT " + quantifiers[i] : quantifiers[i];
        }
        if (!constant_of(*version)) {
            bool inner_disjunction = false;
            auto rest = print_condition(branches, group, *version, dialect, inner_disjunction);
            if (!rest) return rest;
            term += " AND " + (inner_disjunction ? "(" + *rest + ")" : *rest);
        }
        terms.push_back(std::move(term));
    }
    if (terms.empty()) return std::string(kFalseWord);
    disjunction = terms.size() > 1;
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += " OR ";
        out += disjunction ? "(" + terms[i] + ")" : terms[i];
    }
    return out;
}

}  // namespace

std::expected<std::vector<FilterTerm>, QueryError> print_filters(
    const std::vector<PlannedFilter>& filters, Dialect dialect) {
    std::vector<Branch> branches;
    std::vector<Conjunct> across;
    // Terms in the order of the filters; a group's at the place of its first conjunct. A plain
    // condition has no group; `slot` indexes `across` otherwise.
    struct Slot {
        const Node* plain = nullptr;
        std::size_t conjunct = 0;
    };
    std::vector<Slot> slots;
    for (const PlannedFilter& filter : filters) {
        auto branch_of =
            [&](std::string_view name) -> std::expected<std::optional<std::size_t>, QueryError> {
            for (const PlannedFilter::FanOut& f : filter.fan_outs) {
                if (f.name != name) continue;
                const JoinStep& first = f.steps.front();
                auto same = std::find_if(branches.begin(), branches.end(), [&](const Branch& b) {
                    return b.first.name() == first.name() && same_edge(b.first, first);
                });
                if (same == branches.end()) {
                    branches.push_back({first, {}, {}, {}});
                    same = branches.end() - 1;
                }
                if (auto clash = merge_steps(same->steps, f.steps)) {
                    return Fail(two_roads(print(*filter.condition, dialect), *clash));
                }
                if (std::find(same->targets.begin(), same->targets.end(), f.name) ==
                    same->targets.end()) {
                    same->targets.push_back(f.name);
                    std::vector<std::string_view> path;
                    for (const JoinStep& step : f.steps) path.push_back(step.name());
                    same->paths.push_back(std::move(path));
                }
                return std::optional<std::size_t>(same - branches.begin());
            }
            return std::optional<std::size_t>();
        };
        std::vector<Conjunct> mine;
        for (const Node* c : conjuncts(*filter.condition)) {
            Conjunct conjunct{c, {}, 0};
            std::optional<QueryError> failure;
            visit_references(const_cast<Node&>(*c), [&](Node& r) {
                if (failure) return;
                auto b = branch_of(r.idents[0].value);
                if (!b) {
                    failure = std::move(b.error());
                } else if (*b && std::find(conjunct.branches.begin(), conjunct.branches.end(),
                                           **b) == conjunct.branches.end()) {
                    conjunct.branches.push_back(**b);
                }
            });
            if (failure) return Fail(std::move(*failure));
            mine.push_back(std::move(conjunct));
        }
        const bool reads_across = std::any_of(
            mine.begin(), mine.end(), [](const Conjunct& c) { return !c.branches.empty(); });
        if (!reads_across) {
            slots.push_back({filter.condition.get(), 0});
            continue;
        }
        for (Conjunct& c : mine) {
            if (c.branches.empty()) {
                slots.push_back({c.condition, 0});
            } else {
                slots.push_back({nullptr, across.size()});
                across.push_back(std::move(c));
            }
        }
    }
    // Conjuncts reading a common branch are one group.
    std::vector<std::size_t> parent(branches.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    for (const Conjunct& c : across) {
        for (std::size_t b : c.branches)
            parent[find_root(parent, b)] = find_root(parent, c.branches[0]);
    }
    for (Conjunct& c : across) c.group = find_root(parent, c.branches[0]);

    std::vector<FilterTerm> terms;
    std::vector<bool> printed(branches.size(), false);
    for (const Slot& slot : slots) {
        if (slot.plain != nullptr) {
            const bool disjunction = slot.plain->kind == Kind::Binary && slot.plain->text == "OR";
            terms.push_back({print(*slot.plain, dialect), disjunction});
            continue;
        }
        const std::size_t group = across[slot.conjunct].group;
        if (printed[group]) continue;
        printed[group] = true;
        std::vector<Expr> parts;
        std::vector<std::size_t> members;  // the group's branches, in order of first reading
        for (const Conjunct& c : across) {
            if (c.group != group) continue;
            parts.push_back(clone(*c.condition));
            for (std::size_t b : c.branches) {
                if (std::find(members.begin(), members.end(), b) == members.end()) {
                    members.push_back(b);
                }
            }
        }
        if (members.size() > kMostBranches) {
            return Fail(QueryError::bad_expression(
                print(*across[slot.conjunct].condition, dialect),
                "a condition may read at most " + std::to_string(kMostBranches) +
                    " one-to-many roads at once; split it into filters that each read fewer"));
        }
        Expr condition = combine_filters(std::move(parts));
        FilterTerm term;
        auto text = print_condition(branches, members, *condition, dialect, term.disjunction);
        if (!text) return Fail(std::move(text.error()));
        term.text = std::move(*text);
        terms.push_back(std::move(term));
    }
    return terms;
}

}  // namespace tarvix::sql
