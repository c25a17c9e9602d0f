#include "render/statement.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/project_index.hpp"
#include "expr/printer.hpp"
#include "plan/resolve.hpp"
#include "render/qualify.hpp"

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

void append_string_literal_doubled(std::string& out, std::string_view text) {
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
}

std::string column_ref(Dialect dialect, std::string_view table, std::string_view column) {
    return quote(dialect, table) + "." + quote(dialect, column);
}

// The grain as the bucket function names it. SQL Server's `week` starts on the session's
// DATEFIRST day (Sunday by default); `iso_week` starts on Monday like date_trunc('week', ...)
// in the other dialects.
std::string_view bucket_grain(TimeGrain grain, Dialect dialect) {
    if (dialect_info(dialect).statement.bare_grain_datetrunc && grain == TimeGrain::Week) {
        return "iso_week";
    }
    return spelling(grain);
}

std::string time_bucket(TimeGrain grain, std::string_view column, Dialect dialect) {
    const std::string_view name = bucket_grain(grain, dialect);
    if (dialect_info(dialect).statement.bare_grain_datetrunc) {
        return "DATETRUNC(" + std::string(name) + ", " + std::string(column) + ")";
    }
    return "date_trunc('" + std::string(name) + "', " + std::string(column) + ")";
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

}  // namespace

std::string render_relation(const Model& model, Dialect dialect) {
    const Source& source = model.source;
    const std::string_view function = table_function(source.format);
    if (dialect_info(dialect).statement.file_table_functions && !function.empty() &&
        source.location) {
        std::string out(function);
        out += '(';
        append_string_literal_doubled(out, *source.location);
        out += ") AS ";
        out += quote(dialect, model.table.name);
        return out;
    }
    const std::string& relation = source.relation ? *source.relation : model.table.name;
    std::string out;
    if (source.schema) out += quote(dialect, *source.schema) + ".";
    out += quote(dialect, relation);
    if (relation != model.table.name) out += " AS " + quote(dialect, model.table.name);
    return out;
}

std::expected<std::string, QueryError> generate_sql(const Project& project, const Query& query,
                                                    Dialect dialect) {
    const ProjectIndex index(project);
    return generate_sql(project, index, query, dialect);
}

std::expected<std::string, QueryError> generate_sql(const Project& project, const ProjectIndex& index,
                                                    const Query& query, Dialect dialect) {
    auto planned = resolve(project, index, query);
    if (!planned) return Fail(std::move(planned.error()));
    const QueryPlan& plan = *planned;
    const Model& base = *plan.base;
    const StatementShape& shape = dialect_info(dialect).statement;

    std::vector<std::string> items;
    std::vector<std::string_view> names;
    std::vector<std::string> group_keys;  // grouped expressions, for dialects without positions
    std::string bucket_alias;
    if (plan.time_dimension && query.grain) {
        bucket_alias = std::string(*plan.time_dimension) + "_" + std::string(spelling(*query.grain));
        const std::string bucket = time_bucket(
            *query.grain, column_ref(dialect, base.table.name, *plan.time_dimension), dialect);
        items.push_back(bucket + " AS " + quote(dialect, bucket_alias));
        names.push_back(bucket_alias);
        group_keys.push_back(bucket);
    }
    for (const ResolvedDimension& dimension : plan.dimensions) {
        const std::string column = column_ref(dialect, dimension.table, dimension.column);
        items.push_back(column + " AS " + quote(dialect, dimension.column));
        names.push_back(dimension.column);
        group_keys.push_back(column);
    }
    const std::size_t group_count = items.size();

    for (const Metric* metric : plan.metrics) {
        auto expr = qualify_expr(metric->expr, base, dialect);
        if (!expr) return Fail(std::move(expr.error()));
        if (auto filtered = apply_metric_filters(**expr, metric->filters, base, dialect); !filtered) {
            return Fail(std::move(filtered.error()));
        }
        items.push_back(print(**expr, dialect) + " AS " + quote(dialect, metric->name));
        names.push_back(metric->name);
    }

    std::string sql = "SELECT";
    if (shape.top_limit && query.limit) sql += " TOP (" + std::to_string(*query.limit) + ")";
    sql += "\n  ";
    sql += joined(items, ",\n  ");
    sql += "\nFROM ";
    sql += render_relation(base, dialect);
    for (const JoinStep& step : plan.joins) {
        sql += "\nLEFT JOIN ";
        sql += render_relation(*step.target, dialect);
        sql += " ON " + column_ref(dialect, step.from, step.from_column) + " = " +
               column_ref(dialect, step.to, step.to_column);
    }

    if (!query.filters.empty()) {
        std::vector<Expr> filters;
        filters.reserve(query.filters.size());
        for (const std::string& text : query.filters) {
            auto filter = qualify_expr(text, base, dialect);
            if (!filter) return Fail(std::move(filter.error()));
            filters.push_back(std::move(*filter));
        }
        sql += "\nWHERE " + print_conjunction(filters, dialect);
    }

    if (group_count > 0) {
        sql += "\nGROUP BY ";
        sql += shape.group_by_expressions ? joined(group_keys, ", ") : positions(group_count);
    }

    if (!query.order_by.empty()) {
        const std::unordered_set<std::string_view> sortable(names.begin(), names.end());
        std::vector<std::string> terms;
        terms.reserve(query.order_by.size());
        for (const OrderBy& item : query.order_by) {
            if (!sortable.contains(item.field)) {
                return Fail(QueryError{query_errors::UnknownSortField{
                    item.field, std::vector<std::string>(names.begin(), names.end())}});
            }
            terms.push_back(quote(dialect, item.field) + (item.desc ? " DESC" : ""));
        }
        sql += "\nORDER BY " + joined(terms, ", ");
    } else if (group_count > 0) {
        sql += "\nORDER BY " + positions(group_count);
    }

    if (query.limit && !shape.top_limit) sql += "\nLIMIT " + std::to_string(*query.limit);
    return sql;
}

namespace {

// Strict reading, then the Query, then the SQL that `generate(query)` gives.
template <class Generate>
std::expected<std::string, GenerateFailure> generate_from_json(std::string_view query_json,
                                                               Generate&& generate) {
    auto value = parse_json_text(query_json);
    if (!value) return std::unexpected(GenerateFailure(std::move(value.error())));
    auto query = read_query(*value);
    if (!query) return std::unexpected(GenerateFailure(std::move(query.error())));
    auto sql = generate(*query);
    if (!sql) return std::unexpected(GenerateFailure(std::move(sql.error())));
    return std::move(*sql);
}

}  // namespace

std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   std::string_view query_json,
                                                                   Dialect dialect) {
    return generate_from_json(query_json,
                              [&](const Query& query) { return generate_sql(project, query, dialect); });
}

std::expected<std::string, GenerateFailure> generate_sql_from_json(const Project& project,
                                                                   const ProjectIndex& index,
                                                                   std::string_view query_json,
                                                                   Dialect dialect) {
    return generate_from_json(
        query_json, [&](const Query& query) { return generate_sql(project, index, query, dialect); });
}

}  // namespace tarvix::sql
