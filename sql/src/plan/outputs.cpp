#include "sql/src/plan/outputs.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvix::sql {
namespace {

using Fail = std::unexpected<QueryError>;

// The type of a date part's values: every dialect's form gives an integer.
constexpr std::string_view kDatePartType = "int32";

std::string_view declared_type(const Model* model, std::string_view column) {
    if (model == nullptr) return {};
    for (const Column& c : model->columns) {
        if (c.name == column) return c.type;
    }
    return {};
}

// The output column a sort field names: an output name; with unique names also a dimension as
// `table.column` or a metric as `table.metric`, or the column or metric name of exactly one.
std::expected<std::string_view, QueryError> sort_column(const Query& query, bool unique,
                                                        const std::vector<OutputColumn>& columns,
                                                        const std::vector<std::string>& names,
                                                        const std::string& field) {
    for (const std::string& name : names) {
        if (name == field) return std::string_view(name);
    }
    if (unique) {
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
                if (dimension < query.dimensions.size()) {
                    written = query.dimensions[dimension++];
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

// The output name of a requested metric or definition.
std::string_view output_name(const Plan& plan, const MetricSlot& slot) {
    if (slot.derived) return plan.derived[*slot.derived].definition->name;
    return plan.parts[slot.part].metrics[slot.index]->name;
}

// A dimension's output name: its column, with `_grain` where it is bucketed and `_part` where
// it is read as a date part.
std::string dimension_name(const ResolvedDimension& dimension) {
    std::string name(dimension.column);
    if (dimension.grain) name += "_" + std::string(spelling(*dimension.grain));
    if (dimension.part) name += "_" + std::string(spelling(*dimension.part));
    return name;
}

// The output columns: the bucket, the dimensions, then the metrics in query order. Where some
// table's metrics are bucketed by different axes the bucket names no column, and each metric
// says which column it was bucketed (or ranged) by.
std::vector<OutputColumn> output_columns(const ProjectIndex& index, const Query& query,
                                         bool extended, const Plan& plan,
                                         const OutputNames& names) {
    std::vector<OutputColumn> columns;
    const QueryPlan& first = plan.parts.front();
    if (!names.bucket.empty()) {
        OutputColumn column{names.bucket,
                            ColumnKind::TimeBucket,
                            first.base->table.name,
                            *first.time_dimension,
                            {},
                            query.grain,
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
        columns.push_back({names.dimensions[i],
                           ColumnKind::Dimension,
                           dimension.table,
                           dimension.column,
                           {},
                           dimension.grain,
                           dimension.part
                               ? kDatePartType
                               : declared_type(index.find_model(dimension.table), dimension.column),
                           dimension.road,
                           dimension.alias.empty() ? std::string(dimension.table) : dimension.alias,
                           dimension.part});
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
        columns.push_back(
            {names.metrics[k],
             ColumnKind::Metric,
             part.base->table.name,
             extended && part.time_dimension ? *part.time_dimension : std::string_view{},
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
void make_dimension_names_unique(OutputNames& names, const std::vector<ResolvedDimension>& dims) {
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

// Where the parts' time columns differ in type (or one has none), the combined statement
// casts each bucket to a timestamp, which its column then is.
void cast_buckets(Plan& plan) {
    if (plan.names.bucket.empty() || !plan.combined()) return;
    const QueryPlan& first = plan.parts.front();
    const std::string_view type = declared_type(first.base, *first.time_dimension);
    for (const QueryPlan& part : plan.parts) {
        const std::string_view other = declared_type(part.base, *part.time_dimension);
        if (other != type || other.empty()) plan.names.cast_bucket = true;
    }
    if (plan.names.cast_bucket) plan.columns.front().type = "timestamp";
}

}  // namespace

std::expected<void, QueryError> name_outputs(const ProjectIndex& index, const Query& query,
                                             const PlanOptions& options, Plan& plan) {
    const bool unique = options.is_extended();
    OutputNames& names = plan.names;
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
    names.metrics = metric_names(plan, unique);
    if (unique) make_dimension_names_unique(names, first.dimensions);
    plan.columns = output_columns(index, query, unique, plan, names);

    std::vector<std::string> output_names;
    output_names.reserve(plan.columns.size());
    for (const OutputColumn& column : plan.columns) output_names.push_back(column.name);
    for (const OrderBy& item : query.order_by) {
        auto column = sort_column(query, unique, plan.columns, output_names, item.field);
        if (!column) return Fail(std::move(column.error()));
        plan.order.push_back({std::string(*column), item.desc, item.nulls});
    }
    cast_buckets(plan);
    return {};
}

}  // namespace tarvix::sql
