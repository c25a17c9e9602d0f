// Query filters planned for one part: every column resolved, other tables joined or reached across
// a fan-out, NONE(...) and EVERY(...) written; semi_joins.hpp writes them as WHERE conditions.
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
#include "sql/src/plan/part_joins.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// A query filter planned for one part: a condition on the rows of the aggregate (and the tables
// joined to them without fan-out), whose references to tables reached only across a fan-out are
// tested against the related rows when the part's filters are printed together.
struct PlannedFilter {
    // A table the filter reads other than the base table: the road it took (written form) and
    // the name it is read under; `exists` where it is read only inside a semi-join.
    struct Road {
        std::string table;
        std::string road;
        std::string alias;
        bool exists = false;
    };
    // A table read across a fan-out: the name the condition reads it under and the steps from
    // the base table to it, each table under the name joining would give it.
    struct FanOut {
        std::string name;
        std::vector<JoinStep> steps;
    };
    Expr condition;  // NONE(...) and EVERY(...) already written as NOT EXISTS
    std::vector<FanOut> fan_outs;
    std::vector<const Model*> read_inside;  // tables read only inside a semi-join
    std::vector<Road> roads;                // checked filters only, in order of first mention
};

// What a query filter is checked for.
struct FilterOptions {
    bool checked = false;               // resolve every column, join or reach other tables
    bool synonyms = false;              // a name may be a column's synonym
    bool roads = false;                 // references may name their road
    RoadChoice ambiguous;               // what a table several shortest roads reach becomes
    std::string_view files_under = {};  // where relative file locations are read (render_relation)
};

// Qualifies the filter `text` for `part`'s base table. When checked, every column it names is
// resolved (a bare name on the base table, `table.column` on that table, by synonym where
// allowed, a written road's column on its road's table), a name that is no column is
// unknown_column, and each other table it names is joined to `part` when reachable without
// fan-out (added to part.joins) or read across the fan-out otherwise. `NONE(c)` holds where no
// related row along the roads `c` reads meets `c` (`NONE(table)`: there is no related row),
// `EVERY(c)` where every one does; a condition reading no table across a fan-out is
// quantifier_without_fan_out there.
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

}  // namespace tarvix::sql
