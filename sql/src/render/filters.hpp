// Query filters planned and written for each metric's rows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/expr/tree.hpp"
#include "sql/src/plan/resolve.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// A query filter ready to print: a condition on the rows of the aggregate, or, for a table
// reached only across a fan-out, a condition that at least one row along `exists` meets.
struct PlannedFilter {
    // A table the filter reads other than the base table: the road it took (written form) and
    // the name it is read under; `exists` where it is read only inside EXISTS.
    struct Road {
        std::string table;
        std::string road;
        std::string alias;
        bool exists = false;
    };
    Expr condition;
    std::vector<JoinStep> exists;  // the path from the base table; empty: a plain condition
    std::vector<Road> roads;       // checked filters only, in order of first mention
};

// What a query filter is checked for.
struct FilterOptions {
    bool checked = false;           // resolve every column, join or reach other tables
    bool synonyms = false;          // a name may be a column's synonym
    bool roads = false;             // references may name their road
    bool refuse_ambiguous = false;  // a table several shortest roads reach is ambiguous_road
};

// Qualifies the filter `text` for `part`'s base table. When checked, every column it names is
// resolved (a bare name on the base table, `table.column` on that table, by synonym where
// allowed, a written road's column on its road's table), a name that is no column is
// unknown_column, and each other table it names is joined to `part` when reachable without
// fan-out (added to part.joins) or reached through EXISTS otherwise.
std::expected<PlannedFilter, QueryError> plan_filter(const Project& project,
                                                     const ProjectIndex& index, QueryPlan& part,
                                                     std::string_view text, Dialect dialect,
                                                     const FilterOptions& options);

// The tables written roads are read under in one expression, by alias.
using RoadAliases = std::vector<std::pair<std::string, const Model*>>;

// A metric's expression or one of its filters with each written road replaced by the quoted
// alias its table is read under and the column; each road's tables are joined to `part`
// (refused across a fan-out unless the part's metrics ignore duplicated rows) and its alias
// added to `aliases`.
std::expected<std::string, QueryError> join_metric_roads(const ProjectIndex& index, QueryPlan& part,
                                                         std::string_view text, Dialect dialect,
                                                         RoadAliases& aliases);

// Checks every `table.column` reference of a metric's qualified expression (its filters applied)
// and joins each table named to `part` when reachable without fan-out (across it where the
// part's metrics ignore duplicated rows); a table across a fan-out is fan_out_join, one with no
// road no_join_path, an unknown column unknown_column, and with `refuse_ambiguous` one that
// several shortest roads reach ambiguous_road. A qualifier in `aliases` names a road's table.
std::expected<void, QueryError> join_metric_references(const Project& project,
                                                       const ProjectIndex& index, QueryPlan& part,
                                                       Node& expr, Dialect dialect,
                                                       const RoadAliases& aliases = {},
                                                       bool refuse_ambiguous = false);

// The filter as SQL text; `render_relation` names each table of an EXISTS path.
std::string print_filter(const PlannedFilter& filter, Dialect dialect);

// True when the printed filter is an OR at its top, which needs parentheses beside others.
bool is_disjunction(const PlannedFilter& filter);

}  // namespace tarvix::sql
