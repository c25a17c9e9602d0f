// What planning gives the renderer: every name resolved, every join and road chosen, every
// metric's value and every filter condition fixed, the output names and the sort decided.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/model.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/query_error.hpp"
#include "sql/src/read/query.hpp"

namespace tarvix::sql {

// Which rules a query is planned by: generate_sql's, or those extended by compile_query (metrics
// across tables, roads, definitions, `having`, time ranges, checked filters and metrics, ...).
enum class Rules : std::uint8_t { Basic, Extended };

struct PlanOptions {
    Rules rules = Rules::Basic;
    // Under the extended rules a table several shortest roads reach is ambiguous_road. With
    // this set it is read along the first road found instead, as generate_sql reads it, and
    // the first such refusal is kept in `first_ambiguity` where that is given: compile_query
    // answers so where generate_sql answers the same query.
    bool first_road_found = false;
    std::optional<QueryError>* first_ambiguity = nullptr;
    // The directory relative file locations are read under (render_relation); empty: as declared.
    std::string_view files_under = {};

    static constexpr PlanOptions extended() { return {Rules::Extended}; }
    constexpr bool is_extended() const { return rules == Rules::Extended; }
    constexpr bool refuses_ambiguous_roads() const { return is_extended() && !first_road_found; }
    friend bool operator==(const PlanOptions&, const PlanOptions&) = default;
};

struct ResolvedDimension {
    std::string_view table;
    std::string_view column;                          // as declared
    std::optional<TimeGrain> grain = std::nullopt;    // `column:grain`: bucketed by the grain
    std::optional<DatePart> part = std::nullopt;      // `column:part`: that integer of it
    std::optional<NamedRoad> written = std::nullopt;  // the road the query names, if any
    // Set by planning, for the part: the road taken in the written form (empty for the base
    // table's own columns) and the name the table is read under (empty: its own name).
    std::string road = {};
    std::string alias = {};
    // What output names say where two collide: the table's name, or a named road's flattened.
    std::string role = {};
    friend bool operator==(const ResolvedDimension&, const ResolvedDimension&) = default;
};

// One LEFT JOIN of `to` on from.from_column = to.to_column. `target` is the model that the
// relationship graph resolved `to` to (the first model with that table name). A table joined
// along a road other than the one the join search finds is read under an alias of its own.
struct JoinStep {
    std::string_view from;
    std::string_view from_column;
    std::string_view to;
    std::string_view to_column;
    const Model* target = nullptr;
    std::string from_alias = {};         // empty: `from` under its own name
    std::string alias = {};              // empty: `to` under its own name
    std::vector<std::size_t> road = {};  // the edges from the base table up to this step's

    std::string_view from_name() const { return from_alias.empty() ? from : from_alias; }
    std::string_view name() const { return alias.empty() ? to : alias; }
};

// One condition of a part's WHERE clause; a disjunction is parenthesised beside others.
struct FilterTerm {
    std::string text;
    bool disjunction = false;
};

// One base table's aggregate; every view points into the Project, which outlives the plan.
struct QueryPlan {
    std::vector<const Metric*> metrics;         // query order, duplicates kept
    std::vector<ResolvedDimension> dimensions;  // query order, duplicates kept
    std::vector<JoinStep> joins;                // in emission order, one per new table
    const Model* base = nullptr;                // the model declaring the metrics
    // Present exactly when a grain (or, with the extensions, a time range) was asked.
    std::optional<std::string_view> time_dimension;
    bool fan_out_allowed = false;  // every aggregate of the metrics ignores duplicated rows
    // Set when the part is finished. Each metric's value: its expression qualified for the
    // part, its filters applied, every table it reads joined.
    std::vector<Expr> values;
    // The query's filters as this part's WHERE conditions (a semi-join for each road across a
    // fan-out), and the tables they read only inside a semi-join.
    std::vector<FilterTerm> where;
    std::vector<const Model*> read_inside;
};

// Where one requested metric lands: its base table's part and its position in that part.
struct MetricSlot {
    std::size_t part = 0;
    std::size_t index = 0;
    std::optional<std::size_t> derived;  // a query definition: its index in Plan::derived
};

// What an output column is.
enum class ColumnKind : std::uint8_t { TimeBucket, Dimension, Metric, Count };

// One output column of a compiled statement, in output order. Views point into the project.
struct OutputColumn {
    std::string name;
    ColumnKind kind = ColumnKind::Metric;
    std::string_view table;   // the base table of a bucket or metric, the dimension's table
    std::string_view column;  // bucket, dimension, and a metric's time axis where it has one
    // The metric (or the query's definition, which the query owns: so held here); empty otherwise.
    std::string metric;
    std::optional<TimeGrain> grain;  // a bucket, or a dimension bucketed by a grain
    // The declared column type (an integer type for a date part); empty where there is none.
    std::string_view type;
    // The road from the base table to `table` in the written form (empty for the base table's
    // own columns) and the name the table is read under; none where no one table is read.
    std::optional<std::string> path = std::nullopt;
    std::optional<std::string> role = std::nullopt;
    std::optional<DatePart> part = std::nullopt;  // a dimension read as a date part
};

// A table a query filter reads other than the base table, and how it is reached.
struct FilterRoad {
    std::string filter;  // as the query writes it
    std::string table;
    std::string path;  // the road in the written form
    std::string role;  // the name the table is read under
    bool exists = false;
};

// The names a statement gives its grouped columns and metrics.
struct OutputNames {
    std::string bucket;  // empty without a grain
    // The parts' time columns have different types: each bucket is cast to a timestamp, so
    // that the joins compare one type (PostgreSQL truncates a date to a timestamp with time zone).
    bool cast_bucket = false;
    std::vector<std::string> dimensions;  // one per dimension
    std::vector<std::string> metrics;     // one per requested metric or definition
};

// One key of ORDER BY: an output column's name.
struct SortKey {
    std::string column;
    bool desc = false;
    std::optional<NullsOrder> nulls;  // none: the engine's own placement
};

// The whole query: one part per base table in the order of their first metric (exactly one
// under the basic rules; under the extended rules, one per base table and time axis), and every
// requested metric in query order.
struct Plan {
    std::vector<QueryPlan> parts;
    std::vector<MetricSlot> outputs;
    // Some base table's metrics are bucketed by more than one of its time columns.
    bool split_axes = false;
    // The `having` conditions, parsed; each metric name in them is to be printed as the column
    // of that metric in its part's derived table. Metrics they name that were not requested are
    // in their parts' metrics too, without an output.
    struct MetricRef {
        const Node* node = nullptr;
        std::size_t part = 0;
        const Metric* metric = nullptr;
        std::optional<std::size_t> period;  // the value of Plan::periods[*period] instead
    };
    struct Having {
        Expr condition;
        std::vector<MetricRef> refs;
    };
    std::vector<Having> having;
    // The query definitions requested, each with its expression read as `having`'s are.
    struct Derived {
        const Definition* definition = nullptr;
        Having value;
    };
    std::vector<Derived> derived;
    // The period definitions used (requested, in `having` or in other definitions), each once:
    // its metric, which is also in `part`'s metrics, whose buckets it is computed for.
    struct PeriodUse {
        const Definition* definition = nullptr;
        const Metric* metric = nullptr;
        std::size_t part = 0;
    };
    std::vector<PeriodUse> periods;
    // The metrics of the query's `min` and `max` definitions, which parts point into.
    std::vector<std::shared_ptr<const Metric>> extremes;

    // Set when planning is finished: the output names and columns, the sort, every table read
    // (in order of first mention) and the roads the first part's filters take.
    OutputNames names;
    std::vector<OutputColumn> columns;
    std::vector<SortKey> order;
    std::vector<const Model*> tables;
    std::vector<FilterRoad> filter_roads;

    // The parts are aggregated on their own and combined by a statement around them.
    bool combined() const { return parts.size() > 1 || !having.empty() || !derived.empty(); }
};

}  // namespace tarvix::sql
