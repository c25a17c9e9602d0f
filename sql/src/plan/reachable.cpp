/*
 * Finds the tables, and for reachable_dimensions their columns with the roads to them, that a
 * query over given metrics could group by. Both entry points plan the metrics, then use
 * reached_by_every_part, which keeps only the tables every part's join search reaches, in the
 * first part's order. reachable_dimensions searches again from the first base to add road text and
 * an ambiguity flag.
 */
#include "sql/src/plan/reachable.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "sql/src/plan/join_path.hpp"
#include "sql/src/plan/plan_query.hpp"
#include "sql/src/plan/road.hpp"

namespace tarvix::sql {
namespace {

// The metrics' parts as planned, and the tables every part's base table reaches, in the order
// the first one's join search finds them.
struct Reached {
    Plan plan;
    std::vector<std::string_view> tables;
};

std::expected<Reached, QueryError> reached_by_every_part(const Project& project,
                                                         const ProjectIndex& index,
                                                         const std::vector<std::string>& metrics,
                                                         Dialect dialect) {
    Query query;
    query.metrics = metrics;
    // The query holds only the metrics, so the metrics are found and refused as a full plan would
    // find and refuse them. Each resulting part has its own base table.
    auto plan = plan_parts(project, index, query, PlanOptions::extended(), dialect);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // How many base tables reach each table; the first base table's order is kept.
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, std::size_t> reached_by;
    for (std::size_t i = 0; i < plan->parts.size(); ++i) {
        const QueryPlan& part = plan->parts[i];
        BfsTree search(index, part.base->table.name, part.fan_out_allowed);
        for (std::string_view table : search.reached()) {
            if (i == 0) order.push_back(table);
            // A count rises only when it equals the part's index, so it counts an unbroken run of
            // parts from the first. With three parts, a table reached by parts 0 and 2 ends at 1
            // and is dropped, and a table listed twice by one search is counted once.
            auto& count = reached_by[table];
            if (count == i) ++count;
        }
    }
    Reached out{std::move(*plan), {}};
    for (std::string_view table : order) {
        // Tables that only a later part reaches are absent from `order`, so they are never kept.
        if (reached_by[table] == out.plan.parts.size()) out.tables.push_back(table);
    }
    return out;
}

}  // namespace

std::expected<std::vector<const Model*>, QueryError> reachable_tables(
    const Project& project, const ProjectIndex& index, const std::vector<std::string>& metrics,
    Dialect dialect) {
    auto reached = reached_by_every_part(project, index, metrics, dialect);
    if (!reached) return std::unexpected(std::move(reached.error()));
    std::vector<const Model*> out;
    for (std::string_view table : reached->tables) {
        if (const Model* model = index.find_model(table)) out.push_back(model);
    }
    return out;
}

std::expected<std::vector<ReachableColumn>, QueryError> reachable_dimensions(
    const Project& project, const ProjectIndex& index, const std::vector<std::string>& metrics,
    Dialect dialect) {
    auto reached = reached_by_every_part(project, index, metrics, dialect);
    if (!reached) return std::unexpected(std::move(reached.error()));
    const QueryPlan& first = reached->plan.parts.front();
    const std::string_view base = first.base->table.name;
    // This search uses the same base and fan-out flag as the first part's search, so every kept
    // table other than the base has a path that path_to can return.
    BfsTree search(index, base, first.fan_out_allowed);
    std::unordered_map<std::string_view, std::vector<std::string>> roads;
    for (const auto& road :
         roads_from(index, base, first.fan_out_allowed, kListedHops, kListedRoads)) {
        // A road is a list of edges, and its last edge's destination is the table it leads to. The
        // roads are grouped by that table as text.
        roads[index.edges()[road.back()].to].push_back(road_text(index, road));
    }
    std::vector<ReachableColumn> out;
    for (std::string_view table : reached->tables) {
        const Model* model = index.find_model(table);
        if (model == nullptr) continue;
        ReachableColumn reached{model, nullptr};
        if (table != base) {
            reached.road = road_text(index, *search.path_to(table));
            // Asking for at most two shortest roads is enough to tell one road from several.
            reached.ambiguous =
                shortest_roads(index, base, table, first.fan_out_allowed, 2).size() > 1;
            reached.roads.push_back(reached.road);
        } else if (!roads[table].empty()) {
            // The base table reached again (a parent row): its own columns first, by the empty
            // road a bare column name takes.
            reached.roads.emplace_back();
        }
        for (std::string& road : roads[table]) {
            if (road != reached.road) reached.roads.push_back(std::move(road));
        }
        for (const Column& column : model->columns) {
            reached.column = &column;
            out.push_back(reached);
        }
    }
    return out;
}

}  // namespace tarvix::sql
