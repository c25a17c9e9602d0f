/*
 * Warns about relationships that give a query more than one way to reach a table. road_warnings
 * walks each model's relationships in order. A relationship to the model's own table yields a
 * self-relationship issue, and one whose target is shared with another relationship of the same
 * model yields a several-roads issue. join_phrase spells a relationship's join columns for the
 * message, and hop_of finds the hop text a query uses to pick that road, preferring the index's
 * forward edge.
 */
#include "sql/src/check/road_warnings.hpp"

#include <string>
#include <string_view>

#include "core/src/base/text.hpp"
#include "sql/src/plan/road.hpp"

namespace tarvix::sql {
namespace {

// "on `a`", or "on `a` = `b`" where the two sides differ; "without join columns" for neither.
std::string join_phrase(const Relationship& relationship) {
    const auto columns = join_columns(relationship);
    if (!columns) return "without join columns";
    // Equal names collapse to one: local and remote `id` give "on `id`", while local `customer_id`
    // and remote `id` give "on `customer_id` = `id`".
    if (columns->local == columns->remote) return "on " + backticked(columns->local);
    return "on " + backticked(columns->local) + " = " + backticked(columns->remote);
}

// The hop a query names the relationship's road by: that of its forward edge where the graph
// has one, else the table and its local join column.
std::string hop_of(const ProjectIndex& index, std::string_view table,
                   const Relationship& relationship) {
    const auto columns = join_columns(relationship);
    const auto edges = index.edges();
    // Only edges leaving this table are scanned. An edge matches when it is forward, reaches the
    // same target and joins on exactly the same local and remote columns, so a second relationship
    // to that table on other columns finds its own edge.
    for (std::size_t i : index.edges_from(table)) {
        const JoinEdge& edge = edges[i];
        if (edge.forward && columns && edge.to == relationship.to &&
            edge.from_column == columns->local && edge.to_column == columns->remote) {
            return hop_text(index, i);
        }
    }
    // With no matching edge the hop is spelled directly: a target `customers` with local column
    // `customer_id` gives "customers(customer_id)", and without join columns just "customers".
    return relationship.to + (columns ? "(" + std::string(columns->local) + ")" : "");
}

}  // namespace

std::vector<Issue> road_warnings(const Project& project, const ProjectIndex& index) {
    std::vector<Issue> issues;
    for (std::size_t m = 0; m < project.models.size(); ++m) {
        const ModelEntry& entry = project.models[m];
        const Model& model = entry.model;
        const std::string file = entry.file();
        const auto& relationships = model.relationships;
        for (std::size_t r = 0; r < relationships.size(); ++r) {
            const Relationship& relationship = relationships[r];
            // `r` is the relationship's position, so each issue points at relationships[r].to of
            // this model.
            const IssueWhere at{"", "relationships.#.to", static_cast<std::uint32_t>(r)};
            const std::string table = backticked(model.table.name);
            // The self case ends with `continue`, so a relationship to its own table never gets a
            // several-roads issue as well.
            if (relationship.to == model.table.name) {
                // The hop out of the row by its own join column names the related row, whatever
                // else joins the table to itself.
                const auto columns = join_columns(relationship);
                // The hop here is built straight from the local join column, not looked up with
                // hop_of.
                const std::string hop =
                    columns ? relationship.to + "(" + std::string(columns->local) + ")"
                            : relationship.to;
                issues.push_back(
                    {file,
                     "relationship " + join_phrase(relationship) + " joins table " + table +
                         " to itself: a query's " + backticked(model.table.name + ".column") +
                         " is the row's own, and compile_query reads the related "
                         "row's as " +
                         backticked(hop + ".column") + " (generate_sql reads only the row's own)",
                     {"self-relationship", at.at, at.index}});
                continue;
            }
            // `roads` holds every relationship of this model with the same target, `r` included,
            // so a size of two or more means at least one other. For example, with relationships 0
            // and 2 both to `customers`, r = 0 lists relationship 2 under "also", and r = 2 lists
            // relationship 0.
            std::vector<std::size_t> roads;
            for (std::size_t o = 0; o < relationships.size(); ++o) {
                if (relationships[o].to == relationship.to) roads.push_back(o);
            }
            if (roads.size() < 2) continue;
            const std::string hop = hop_of(index, model.table.name, relationship);
            std::string others;
            for (const std::size_t o : roads) {
                if (o == r) continue;
                if (!others.empty()) others += ", ";
                others += join_phrase(relationships[o]);
            }
            // The lowest-positioned relationship to the target is the one the message says
            // generate_sql joins by.
            const Relationship& first = relationships[roads.front()];
            issues.push_back(
                {file,
                 "relationship to " + backticked(relationship.to) + " " +
                     join_phrase(relationship) + " is one of several roads from " + table + " to " +
                     backticked(relationship.to) + " (also " + others +
                     "): a query names this one as " + backticked(hop + ".column") +
                     "; compile_query refuses a bare " + backticked(relationship.to + ".column") +
                     " as ambiguous in a metric's expression, and in a query's dimensions and "
                     "filters unless generate_sql answers the query, which joins it " +
                     join_phrase(first),
                 {"several-roads", at.at, at.index}});
        }
    }
    // Issues come out in model order, then relationship order, with no sorting.
    return issues;
}

}  // namespace tarvix::sql
