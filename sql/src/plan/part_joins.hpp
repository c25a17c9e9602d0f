#pragma once

// Joining what one part's dimensions, filters and metrics read to its base table: along the road
// the join search finds or a road the query names, or else why not.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/src/model/project_index.hpp"
#include "sql/src/plan/join_path.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/plan/road.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// Where a table is read in one part's statement.
struct Reach {
    std::string_view table;
    std::string alias;              // the name the table is read under
    std::vector<std::size_t> road;  // the edges from the base table; empty for the base table
    std::vector<JoinStep> exists;   // reached only across a fan-out: the road to say EXISTS over
};

// What a table that several shortest roads reach becomes: ambiguous_road where `refuse`,
// else read along the first road found, that refusal kept in `noted` (the first one only)
// where it is given.
struct RoadChoice {
    bool refuse = false;
    std::optional<QueryError>* noted = nullptr;
};

// The choice the rules make.
inline RoadChoice road_choice(const PlanOptions& options) {
    return {options.refuses_ambiguous_roads(),
            options.is_extended() ? options.first_ambiguity : nullptr};
}

// What a table across a fan-out (where the part's metrics mind duplicated rows) becomes.
enum class AcrossFanOut { Refuse, Exists };

// Adds to a part's joins the tables its columns read. A table reached along the road the join
// search finds first is joined under its own name, once; a table along another road named by the
// query under an alias made of that road (`orders_customer_nation`), once per road.
class PartJoins {
  public:
    PartJoins(const ProjectIndex& index, QueryPlan& part);

    // The table along the road the search finds. A table that several shortest roads reach is
    // ambiguous_road naming `written` and each road with `column`, refused or noted as `choice`
    // says.
    std::expected<Reach, QueryError> found(std::string_view table, std::string_view written,
                                           std::string_view column, AcrossFanOut across,
                                           const RoadChoice& choice);

    // The table at the end of a road the query names, checked for fan-out as a found one is.
    std::expected<Reach, QueryError> named(const NamedRoad& road, std::string_view written,
                                           AcrossFanOut across);

  private:
    // The join step that reads the end of `road` (its prefix joined first), added if missing.
    std::string join_along(const std::vector<std::size_t>& road);
    // The steps of an EXISTS over `road`, each table under the name joining would give it.
    std::vector<JoinStep> exists_steps(const std::vector<std::size_t>& road);
    // The steps of an EXISTS over the road a bare reference takes across a fan-out: each table
    // under its own name.
    std::vector<JoinStep> bare_steps(const std::vector<std::size_t>& road) const;
    std::string alias_for(const std::vector<std::size_t>& road);
    JoinStep step(std::size_t edge, std::string from_alias, std::string alias,
                  std::vector<std::size_t> road) const;
    // fan_out_join at the first edge of `road` that fans out.
    QueryError fan_out(const std::vector<std::size_t>& road) const;

    const ProjectIndex& index_;
    QueryPlan& part_;
    BfsTree search_;
    std::unordered_set<std::string_view> joined_;  // tables joined under their own names
};

// Joins every dimension's table to the part and says which road each took; with
// a table several shortest roads reach refused or noted as `choice` says.
std::expected<void, QueryError> join_dimensions(const ProjectIndex& index, QueryPlan& part,
                                                const RoadChoice& choice);

}  // namespace tarvix::sql
