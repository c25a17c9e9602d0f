// Planning a query: resolving its names, joins and metrics.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/model.hpp"
#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/plan/query.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

struct ResolvedDimension {
    std::string_view table;
    std::string_view column;                          // as declared
    std::optional<TimeGrain> grain = std::nullopt;    // `column:grain`: bucketed by the grain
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

// The planner's extensions beyond generate_sql's rules; all off is generate_sql.
struct PlanOptions {
    // `table.metric` names a metric of that table; a bare name declared on several tables is
    // ambiguous_metric instead of the first declaration.
    bool qualified_metrics = false;
    // Metrics of several base tables, each table's aggregated on its own and then joined.
    bool across_tables = false;
    // Every column a query filter names is resolved; tables it names are joined, or reached
    // through EXISTS across a fan-out.
    bool checked_filters = false;
    // A name that is no column may match one column's declared synonyms.
    bool synonyms = false;
    // A base table whose every aggregate ignores duplicated rows may be joined across fan-out.
    bool fan_out_insensitive = false;
    // The query member `time_range`.
    bool time_range = false;
    // Output names are unique (a dimension whose column name another output column has is
    // named `table_column`), and a sort field may name a dimension as `table.column`.
    bool unique_names = false;
    // A requested metric whose expression or filters the project's check reports as an error
    // is refused (invalid_metric) instead of reaching the engine.
    bool checked_metrics = false;
    // Each metric is bucketed and ranged on its own time axis (its `time_dimension`, else its
    // table's): metrics of one table on different axes are aggregated in parts of their own.
    bool metric_axes = false;
    // A metric's expression and filters may name columns of tables reached without fan-out,
    // which are then joined.
    bool metric_joins = false;
    // The query member `having`.
    bool having = false;
    // A dimension `column:grain` buckets a date or timestamp column of any reachable table.
    bool grain_dimensions = false;
    // The query member `define`: metrics defined over other metrics.
    bool definitions = false;
    // Dimensions and filter references may name the road to their table
    // (`orders->customer->nation.n_name`); each road's tables are joined under aliases of their
    // own.
    bool named_roads = false;
    // A table of a dimension or filter reached by several shortest roads is ambiguous_road
    // instead of the first found.
    bool ambiguous_roads = false;
    // A metric's expression and filters may name roads too; a table they read by `table.column`
    // that several shortest roads reach is ambiguous_road, whichever door could answer the rest.
    bool metric_roads = false;

    static constexpr PlanOptions all() {
        return {true, true, true, true, true, true, true, true,
                true, true, true, true, true, true, true, true};
    }
    friend bool operator==(const PlanOptions&, const PlanOptions&) = default;
};

// One base table's aggregate: what rendering needs; every view points into the Project, which
// outlives the plan.
struct QueryPlan {
    std::vector<const Metric*> metrics;         // query order, duplicates kept
    std::vector<ResolvedDimension> dimensions;  // query order, duplicates kept
    std::vector<JoinStep> joins;                // in emission order, one per new table
    const Model* base = nullptr;                // the model declaring the metrics
    // Present exactly when a grain (or, with the extensions, a time range) was asked.
    std::optional<std::string_view> time_dimension;
    bool fan_out_allowed = false;  // every aggregate of the metrics ignores duplicated rows
};

// Where one requested metric lands: its base table's part and its position in that part.
struct MetricSlot {
    std::size_t part = 0;
    std::size_t index = 0;
    std::optional<std::size_t> derived;  // a query definition: its index in Plan::derived
};

// The whole query: one part per base table in the order of their first metric (exactly one
// without `across_tables`; with `metric_axes`, one per base table and time axis), and every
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
        Node* node = nullptr;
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
};

// Finds the metrics and their base tables, checks the grain, resolves dimensions and finds join
// paths, returning the first failure in that order. `dialect` reads metric expressions where
// the options need them.
std::expected<Plan, QueryError> plan_query(const Project& project, const ProjectIndex& index,
                                           const Query& query, const PlanOptions& options,
                                           Dialect dialect);

// One dimension named on its own, with no base table: `table.column`, a column name that
// exactly one table declares (with `synonyms`, or one column's declared synonym), or a written
// road (its last table's column; the road must lead on from some table), resolved and refused
// as a query's dimensions are.
std::expected<ResolvedDimension, QueryError> resolve_dimension(const Project& project,
                                                               const ProjectIndex& index,
                                                               const std::string& name,
                                                               bool synonyms);

// One column a query with given metrics can use as a dimension.
struct ReachableColumn {
    const Model* model = nullptr;
    const Column* column = nullptr;
    // The road `table.column` takes from the first base table, in the written form (empty for
    // the base table's own columns); every road listed to the table, that one first (for the
    // base table reached again, as by a parent relationship, the empty road first); whether
    // several shortest roads reach the table, so that a query must name one.
    std::string road = {};
    std::vector<std::string> roads = {};
    bool ambiguous = false;
};

// The columns a compile_query query with these metrics can group by: every column of every
// table the planner's join search reaches from each metric's base table (across fan-out where
// that base table's metrics ignore duplicated rows), kept only when every base table reaches
// it. Ordered by the first base table's discovery order, then declared order. The metrics are
// found and refused as compile_query finds them. The roads are those of up to kListedHops hops
// that enter no table twice, at most kListedRoads of them.
inline constexpr std::size_t kListedHops = 4;
inline constexpr std::size_t kListedRoads = 64;
std::expected<std::vector<ReachableColumn>, QueryError> reachable_dimensions(
    const Project& project, const ProjectIndex& index, const std::vector<std::string>& metrics,
    Dialect dialect);

// The model of the table `name`, or unknown_table with the nearest table names.
std::expected<const Model*, QueryError> find_table(const Project& project,
                                                   const ProjectIndex& index,
                                                   std::string_view name);

// The plan of generate_sql: every extension off.
std::expected<QueryPlan, QueryError> resolve(const Project& project, const ProjectIndex& index,
                                             const Query& query);
std::expected<QueryPlan, QueryError> resolve(const Project& project, const Query& query);

// Whether every aggregate call in `expr` (read in the dialect) is COUNT(DISTINCT ...), MIN or
// MAX, with at least one such call: duplicated input rows cannot change its value.
bool ignores_duplicate_rows(std::string_view expr, Dialect dialect);

// The column of `model` that is named `name`, or else whose synonyms hold `name`: nothing when
// none; every candidate column when several synonyms match.
std::vector<std::string_view> find_column(const Model& model, std::string_view name, bool synonyms);

// The grains a query of `metric` (declared by `model`) may ask for alone: its valid grains (all
// when it declares none) where it has a time dimension, else none.
std::vector<TimeGrain> metric_grains(const Model& model, const Metric& metric);

}  // namespace tarvix::sql
