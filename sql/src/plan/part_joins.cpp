/*
 * Joins the tables one part reads to its base table, recording each join as a JoinStep in the
 * part. A PartJoins is built per part over a BfsTree search from the base table and a set of
 * tables already joined under their own names. `found` reads a bare table along the search's road
 * and adds the missing tail of joins. `named` follows a road the query writes, joining it under
 * road-made aliases or, across a fan-out, handing back EXISTS steps instead of joining.
 * join_dimensions drives both for every dimension of the part, refusing fan-out and recording each
 * road, alias and role.
 */
#include "sql/src/plan/part_joins.hpp"

#include <algorithm>
#include <utility>

namespace tarvix::sql {
namespace {

namespace qe = query_errors;
using Fail = std::unexpected<QueryError>;

// How many shortest roads an ambiguity names at most.
constexpr std::size_t kRoadsListed = 8;

}  // namespace

// Seeds joined_ with the base table and with every step already in the part that reads its table
// under its own name, so joins already present are not added again.
PartJoins::PartJoins(const ProjectIndex& index, QueryPlan& part)
    : index_(index), part_(part), search_(index, part.base->table.name, part.fan_out_allowed) {
    joined_.insert(part.base->table.name);
    for (const JoinStep& step : part.joins) {
        if (step.alias.empty()) joined_.insert(step.to);
    }
}

// `target` comes from find_model on the edge's `to`; `road` is stored as given, so callers pass
// the prefix ending at this edge.
JoinStep PartJoins::step(std::size_t edge, std::string from_alias, std::string alias,
                         std::vector<std::size_t> road) const {
    const JoinEdge& e = index_.edges()[edge];
    return {e.from,           e.from_column,           e.to,
            e.to_column,      index_.find_model(e.to), std::move(from_alias),
            std::move(alias), std::move(road)};
}

QueryError PartJoins::fan_out(const std::vector<std::size_t>& road) const {
    const auto edges = index_.edges();
    auto fanning =
        std::find_if(road.begin(), road.end(), [&](std::size_t i) { return edges[i].fans_out; });
    // Where no edge of the road fans out, the error names the road's first edge.
    const JoinEdge& edge = edges[fanning == road.end() ? road.front() : *fanning];
    return QueryError{qe::FanOutJoin{std::string(edge.from), std::string(edge.to)}};
}

std::string PartJoins::alias_for(const std::vector<std::size_t>& road) {
    for (const JoinStep& joined : part_.joins) {
        // An alias already given to this exact road is reused, so two references along one road
        // read the same joined rows.
        if (joined.road == road && !joined.alias.empty()) return joined.alias;
    }
    const std::string name = road_name(index_, road);
    auto taken = [&](const std::string& alias) {
        if (index_.find_model(alias) != nullptr) return true;
        return std::any_of(part_.joins.begin(), part_.joins.end(),
                           [&](const JoinStep& joined) { return joined.alias == alias; });
    };
    std::string alias = name;
    // Suffixes count from 2: if `orders_customer_nation` names a model or another join's alias,
    // `orders_customer_nation_2` is tried next, then `_3`.
    for (std::size_t n = 2; taken(alias); ++n) alias = name + "_" + std::to_string(n);
    return alias;
}

std::string PartJoins::join_along(const std::vector<std::size_t>& road) {
    const auto edges = index_.edges();
    std::vector<std::size_t> prefix;
    std::string previous;  // the alias of the table the next hop leaves; empty: its own name
    for (std::size_t i : road) {
        const JoinEdge& edge = edges[i];
        prefix.push_back(i);
        // Checked per prefix: a road may start along the search tree, but once a prefix leaves it
        // no longer prefix can match the tree's path, so every later hop is aliased.
        if (auto found = search_.path_to(edge.to); found && *found == prefix) {
            // The road the search finds: the table under its own name, joined once.
            if (joined_.insert(edge.to).second) part_.joins.push_back(step(i, "", "", prefix));
            previous.clear();
            continue;
        }
        auto same = std::find_if(part_.joins.begin(), part_.joins.end(),
                                 [&](const JoinStep& joined) { return joined.road == prefix; });
        // A step already joined along this same prefix is reused, and its alias becomes the name
        // the next hop leaves from.
        if (same != part_.joins.end()) {
            previous = same->alias;
            continue;
        }
        std::string alias = alias_for(prefix);
        // The new step leaves from the previous hop's alias, or from the table's own name where
        // that alias is empty.
        part_.joins.push_back(step(i, previous, alias, prefix));
        previous = std::move(alias);
    }
    // For orders→customer→nation with only the first hop on the search's road, customer is joined
    // by name, nation under alias_for's name, and that alias is returned.
    return previous.empty() ? std::string(edges[road.back()].to) : previous;
}

std::vector<JoinStep> PartJoins::bare_steps(const std::vector<std::size_t>& road) const {
    std::vector<JoinStep> out;
    for (std::size_t i : road) out.push_back(step(i, "", "", {}));
    return out;
}

// Unlike join_along, nothing is added to part_.joins, though alias_for can still reuse the alias
// an existing join holds for the same prefix; each step leaves from the previous step's name.
std::vector<JoinStep> PartJoins::exists_steps(const std::vector<std::size_t>& road) {
    std::vector<JoinStep> out;
    std::vector<std::size_t> prefix;
    std::string previous;
    for (std::size_t i : road) {
        prefix.push_back(i);
        auto found = search_.path_to(index_.edges()[i].to);
        std::string alias = found && *found == prefix ? std::string() : alias_for(prefix);
        out.push_back(step(i, previous, alias, prefix));
        previous = std::move(alias);
    }
    return out;
}

std::expected<Reach, QueryError> PartJoins::found(std::string_view table, std::string_view written,
                                                  std::string_view column, AcrossFanOut across,
                                                  const RoadChoice& choice) {
    const std::string_view base = part_.base->table.name;
    // The base table needs no road and no join.
    if (table == base) return Reach{table, std::string(table), {}, {}};
    // The ambiguity search runs only when refusing, or when a note slot is given and still empty,
    // so only the first ambiguity is noted.
    if (choice.refuse || (choice.noted != nullptr && !choice.noted->has_value())) {
        auto roads = shortest_roads(index_, base, table, part_.fan_out_allowed, kRoadsListed);
        // An EXISTS reference may cross a fan-out, so where no road avoids one, roads across
        // fan-outs are counted instead.
        if (roads.empty() && across == AcrossFanOut::Exists) {
            roads = shortest_roads(index_, base, table, true, kRoadsListed);
        }
        // A single road is no ambiguity; with several, each is listed as its road text plus
        // `.column`, at most kRoadsListed of them.
        if (roads.size() > 1) {
            std::vector<std::string> texts;
            for (const auto& road : roads) {
                texts.push_back(road_text(index_, road) + "." + std::string(column));
            }
            QueryError refused{qe::AmbiguousRoad{std::string(written), std::move(texts)}};
            if (choice.refuse) return Fail(std::move(refused));
            *choice.noted = std::move(refused);
        }
    }
    // Otherwise, or once noted, the table is read along the search tree's road.
    if (auto path = search_.path_to(table)) {
        if (!joined_.contains(table)) {
            // Every table joined under its own name came with its whole path from the same
            // search tree, so only the tail after the last joined table adds steps.
            auto is_joined = [&](std::string_view t) { return joined_.contains(t); };
            const auto tail = *search_.path_after(table, is_joined);
            // For path [a, b, c] with tail [c], prefix starts as [a, b] and becomes [a, b, c], so
            // each added step records its whole road from the base.
            std::vector<std::size_t> prefix(path->begin(), path->end() - tail.size());
            for (std::size_t i : tail) {
                prefix.push_back(i);
                joined_.insert(index_.edges()[i].to);
                part_.joins.push_back(step(i, "", "", prefix));
            }
        }
        return Reach{table, std::string(table), std::move(*path), {}};
    }
    // No road exists within the part's fan-out setting, so any road at all, fan-out allowed, is
    // looked for.
    auto any = bfs_path(index_, base, table, true);
    if (!any) return Fail(QueryError{qe::NoJoinPath{std::string(base), std::string(table)}});
    // The search that joins failed, so the road crosses at least one fan-out edge.
    if (across == AcrossFanOut::Refuse) return Fail(fan_out(*any));
    // Across a fan-out the table is not joined: the caller gets the road as bare EXISTS steps and
    // reads the table by its own name.
    auto exists = bare_steps(*any);
    return Reach{table, std::string(table), std::move(*any), std::move(exists)};
}

std::expected<Reach, QueryError> PartJoins::named(const NamedRoad& road, std::string_view written,
                                                  AcrossFanOut across) {
    // A named road may cross a fan-out where the part allows it or an EXISTS is acceptable;
    // find_road's refusal is returned as it is.
    auto edges = find_road(index_, part_.base->table.name, road, written,
                           part_.fan_out_allowed || across == AcrossFanOut::Exists);
    if (!edges) return Fail(std::move(edges.error()));
    const std::string_view table = index_.edges()[edges->back()].to;
    // Where the part allows fan-out this is false and the road is joined like any other.
    const bool fans = !part_.fan_out_allowed &&
                      std::any_of(edges->begin(), edges->end(),
                                  [&](std::size_t i) { return index_.edges()[i].fans_out; });
    if (fans) {
        if (across == AcrossFanOut::Refuse) return Fail(fan_out(*edges));
        // The road a bare `table.column` takes is read under the names it reads it under, so
        // that both forms in one query's filters meet the same related rows.
        if (bfs_path(index_, part_.base->table.name, table, true) == *edges) {
            auto exists = bare_steps(*edges);
            return Reach{table, std::string(table), std::move(*edges), std::move(exists)};
        }
        // Otherwise each table off the search tree gets the alias joining would give it, and the
        // last step's name is what the table is read under.
        auto exists = exists_steps(*edges);
        std::string alias(exists.back().name());
        return Reach{table, std::move(alias), std::move(*edges), std::move(exists)};
    }
    // Without fan-out the road is joined, reusing steps already along it.
    std::string alias = join_along(*edges);
    return Reach{table, std::move(alias), std::move(*edges), {}};
}

std::expected<void, QueryError> join_dimensions(const ProjectIndex& index, QueryPlan& part,
                                                const RoadChoice& choice) {
    // One PartJoins serves every dimension, so joins made for one are seen by the next.
    PartJoins joins(index, part);
    for (ResolvedDimension& dimension : part.dimensions) {
        // `written` is what errors cite: the query's road as written, or `table.column` for a bare
        // reference.
        const std::string written =
            dimension.written ? written_text(*dimension.written)
                              : std::string(dimension.table) + "." + std::string(dimension.column);
        // Both calls refuse fan-out, so a dimension is never read through an EXISTS.
        auto reach = dimension.written
                         ? joins.named(*dimension.written, written, AcrossFanOut::Refuse)
                         : joins.found(dimension.table, written, dimension.column,
                                       AcrossFanOut::Refuse, choice);
        if (!reach) return Fail(std::move(reach.error()));
        dimension.road = road_text(index, reach->road);
        // The alias is left untouched where the table is read under its own name.
        if (reach->alias != dimension.table) dimension.alias = reach->alias;
        dimension.role =
            dimension.written ? road_name(index, reach->road) : std::string(dimension.table);
    }
    return {};
}

}  // namespace tarvix::sql
