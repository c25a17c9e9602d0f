#include "sql/src/render/statement.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/model/project_index.hpp"
#include "sql/src/expr/printer.hpp"
#include "sql/src/plan/project_definitions.hpp"
#include "sql/src/plan/resolve.hpp"
#include "sql/src/render/filters.hpp"
#include "sql/src/render/periods.hpp"
#include "sql/src/render/qualify.hpp"
#include "sql/src/render/semi_joins.hpp"

namespace tarvix::sql {
namespace {

using Fail = std::unexpected<QueryError>;

// Table functions that read a file source, by format; empty for database formats.
std::string_view table_function(SourceFormat format) {
    switch (format) {
        case SourceFormat::Delta: return "delta_scan";
        case SourceFormat::Iceberg: return "iceberg_scan";
        case SourceFormat::Parquet: return "read_parquet";
        case SourceFormat::Csv:
        case SourceFormat::Txt: return "read_csv_auto";
        case SourceFormat::Json: return "read_json_auto";
        default: return {};
    }
}

std::string column_ref(Dialect dialect, std::string_view table, std::string_view column) {
    return quote(dialect, table) + "." + quote(dialect, column);
}

std::string positions(std::size_t count) {
    std::string out;
    for (std::size_t i = 1; i <= count; ++i) {
        if (i > 1) out += ", ";
        out += std::to_string(i);
    }
    return out;
}

template <class Items>
std::string joined(const Items& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string conjunction(const std::vector<FilterTerm>& terms) {
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += " AND ";
        const bool wrap = terms.size() > 1 && terms[i].disjunction;
        if (wrap) out += '(';
        out += terms[i].text;
        if (wrap) out += ')';
    }
    return out;
}

// A time-range bound as a typed literal, or a cast where the dialect has no typed literals.
std::string bound_literal(std::string_view bound, Dialect dialect) {
    const bool time = has_time_of_day(bound);
    std::string text(bound);
    if (time) text[10] = ' ';
    std::string literal;
    append_quoted(literal, text, '\'');
    if (has(dialect, kTypedLiterals)) return (time ? "TIMESTAMP " : "DATE ") + literal;
    return "CAST(" + literal + (time ? " AS DATETIME2)" : " AS DATE)");
}

std::string_view declared_type(const Model* model, std::string_view column) {
    if (model == nullptr) return {};
    for (const Column& c : model->columns) {
        if (c.name == column) return c.type;
    }
    return {};
}

void add_table(std::vector<const Model*>& tables, const Model* model) {
    if (model != nullptr && std::find(tables.begin(), tables.end(), model) == tables.end()) {
        tables.push_back(model);
    }
}

struct Context {
    const Project& project;
    const ProjectIndex& index;
    const Query& query;
    Dialect dialect;
    const PlanOptions& options;
};

// The aliases one part's SELECT list gives its grouped columns.
struct GroupNames {
    std::string bucket;  // empty without a grain
    // The parts' time columns have different types: each bucket is cast to a timestamp, so
    // that the joins compare one type (PostgreSQL truncates a date to a timestamp with time zone).
    bool cast_bucket = false;
    std::vector<std::string> dimensions;  // one per dimension
    // The output names of the metrics, one per requested metric, where the SELECT that gives
    // them is the whole statement; empty inside a part, whose columns are named by the metrics.
    std::vector<std::string> metrics;
};

// Where a part's rows are gathered for a period definition rather than for the query's own
// buckets: the rows of every time, the query's time_range aside (rows without a time are left
// out).
struct PartFrame {
    // Joined (INNER JOIN `anchors` AS `anchor`) to the output buckets whose range holds their
    // time, and grouped by those buckets' columns, named as the part's; empty: grouped by
    // their own bucket.
    std::string anchors;
    std::string anchor;   // quoted alias
    PeriodBounds bounds;  // over the anchor's bucket
};

std::string null_safe_equal(Dialect dialect, const std::string& a, const std::string& b) {
    const NullSafeEquality& equal = dialect_info(dialect).statement.null_safe_equals;
    return std::string(equal.open) + a + std::string(equal.middle) + b + std::string(equal.close);
}

// A metric's expression qualified for its part, its filters applied; with metric joins, the
// tables it reads (along a written road or by `table.column`) joined to the part.
std::expected<Expr, QueryError> metric_expression(const Context& ctx, QueryPlan& part,
                                                  const Metric& metric) {
    const Dialect dialect = ctx.dialect;
    const bool roads = ctx.options.metric_joins && ctx.options.metric_roads;
    RoadAliases aliases;
    std::string text = metric.expr;
    std::vector<std::string> filters = metric.filters;
    std::optional<QueryError> failure;
    const auto join_roads = [&](std::string& read) {
        if (!roads || failure) return;
        auto rewritten = join_metric_roads(ctx.index, part, read, dialect, aliases);
        if (!rewritten) failure = std::move(rewritten.error());
        if (rewritten) read = std::move(*rewritten);
    };
    join_roads(text);
    for (std::string& filter : filters) join_roads(filter);
    if (failure) return Fail(std::move(*failure));
    auto expr = qualify_expr(text, *part.base, dialect);
    if (!expr) return Fail(std::move(expr.error()));
    if (auto filtered = apply_metric_filters(**expr, filters, *part.base, dialect); !filtered) {
        return Fail(std::move(filtered.error()));
    }
    if (ctx.options.metric_joins) {
        auto joined = join_metric_references(ctx.project, ctx.index, part, **expr, dialect, aliases,
                                             ctx.options.metric_roads);
        if (!joined) return Fail(std::move(joined.error()));
    }
    return expr;
}

// One base table's aggregate: SELECT (with TOP when given) ... FROM ... [WHERE] [GROUP BY],
// without ORDER BY and LIMIT. Adds every table it reads to `tables`.
std::expected<std::string, QueryError> render_part(const Context& ctx, QueryPlan& part,
                                                   const GroupNames& names, std::string_view top,
                                                   std::vector<const Model*>& tables,
                                                   std::vector<FilterRoad>* filter_roads,
                                                   const PartFrame* frame = nullptr) {
    const Dialect dialect = ctx.dialect;
    const Model& base = *part.base;
    const StatementShape& shape = dialect_info(dialect).statement;
    std::vector<std::string> items;
    std::vector<std::string> group_keys;  // grouped expressions, for dialects without positions
    const bool anchored = frame != nullptr && !frame->anchors.empty();
    std::vector<std::string> anchor_terms;  // the conditions matching a row to its buckets
    const std::string time_column = part.time_dimension
                                        ? column_ref(dialect, base.table.name, *part.time_dimension)
                                        : std::string();
    if (anchored) {
        std::vector<std::string> own;
        if (!names.bucket.empty()) own.push_back(names.bucket);
        own.insert(own.end(), names.dimensions.begin(), names.dimensions.end());
        for (const std::string& name : own) {
            const std::string column = frame->anchor + "." + quote(dialect, name);
            items.push_back(column + " AS " + quote(dialect, name));
            group_keys.push_back(column);
        }
        for (std::size_t i = 0; i < part.dimensions.size(); ++i) {
            const ResolvedDimension& dimension = part.dimensions[i];
            std::string column =
                column_ref(dialect, dimension.alias.empty() ? dimension.table : dimension.alias,
                           dimension.column);
            if (dimension.grain) column = time_bucket(*dimension.grain, column, dialect);
            anchor_terms.push_back(null_safe_equal(
                dialect, column, frame->anchor + "." + quote(dialect, names.dimensions[i])));
        }
        if (frame->bounds.lo) anchor_terms.push_back(time_column + " >= " + *frame->bounds.lo);
        anchor_terms.push_back(time_column + " < " + frame->bounds.hi);
    } else if (!names.bucket.empty()) {
        std::string bucket = time_bucket(
            *ctx.query.grain, column_ref(dialect, base.table.name, *part.time_dimension), dialect);
        if (names.cast_bucket) {
            bucket = "CAST(" + bucket +
                     (has(dialect, kTypedLiterals) ? " AS TIMESTAMP)" : " AS DATETIME2)");
        }
        items.push_back(bucket + " AS " + quote(dialect, names.bucket));
        group_keys.push_back(bucket);
    }
    for (std::size_t i = 0; i < part.dimensions.size() && !anchored; ++i) {
        const ResolvedDimension& dimension = part.dimensions[i];
        std::string column = column_ref(
            dialect, dimension.alias.empty() ? dimension.table : dimension.alias, dimension.column);
        if (dimension.grain) column = time_bucket(*dimension.grain, column, dialect);
        items.push_back(column + " AS " + quote(dialect, names.dimensions[i]));
        group_keys.push_back(column);
    }
    const std::size_t group_count = items.size();

    for (std::size_t m = 0; m < part.metrics.size(); ++m) {
        const Metric* metric = part.metrics[m];
        auto expr = metric_expression(ctx, part, *metric);
        if (!expr) return Fail(std::move(expr.error()));
        const std::string_view alias = names.metrics.empty() ? metric->name : names.metrics[m];
        items.push_back(print(**expr, dialect) + " AS " + quote(dialect, alias));
    }

    std::vector<PlannedFilter> filters;
    std::vector<const Model*> reached;  // tables read only inside a semi-join
    for (const std::string& text : ctx.query.filters) {
        const FilterOptions checks{ctx.options.checked_filters, ctx.options.synonyms,
                                   ctx.options.named_roads, ctx.options.ambiguous_roads};
        auto filter = plan_filter(ctx.project, ctx.index, part, text, dialect, checks);
        if (!filter) return Fail(std::move(filter.error()));
        if (filter_roads != nullptr) {
            for (PlannedFilter::Road& road : filter->roads) {
                filter_roads->push_back({text, std::move(road.table), std::move(road.road),
                                         std::move(road.alias), road.exists});
            }
        }
        reached.insert(reached.end(), filter->read_inside.begin(), filter->read_inside.end());
        filters.push_back(std::move(*filter));
    }
    auto terms = print_filters(filters, dialect);
    if (!terms) return Fail(std::move(terms.error()));
    if (frame != nullptr && !anchored) {
        terms->push_back({time_column + " IS NOT NULL"});
    }
    if (ctx.options.time_range && ctx.query.time_range && frame == nullptr) {
        const std::string column = column_ref(dialect, base.table.name, *part.time_dimension);
        if (const auto& start = ctx.query.time_range->start) {
            terms->push_back({column + " >= " + bound_literal(*start, dialect)});
        }
        if (const auto& end = ctx.query.time_range->end) {
            terms->push_back({column + " < " + bound_literal(*end, dialect)});
        }
    }

    std::string sql = "SELECT";
    sql += top;
    sql += "\n  ";
    sql += joined(items, ",\n  ");
    sql += "\nFROM ";
    sql += render_relation(base, dialect);
    add_table(tables, &base);
    for (const JoinStep& step : part.joins) {
        sql += "\nLEFT JOIN ";
        sql += render_relation(*step.target, dialect, step.alias);
        sql += " ON " + column_ref(dialect, step.from_name(), step.from_column) + " = " +
               column_ref(dialect, step.name(), step.to_column);
        add_table(tables, step.target);
    }
    if (anchored) {
        sql += "\nINNER JOIN " + frame->anchors + " AS " + frame->anchor + " ON " +
               joined(anchor_terms, " AND ");
    }
    for (const Model* model : reached) add_table(tables, model);
    if (!terms->empty()) sql += "\nWHERE " + conjunction(*terms);
    if (group_count > 0) {
        sql += "\nGROUP BY ";
        sql += shape.group_by_expressions ? joined(group_keys, ", ") : positions(group_count);
    }
    return sql;
}

// The values of the query's period definition `k` for each bucket of the combined rows
// (`_rows`, whose grouped columns are `group_inner`): a SELECT of those columns and the value,
// named as its metric.
// `combined_column`, where given, is the column of the combined rows holding the metric per
// bucket over every time (no time_range asked): those rows are then the metric per bucket too.
std::expected<std::string, QueryError> render_period(
    const Context& ctx, const Plan& plan, std::size_t k, const GroupNames& inner,
    const std::vector<std::string>& group_inner, std::vector<const Model*>& tables,
    const std::optional<std::string>& combined_column) {
    const Dialect dialect = ctx.dialect;
    const Plan::PeriodUse& use = plan.periods[k];
    const Period& period = *use.definition->period;
    const TimeGrain grain = *ctx.query.grain;
    QueryPlan part = plan.parts[use.part];
    part.metrics = {use.metric};
    const PeriodShape shape =
        period_shape(period, grain, is_additive(use.metric->expr, dialect), plan.parts.size() == 1);
    const std::string anchor = quote(dialect, "_a");
    const std::string series = quote(dialect, "_s");
    const std::string metric = quote(dialect, use.metric->name);
    const PeriodBounds bounds =
        period_bounds(period, grain, anchor + "." + quote(dialect, inner.bucket), dialect);
    if (shape == PeriodShape::RowRange) {
        const PartFrame frame{quote(dialect, "_rows"), anchor, bounds};
        return render_part(ctx, part, inner, "", tables, nullptr, &frame);
    }
    // The metric per bucket over rows of every time.
    std::string source = quote(dialect, "_rows");
    std::string value = metric;
    if (combined_column) {
        value = quote(dialect, *combined_column);
    } else {
        const PartFrame every{};
        auto select = render_part(ctx, part, inner, "", tables, nullptr, &every);
        if (!select) return select;
        source = "(\n" + *select + "\n)";
    }
    const std::string series_bucket = series + "." + quote(dialect, inner.bucket);
    std::vector<std::string> items;
    if (shape == PeriodShape::Running) {
        std::vector<std::string> partition;
        for (const std::string& name : group_inner) {
            items.push_back(series + "." + quote(dialect, name) + " AS " + quote(dialect, name));
        }
        for (const std::string& name : inner.dimensions) {
            partition.push_back(series + "." + quote(dialect, name));
        }
        if (period.kind == PeriodKind::ToGrain) {
            partition.push_back(time_bucket(period.to_grain, series_bucket, dialect));
        }
        std::string window = "SUM(" + series + "." + value + ") OVER (";
        if (!partition.empty()) window += "PARTITION BY " + joined(partition, ", ") + " ";
        window += "ORDER BY " + series_bucket +
                  " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS " + metric;
        items.push_back(window);
        std::string sql =
            "SELECT\n  " + joined(items, ",\n  ") + "\nFROM " + source + " AS " + series;
        // Rows without a time are in no running total (the series above leaves them out).
        if (combined_column) sql += "\nWHERE " + series_bucket + " IS NOT NULL";
        return sql;
    }
    std::vector<std::string> keys;
    for (const std::string& name : group_inner) {
        keys.push_back(anchor + "." + quote(dialect, name));
        items.push_back(keys.back() + " AS " + quote(dialect, name));
    }
    std::vector<std::string> conditions;
    for (const std::string& name : inner.dimensions) {
        conditions.push_back(null_safe_equal(dialect, anchor + "." + quote(dialect, name),
                                             series + "." + quote(dialect, name)));
    }
    const bool equals = shape == PeriodShape::BucketEquals;
    if (equals) {
        conditions.push_back(series_bucket + " = " + *bounds.lo);
        items.push_back(series + "." + value + " AS " + metric);
    } else {
        if (bounds.lo) conditions.push_back(series_bucket + " >= " + *bounds.lo);
        conditions.push_back(series_bucket + " < " + bounds.hi);
        items.push_back("SUM(" + series + "." + value + ") AS " + metric);
    }
    std::string sql = "SELECT\n  " + joined(items, ",\n  ") + "\nFROM " + quote(dialect, "_rows") +
                      " AS " + anchor + "\nINNER JOIN " + source + " AS " + series + " ON " +
                      joined(conditions, " AND ");
    if (!equals) {
        sql += "\nGROUP BY ";
        sql += dialect_info(dialect).statement.group_by_expressions ? joined(keys, ", ")
                                                                    : positions(keys.size());
    }
    return sql;
}

// The output column a sort field names: an output name; with unique names also a dimension as
// `table.column` or a metric as `table.metric`, or the column or metric name of exactly one.
std::expected<std::string_view, QueryError> sort_column(const Context& ctx,
                                                        const std::vector<OutputColumn>& columns,
                                                        const std::vector<std::string>& names,
                                                        const std::string& field) {
    for (const std::string& name : names) {
        if (name == field) return std::string_view(name);
    }
    if (ctx.options.unique_names) {
        std::vector<std::string> candidates;
        std::string_view found;
        std::size_t dimension = 0;
        for (const OutputColumn& column : columns) {
            // A dimension by its column or as the query writes it (its road, its grain), a
            // metric by its own name; either with its table.
            std::string_view own;
            std::string_view written;
            if (column.kind == ColumnKind::Dimension) {
                own = column.column;
                if (dimension < ctx.query.dimensions.size()) {
                    written = ctx.query.dimensions[dimension++];
                }
            }
            if (column.kind == ColumnKind::Metric) own = column.metric;
            if (own.empty()) continue;
            const bool qualified = !column.table.empty() &&
                                   field.size() == column.table.size() + 1 + own.size() &&
                                   field.starts_with(column.table) &&
                                   field[column.table.size()] == '.' && field.ends_with(own);
            if (qualified || field == own || (!written.empty() && field == written)) {
                candidates.push_back(column.name);
                found = column.name;
            }
        }
        if (candidates.size() == 1) return found;
        if (candidates.size() > 1) {
            return Fail(QueryError{query_errors::AmbiguousSortField{field, std::move(candidates)}});
        }
    }
    return Fail(QueryError{query_errors::UnknownSortField{field, names}});
}

// ORDER BY (named fields, or the grouped columns by position) and LIMIT of the statement.
std::expected<std::string, QueryError> order_and_limit(const Context& ctx,
                                                       const std::vector<OutputColumn>& columns,
                                                       const std::vector<std::string>& names,
                                                       std::size_t group_count) {
    const Dialect dialect = ctx.dialect;
    const Query& query = ctx.query;
    std::string sql;
    if (!query.order_by.empty()) {
        std::vector<std::string> terms;
        terms.reserve(query.order_by.size());
        for (const OrderBy& item : query.order_by) {
            auto column = sort_column(ctx, columns, names, item.field);
            if (!column) return Fail(std::move(column.error()));
            terms.push_back(quote(dialect, *column) + (item.desc ? " DESC" : ""));
        }
        sql += "\nORDER BY " + joined(terms, ", ");
    } else if (group_count > 0) {
        sql += "\nORDER BY " + positions(group_count);
    }
    if (query.limit && !dialect_info(dialect).statement.top_limit) {
        sql += "\nLIMIT " + std::to_string(*query.limit);
    }
    return sql;
}

// The output name of a requested metric or definition.
std::string_view output_name(const Plan& plan, const MetricSlot& slot) {
    if (slot.derived) return plan.derived[*slot.derived].definition->name;
    return plan.parts[slot.part].metrics[slot.index]->name;
}

// A dimension's output name: its column, with `_grain` where it is bucketed.
std::string dimension_name(const ResolvedDimension& dimension) {
    std::string name(dimension.column);
    if (dimension.grain) name += "_" + std::string(spelling(*dimension.grain));
    return name;
}

// The output columns: the bucket, the dimensions, then the metrics in query order. Where some
// table's metrics are bucketed by different axes the bucket names no column, and each metric
// says which column it was bucketed (or ranged) by.
std::vector<OutputColumn> output_columns(const Context& ctx, const Plan& plan,
                                         const GroupNames& names) {
    std::vector<OutputColumn> columns;
    const QueryPlan& first = plan.parts.front();
    if (!names.bucket.empty()) {
        OutputColumn column{names.bucket,
                            ColumnKind::TimeBucket,
                            first.base->table.name,
                            *first.time_dimension,
                            {},
                            ctx.query.grain,
                            declared_type(first.base, *first.time_dimension),
                            "",
                            first.base->table.name};
        if (plan.split_axes) {
            column.table = {};
            column.column = {};
            column.path = std::nullopt;
            column.role = std::nullopt;
            for (const QueryPlan& part : plan.parts) {
                if (declared_type(part.base, *part.time_dimension) != column.type) column.type = {};
            }
        }
        columns.push_back(std::move(column));
    }
    for (std::size_t i = 0; i < first.dimensions.size(); ++i) {
        const ResolvedDimension& dimension = first.dimensions[i];
        columns.push_back(
            {names.dimensions[i],
             ColumnKind::Dimension,
             dimension.table,
             dimension.column,
             {},
             dimension.grain,
             declared_type(ctx.index.find_model(dimension.table), dimension.column),
             dimension.road,
             dimension.alias.empty() ? std::string(dimension.table) : dimension.alias});
    }
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        const MetricSlot& slot = plan.outputs[k];
        if (slot.derived) {
            const std::string_view name = plan.derived[*slot.derived].definition->name;
            columns.push_back({names.metrics[k],
                               ColumnKind::Metric,
                               {},
                               {},
                               std::string(name),
                               std::nullopt,
                               {}});
            continue;
        }
        const QueryPlan& part = plan.parts[slot.part];
        const Metric* metric = part.metrics[slot.index];
        columns.push_back({names.metrics[k],
                           ColumnKind::Metric,
                           part.base->table.name,
                           ctx.options.metric_axes && part.time_dimension ? *part.time_dimension
                                                                          : std::string_view{},
                           metric->name,
                           std::nullopt,
                           {},
                           "",
                           part.base->table.name});
    }
    return columns;
}

// The output names of the requested metrics: their own, except that where two different
// metrics (of two tables) share a name each is named `table_metric`, and a metric asked for again
// is numbered (`_2`, ...), so that a reader taking the columns by name loses none.
std::vector<std::string> metric_names(const Plan& plan, bool unique) {
    std::vector<std::string> names;
    for (const MetricSlot& slot : plan.outputs) names.emplace_back(output_name(plan, slot));
    if (!unique) return names;
    auto metric_of = [&](std::size_t k) -> const void* {
        const MetricSlot& slot = plan.outputs[k];
        if (slot.derived) return plan.derived[*slot.derived].definition;
        return plan.parts[slot.part].metrics[slot.index];
    };
    std::vector<std::string> renamed = names;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const MetricSlot& slot = plan.outputs[k];
        if (slot.derived) continue;
        for (std::size_t o = 0; o < names.size(); ++o) {
            if (names[o] == names[k] && metric_of(o) != metric_of(k)) {
                renamed[k] = std::string(plan.parts[slot.part].base->table.name) + "_" + names[k];
                break;
            }
        }
    }
    std::unordered_set<std::string> taken;
    for (std::string& name : renamed) {
        std::string unique_name = name;
        for (std::size_t n = 2; taken.contains(unique_name); ++n) {
            unique_name = name + "_" + std::to_string(n);
        }
        taken.insert(unique_name);
        name = std::move(unique_name);
    }
    return renamed;
}

// Renames each dimension whose name another output column has to `table_column`, then numbers
// what still repeats (`_2`, `_3`, ...), so that every grouped column has a name of its own.
void make_dimension_names_unique(GroupNames& names, const std::vector<ResolvedDimension>& dims) {
    std::unordered_map<std::string_view, std::size_t> uses;
    if (!names.bucket.empty()) ++uses[names.bucket];
    for (const std::string& name : names.dimensions) ++uses[name];
    for (const std::string& name : names.metrics) ++uses[name];
    std::vector<std::string> renamed = names.dimensions;
    for (std::size_t i = 0; i < renamed.size(); ++i) {
        if (uses[names.dimensions[i]] > 1) {
            const std::string_view role = dims[i].role.empty() ? dims[i].table : dims[i].role;
            renamed[i] = std::string(role) + "_" + dimension_name(dims[i]);
        }
    }
    std::unordered_set<std::string> taken;
    if (!names.bucket.empty()) taken.insert(names.bucket);
    taken.insert(names.metrics.begin(), names.metrics.end());
    for (std::size_t i = 0; i < renamed.size(); ++i) {
        std::string name = renamed[i];
        for (std::size_t n = 2; taken.contains(name); ++n) {
            name = renamed[i] + "_" + std::to_string(n);
        }
        taken.insert(name);
        renamed[i] = std::move(name);
    }
    names.dimensions = std::move(renamed);
}

}  // namespace

std::string render_relation(const Model& model, Dialect dialect, std::string_view alias) {
    const Source& source = model.source;
    const std::string_view function = table_function(source.format);
    if (dialect_info(dialect).statement.file_table_functions && !function.empty() &&
        source.location) {
        std::string out(function);
        out += '(';
        append_quoted(out, *source.location, '\'');
        out += ") AS ";
        out += quote(dialect, alias.empty() ? std::string_view(model.table.name) : alias);
        return out;
    }
    const std::string& relation = source.relation ? *source.relation : model.table.name;
    std::string out;
    if (source.schema) out += quote(dialect, *source.schema) + ".";
    out += quote(dialect, relation);
    if (!alias.empty()) {
        out += " AS " + quote(dialect, alias);
    } else if (relation != model.table.name) {
        out += " AS " + quote(dialect, model.table.name);
    }
    return out;
}

namespace {

std::expected<Compiled, QueryError> compile_once(const Project& project, const ProjectIndex& index,
                                                 const Query& query, Dialect dialect,
                                                 const PlanOptions& options);

// Whether generate_sql answers `query`: it holds only generate_sql's members and plans with
// every extension off.
bool generate_sql_answers(const Project& project, const ProjectIndex& index, const Query& query,
                          Dialect dialect) {
    if (query.time_range || !query.having.empty() || !query.define.empty()) return false;
    return compile_once(project, index, query, dialect, PlanOptions{}).has_value();
}

}  // namespace

std::expected<Compiled, QueryError> compile(const Project& project, const ProjectIndex& index,
                                            const Query& query, Dialect dialect,
                                            const PlanOptions& options) {
    auto compiled = compile_once(project, index, query, dialect, options);
    // Where generate_sql answers by taking the first road found, so does this door, and says in
    // `columns` which road that is.
    if (!compiled && options.ambiguous_roads &&
        compiled.error().get_if<query_errors::AmbiguousRoad>() != nullptr &&
        generate_sql_answers(project, index, query, dialect)) {
        PlanOptions first_found = options;
        first_found.ambiguous_roads = false;
        return compile_once(project, index, query, dialect, first_found);
    }
    return compiled;
}

namespace {

std::expected<Compiled, QueryError> compile_once(const Project& project, const ProjectIndex& index,
                                                 const Query& query, Dialect dialect,
                                                 const PlanOptions& options) {
    auto planned = plan_query(project, index, query, options, dialect);
    if (!planned) return Fail(std::move(planned.error()));
    Plan& plan = *planned;
    const Context ctx{project, index, query, dialect, options};
    const StatementShape& shape = dialect_info(dialect).statement;
    const std::string top =
        shape.top_limit && query.limit ? " TOP (" + std::to_string(*query.limit) + ")" : "";

    GroupNames names;
    const QueryPlan& first = plan.parts.front();
    if (first.time_dimension && query.grain) {
        // One table bucketed by several of its columns: the bucket is named after none of them.
        names.bucket =
            (plan.split_axes ? std::string("period") : std::string(*first.time_dimension)) + "_" +
            std::string(spelling(*query.grain));
    }
    for (const ResolvedDimension& dimension : first.dimensions) {
        names.dimensions.push_back(dimension_name(dimension));
    }
    names.metrics = metric_names(plan, options.unique_names);
    if (options.unique_names) make_dimension_names_unique(names, first.dimensions);
    const std::size_t group_count = (names.bucket.empty() ? 0 : 1) + names.dimensions.size();

    Compiled compiled;
    compiled.columns = output_columns(ctx, plan, names);
    std::vector<std::string> output_names;
    output_names.reserve(compiled.columns.size());
    for (const OutputColumn& column : compiled.columns) output_names.push_back(column.name);

    if (plan.parts.size() == 1 && plan.having.empty() && plan.derived.empty()) {
        auto select = render_part(ctx, plan.parts.front(), names, top, compiled.tables,
                                  &compiled.filter_roads);
        if (!select) return Fail(std::move(select.error()));
        auto tail = order_and_limit(ctx, compiled.columns, output_names, group_count);
        if (!tail) return Fail(std::move(tail.error()));
        compiled.sql = std::move(*select) + *tail;
        return compiled;
    }

    // Period definitions read the combined rows as the buckets they are computed for: the
    // parts are combined in a common table expression, and each period joins it.
    const bool framed = !plan.periods.empty();
    // Inside the parts the grouped columns keep their output names unless two of them, or one
    // and a metric, share a name; then they are numbered (always beside periods, whose
    // statement names its own columns).
    GroupNames inner = names;
    inner.metrics.clear();
    std::unordered_set<std::string_view> seen;
    bool clash = framed;
    for (const std::string& name : output_names) clash = !seen.insert(name).second || clash;
    if (clash) {
        std::size_t number = 0;
        if (!inner.bucket.empty()) inner.bucket = "_g" + std::to_string(++number);
        for (std::string& name : inner.dimensions) name = "_g" + std::to_string(++number);
    }
    if (!inner.bucket.empty()) {
        const std::string_view type = declared_type(first.base, *first.time_dimension);
        for (const QueryPlan& part : plan.parts) {
            const std::string_view other = declared_type(part.base, *part.time_dimension);
            if (other != type || other.empty()) inner.cast_bucket = true;
        }
        if (inner.cast_bucket) compiled.columns.front().type = "timestamp";
    }
    std::vector<std::string> group_inner;
    if (!inner.bucket.empty()) group_inner.push_back(inner.bucket);
    group_inner.insert(group_inner.end(), inner.dimensions.begin(), inner.dimensions.end());

    // Each part is named after its table, or numbered where a table has several parts.
    std::vector<std::string> names_of_parts;
    std::vector<std::string> aliases;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        names_of_parts.push_back(plan.split_axes ? "_p" + std::to_string(i + 1)
                                                 : std::string(plan.parts[i].base->table.name));
        aliases.push_back(quote(dialect, names_of_parts.back()));
    }
    auto member = [&](std::size_t part, const std::string& name) {
        return aliases[part] + "." + quote(dialect, name);
    };
    // A grouped column as far as the first `count` parts have it.
    auto merged = [&](std::size_t count, const std::string& name) {
        if (count == 1) return member(0, name);
        std::string out = "COALESCE(";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ", ";
            out += member(i, name);
        }
        return out + ")";
    };
    const std::string rows = quote(dialect, "_rows");
    // Beside periods each part's metric is the combined rows' column `_m<n>`.
    std::vector<std::vector<std::string>> metric_columns(plan.parts.size());
    std::vector<std::string> row_items;
    for (std::size_t i = 0; i < plan.parts.size() && framed; ++i) {
        for (const Metric* metric : plan.parts[i].metrics) {
            const std::string column = "_m" + std::to_string(row_items.size() + 1);
            metric_columns[i].push_back(column);
            row_items.push_back(member(i, metric->name) + " AS " + quote(dialect, column));
        }
    }
    // A metric of a part as the outer SELECT reads it.
    auto metric_value = [&](std::size_t part, const Metric* metric) {
        if (!framed) return member(part, metric->name);
        const auto& own = plan.parts[part].metrics;
        const auto at = std::find(own.begin(), own.end(), metric) - own.begin();
        return rows + "." + quote(dialect, metric_columns[part][static_cast<std::size_t>(at)]);
    };

    std::vector<std::string> group_items;
    for (std::size_t i = 0; i < group_count; ++i) {
        group_items.push_back(merged(plan.parts.size(), group_inner[i]) + " AS " +
                              quote(dialect, framed ? group_inner[i] : output_names[i]));
    }
    std::vector<std::string> items;
    if (framed) {
        for (std::size_t i = 0; i < group_count; ++i) {
            items.push_back(rows + "." + quote(dialect, group_inner[i]) + " AS " +
                            quote(dialect, output_names[i]));
        }
    } else {
        items = group_items;
    }
    const char q = quote_char(dialect);
    std::vector<std::string> period_aliases;
    for (std::size_t k = 0; k < plan.periods.size(); ++k) {
        period_aliases.push_back("_d" + std::to_string(k + 1));
    }
    // Each metric name of an expression over metrics becomes its part's column.
    const auto print_over_metrics = [&](Plan::Having& value) {
        for (const Plan::MetricRef& ref : value.refs) {
            ref.node->kind = Kind::CompoundIdentifier;
            if (ref.period) {
                ref.node->idents = {Ident{period_aliases[*ref.period], q},
                                    Ident{plan.periods[*ref.period].metric->name, q}};
            } else if (framed) {
                const auto& own = plan.parts[ref.part].metrics;
                const auto at = std::find(own.begin(), own.end(), ref.metric) - own.begin();
                ref.node->idents = {
                    Ident{"_rows", q},
                    Ident{metric_columns[ref.part][static_cast<std::size_t>(at)], q}};
            } else {
                ref.node->idents = {Ident{names_of_parts[ref.part], q}, Ident{ref.metric->name, q}};
            }
        }
        return print(*value.condition, dialect);
    };
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        const MetricSlot& slot = plan.outputs[k];
        const std::string& output = names.metrics[k];
        if (slot.derived) {
            Plan::Derived& derived = plan.derived[*slot.derived];
            items.push_back(print_over_metrics(derived.value) + " AS " + quote(dialect, output));
            continue;
        }
        items.push_back(metric_value(slot.part, plan.parts[slot.part].metrics[slot.index]) +
                        " AS " + quote(dialect, output));
    }
    std::string from;
    for (std::size_t i = 0; i < plan.parts.size(); ++i) {
        auto select = render_part(ctx, plan.parts[i], inner, "", compiled.tables,
                                  i == 0 ? &compiled.filter_roads : nullptr);
        if (!select) return Fail(std::move(select.error()));
        if (i > 0) from += group_count > 0 ? "\nFULL OUTER JOIN " : "\nCROSS JOIN ";
        from += "(\n" + *select + "\n) AS " + aliases[i];
        if (i == 0 || group_count == 0) continue;
        std::vector<std::string> conditions;
        for (const std::string& name : group_inner) {
            conditions.push_back(null_safe_equal(dialect, merged(i, name), member(i, name)));
        }
        from += " ON " + joined(conditions, " AND ");
    }
    std::string sql;
    if (framed) {
        std::vector<std::string> all = group_items;
        all.insert(all.end(), row_items.begin(), row_items.end());
        // DuckDB would otherwise compute the combined rows once for each reference to them
        // (PostgreSQL keeps a table expression named twice on its own).
        sql = "WITH " + rows + (dialect == Dialect::DuckDb ? " AS MATERIALIZED" : " AS") +
              " (\nSELECT\n  " + joined(all, ",\n  ") + "\nFROM " + from + "\n)\nSELECT" + top +
              "\n  " + joined(items, ",\n  ") + "\nFROM " + rows;
        for (std::size_t k = 0; k < plan.periods.size(); ++k) {
            // Without a time range the combined rows hold the metric per bucket of every time.
            std::optional<std::string> combined_column;
            if (!(options.time_range && query.time_range)) {
                const Plan::PeriodUse& use = plan.periods[k];
                const auto& own = plan.parts[use.part].metrics;
                const auto at = std::find(own.begin(), own.end(), use.metric) - own.begin();
                combined_column = metric_columns[use.part][static_cast<std::size_t>(at)];
            }
            auto period =
                render_period(ctx, plan, k, inner, group_inner, compiled.tables, combined_column);
            if (!period) return Fail(std::move(period.error()));
            const std::string alias = quote(dialect, period_aliases[k]);
            std::vector<std::string> conditions;
            for (const std::string& name : group_inner) {
                conditions.push_back(null_safe_equal(dialect, rows + "." + quote(dialect, name),
                                                     alias + "." + quote(dialect, name)));
            }
            sql += "\nLEFT JOIN (\n" + *period + "\n) AS " + alias + " ON " +
                   joined(conditions, " AND ");
        }
    } else {
        sql = "SELECT" + top + "\n  " + joined(items, ",\n  ") + "\nFROM " + from;
    }
    // `having`: each metric name becomes its part's column.
    std::vector<FilterTerm> kept;
    for (Plan::Having& having : plan.having) {
        kept.push_back({print_over_metrics(having),
                        having.condition->kind == Kind::Binary && having.condition->text == "OR"});
    }
    if (!kept.empty()) sql += "\nWHERE " + conjunction(kept);
    auto tail = order_and_limit(ctx, compiled.columns, output_names, group_count);
    if (!tail) return Fail(std::move(tail.error()));
    compiled.sql = std::move(sql) + *tail;
    return compiled;
}

}  // namespace

std::expected<Compiled, GenerateFailure> compile_from_json(const Project& project,
                                                           std::string_view query_json,
                                                           Dialect dialect,
                                                           const PlanOptions& options) {
    const ProjectIndex index(project);
    return compile_from_json(project, index, query_json, dialect, options);
}

std::expected<Compiled, GenerateFailure> compile_from_json(
    const Project& project, const ProjectIndex& index, std::string_view query_json, Dialect dialect,
    const PlanOptions& options, std::span<const Definition> definitions) {
    auto value = parse_json_text(query_json);
    if (!value) return std::unexpected(GenerateFailure(std::move(value.error())));
    return compile_from_value(project, index, *value, dialect, options, definitions);
}

std::expected<Compiled, GenerateFailure> compile_from_value(
    const Project& project, const ProjectIndex& index, const nlohmann::json& value, Dialect dialect,
    const PlanOptions& options, std::span<const Definition> definitions) {
    auto query =
        read_query(value, options.time_range ? QueryMembers::Extended : QueryMembers::Basic);
    if (!query) return std::unexpected(GenerateFailure(std::move(query.error())));
    if (options.definitions) add_project_definitions(*query, definitions, index);
    auto compiled = compile(project, index, *query, dialect, options);
    if (!compiled) return std::unexpected(GenerateFailure(std::move(compiled.error())));
    return std::move(*compiled);
}

std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   std::string_view query_json,
                                                                   Dialect dialect) {
    const ProjectIndex index(project);
    return generate_sql_from_json(project, index, query_json, dialect);
}

std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   const ProjectIndex& index,
                                                                   std::string_view query_json,
                                                                   Dialect dialect) {
    auto compiled = compile_from_json(project, index, query_json, dialect, PlanOptions{});
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return std::move(compiled->sql);
}

}  // namespace tarvix::sql
