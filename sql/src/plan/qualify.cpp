/*
 * Rewrites parsed metric expressions against a model. qualify_expr parses text and turns each bare
 * name of one of the model's columns into a quoted table.column, except where a lambda binds the
 * name or inside a subquery with its own FROM. apply_metric_filters qualifies a metric's filter
 * strings, joins them with AND, and pushes the resulting condition into every aggregate call of
 * the metric expression. The dialect decides how the condition enters an aggregate: a FILTER
 * clause, a CASE WHEN around the value argument, around the WITHIN GROUP ordering, or around each
 * argument. combine_filters and print_conjunction parenthesize OR terms so that AND keeps them as
 * single conditions.
 */
#include "sql/src/plan/qualify.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/src/base/text.hpp"
#include "sql/src/expr/lambda_scope.hpp"
#include "sql/src/expr/parser.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/plan/engine_aggregates.hpp"

namespace tarvix::sql {
namespace {

// A Select with its own FROM reads other tables, so qualify_expr does not descend into it.
bool has_from_clause(const Node& select) {
    return std::any_of(select.kids.begin(), select.kids.end(),
                       [](const Expr& k) { return k->kind == Kind::From; });
}

bool is_or(const Node& filter) {
    return filter.kind == Kind::Binary && filter.text == "OR";
}

void attach_filter_clause(Node& call, const Node& condition) {
    // A call that already has a filter clause is left as it is; the new clause goes before the
    // OVER kid, or at the end when there is none (find_if then returns end).
    for (const Expr& k : call.kids) {
        if (k->kind == Kind::FilterClause) return;
    }
    Expr filter = make_node(Kind::FilterClause);
    filter->kids.push_back(clone(condition));
    auto over = std::find_if(call.kids.begin(), call.kids.end(),
                             [](const Expr& k) { return k->kind == Kind::Over; });
    call.kids.insert(over, std::move(filter));
}

// PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY x): the fraction must stay a constant, so the
// condition goes into the ordering expression.
bool wrap_within_group(Node& call, const Node& condition) {
    for (Expr& k : call.kids) {
        // Only the first WithinGroup kid is rewritten; false means there is none, and the caller
        // wraps the arguments instead.
        if (k->kind != Kind::WithinGroup) continue;
        for (Expr& item : k->kids) {
            item->operand() = case_when(clone(condition), std::move(item->operand()));
        }
        return true;
    }
    return false;
}

}  // namespace

std::expected<Expr, QueryError> qualify_expr(std::string_view text, const tarvix::Model& model,
                                             Dialect dialect) {
    auto parsed = parse_expression(text, dialect);
    if (!parsed)
        return std::unexpected(
            QueryError::bad_expression(std::string(text), parsed.error().message));
    Expr root = std::move(*parsed);

    // The set views the model's column names, which outlive the walk.
    std::unordered_set<std::string_view> columns;
    for (const tarvix::Column& c : model.columns) columns.insert(c.name);
    const char q = quote_char(dialect);
    walk_in_scope(
        *root, [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n, const LambdaScope& scope) {
            // Where double quotes make a string ("text" in Spark), one that names a column
            // exactly is that column, as every other dialect reads it.
            const bool quoted_name = n.kind == Kind::String && n.has(flag::DoubleQuoted);
            if (n.kind != Kind::Identifier && !quoted_name) return;
            const std::string& name = quoted_name ? n.text : n.idents[0].value;
            // A name bound by an enclosing lambda parameter keeps its meaning even when a column
            // shares it.
            if (!columns.contains(name) || scope.binds(name)) return;
            // The name is copied before the idents it may live in are replaced. A column amount on
            // table orders becomes orders.amount, each part quoted with the dialect's quote
            // character.
            std::string value = name;
            n.kind = Kind::CompoundIdentifier;
            n.flags = 0;
            n.text.clear();
            n.idents = {Ident{model.table.name, q}, Ident{std::move(value), q}};
        });
    return root;
}

bool is_window_over_aggregates(Node& call) {
    // True only for a function call with an OVER kid whose arguments hold an aggregate call, as in
    // SUM(SUM(x)) OVER (); arguments are searched without entering subqueries.
    if (call.kind != Kind::Function ||
        std::none_of(call.kids.begin(), call.kids.end(),
                     [](const Expr& kid) { return kid->kind == Kind::Over; })) {
        return false;
    }
    bool found = false;
    for (std::size_t i = 0; i < argument_count(call); ++i) {
        walk(
            *call.kids[i], [](Node& n) { return n.kind != Kind::Select; },
            [&](Node& n) { found = found || is_aggregate_call(n); });
    }
    return found;
}

Expr case_when(Expr condition, Expr result) {
    Expr node = make_node(Kind::Case);
    node->kids.push_back(std::move(condition));
    node->kids.push_back(std::move(result));
    return node;
}

void case_wrap_arguments(Node& call, const Node& condition) {
    const std::size_t args = argument_count(call);
    for (std::size_t i = 0; i < args; ++i) {
        Expr& arg = call.kids[i];
        switch (arg->kind) {
            // Lambdas, named arguments and qualified wildcards are kept; a bare wildcard, as in
            // COUNT(*), becomes CASE WHEN condition THEN 1, so a count takes only rows meeting the
            // condition.
            case Kind::QualifiedWildcard:
            case Kind::NamedArgument:
            case Kind::Lambda: break;
            case Kind::Wildcard:
                arg = case_when(clone(condition), make_node(Kind::Number, "1"));
                break;
            default: arg = case_when(clone(condition), std::move(arg));
        }
    }
}

Expr combine_filters(std::vector<Expr> filters) {
    // One filter is returned as it is; several are folded left with AND, each OR wrapped in
    // Nested: [a, b OR c] gives a AND (b OR c).
    if (filters.empty()) return nullptr;
    if (filters.size() == 1) return std::move(filters[0]);
    Expr combined;
    for (Expr& f : filters) {
        if (is_or(*f)) {
            Expr nested = make_node(Kind::Nested);
            nested->kids.push_back(std::move(f));
            f = std::move(nested);
        }
        combined = combined ? make_binary(std::move(combined), "AND", std::move(f)) : std::move(f);
    }
    return combined;
}

void apply_filter_condition(Node& metric_expr, const Node& condition, Dialect dialect,
                            AggregateNames names) {
    const bool filter_clause = has(dialect, kFilterClause);
    walk(
        metric_expr, [](Node& n) { return n.kind != Kind::Select; },
        [&](Node& n) {
            // A window over aggregates (SUM(SUM(x)) OVER ()) runs over the grouped rows, whose
            // inner aggregates already count only the filtered rows; the row condition means
            // nothing there (its columns are not grouped) and engines reject it.
            if (!is_aggregate_call(n, names) || is_window_over_aggregates(n)) return;
            // Dialects with kFilterClause take the FILTER clause; otherwise engine aggregates for
            // which takes_value_first holds get only their first argument wrapped, leaving later
            // arguments untouched.
            if (filter_clause) {
                attach_filter_clause(n, condition);
            } else if (names == AggregateNames::Engine && takes_value_first(n)) {
                n.kids[0] = case_when(clone(condition), std::move(n.kids[0]));
            } else if (!wrap_within_group(n, condition)) {
                case_wrap_arguments(n, condition);
            }
        });
}

std::expected<void, QueryError> apply_metric_filters(Node& metric_expr,
                                                     const std::vector<std::string>& filters,
                                                     const tarvix::Model& model, Dialect dialect,
                                                     AggregateNames names) {
    // Returning here keeps combine_filters from yielding the nullptr that the dereference of the
    // condition below would meet.
    if (filters.empty()) return {};
    std::vector<Expr> qualified;
    qualified.reserve(filters.size());
    for (const std::string& f : filters) {
        // Each filter is qualified against the metric's model; the first one that fails to parse
        // refuses the whole metric, and nothing is applied.
        auto q = qualify_expr(f, model, dialect);
        if (!q) return std::unexpected(std::move(q.error()));
        qualified.push_back(std::move(*q));
    }
    Expr condition = combine_filters(std::move(qualified));
    apply_filter_condition(metric_expr, *condition, dialect, names);
    return {};
}

std::string print_conjunction(const std::vector<Expr>& filters, Dialect dialect) {
    std::string out;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) out += " AND ";
        // The same AND chain as combine_filters builds, printed directly: a lone OR filter stays
        // unwrapped, since nothing else is joined to it.
        const bool wrap = filters.size() > 1 && is_or(*filters[i]);
        if (wrap) out += '(';
        out += print(*filters[i], dialect);
        if (wrap) out += ')';
    }
    return out;
}

}  // namespace tarvix::sql
