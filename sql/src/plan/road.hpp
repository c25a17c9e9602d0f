#pragma once

// Roads through the relationship graph: the written form a query names one in, and the
// searches that find, count and list them.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/model/project_index.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// The most hops a written road may have.
inline constexpr std::size_t kMaxRoadHops = 16;

// One hop of a written road: the table it leads to and, where several relationships join the
// two tables, the join column that picks one.
struct Hop {
    std::string table;
    std::optional<std::string> column;
    friend bool operator==(const Hop&, const Hop&) = default;
};

// A column at the end of a written road: `supplier->nation.n_name`,
// `accounts(paid_by).region`, `accounts(parent_id)->accounts(parent_id).name`.
struct NamedRoad {
    std::vector<Hop> hops;
    std::string column;  // may carry a `:grain` suffix as written
    friend bool operator==(const NamedRoad&, const NamedRoad&) = default;
};

// True when `text` is written as a road rather than `column` or `table.column`: it holds `->`
// or a join column in parentheses.
bool names_road(std::string_view text);

// The road as written: hops, then `.column`.
std::string written_text(const NamedRoad& road);

// How the hop along one edge is written: the table, with a join column where the table alone
// does not pick the edge (`accounts(paid_by)`, `accounts(parent_id)`).
std::string hop_text(const ProjectIndex& index, std::size_t edge);

// Reads a written road; bad_road where it does not read.
std::expected<NamedRoad, QueryError> parse_road(std::string_view text);

// The edges (indices into index.edges()) a written road takes from `base`, one per hop.
// A hop no relationship leads to is unknown_road (with the hops near it that lead on from
// there), one the join column does not settle ambiguous_road (with each road). `written` is the
// text quoted. Where fan-out is not allowed, hops across it are neither suggested nor listed
// (and a hop that only they settle is fan_out_join).
std::expected<std::vector<std::size_t>, QueryError> find_road(const ProjectIndex& index,
                                                              std::string_view base,
                                                              const NamedRoad& road,
                                                              std::string_view written,
                                                              bool allow_fan_out);

// The road along `edges` in the written form, hops only (`orders->customer->nation`): a hop
// names its join column only where another relationship joins the same two tables. Empty for
// no edges.
std::string road_text(const ProjectIndex& index, std::span<const std::size_t> edges);

// The same, flattened into a name: `orders_customer_nation`, `accounts_paid_by`.
std::string road_name(const ProjectIndex& index, std::span<const std::size_t> edges);

// The shortest roads from `base` to `to` (across fan-out only where allowed), up to `limit`
// of them, in the order the search meets them; two relationships joining on the same columns
// count as one road. Empty when `to` is `base` or cannot be reached.
std::vector<std::vector<std::size_t>> shortest_roads(const ProjectIndex& index,
                                                     std::string_view base, std::string_view to,
                                                     bool allow_fan_out, std::size_t limit);

// Every road from `base` of at most `max_hops` hops (across fan-out only where allowed) that
// enters no table twice (a table's relationship to itself may be taken once), fewest hops first,
// at most `limit` of them.
std::vector<std::vector<std::size_t>> roads_from(const ProjectIndex& index, std::string_view base,
                                                 bool allow_fan_out, std::size_t max_hops,
                                                 std::size_t limit);

// A written road inside an expression's text: where it starts and ends, and what it says.
struct RoadReference {
    std::size_t begin = 0;
    std::size_t end = 0;
    NamedRoad road;
};

// The written roads in a SQL expression's text, outside string literals, quoted names and
// comments: a name followed without spaces by `->` or a join column in parentheses, whose first
// hop is a table of the project, ending in `.column`.
std::vector<RoadReference> find_road_references(const ProjectIndex& index, std::string_view text);

// `text` with each written road in it replaced by NULL padded to its length, so that it reads
// as SQL; the roads are checked on their own.
std::string without_roads(const ProjectIndex& index, std::string_view text);

}  // namespace tarvix::sql
