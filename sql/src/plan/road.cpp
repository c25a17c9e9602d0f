/*
 * Parses, resolves and lists roads: chains of relationship hops from a base table that end in a
 * column, written like `orders->customer.c_name`. RoadReader reads the written form into a
 * NamedRoad. find_road then walks it hop by hop over the ProjectIndex edges, using edges_between
 * and picked_by to settle each hop and hop_text to write the hops it offers back in errors.
 * shortest_roads and roads_from search the same edges breadth-first, and road_text and road_name
 * write their results out. find_road_references scans SQL text for written roads, and
 * without_roads blanks them to NULL so the rest parses as plain SQL.
 */
#include "sql/src/plan/road.hpp"

#include <algorithm>
#include <unordered_map>

#include "sql/src/plan/suggest.hpp"

namespace tarvix::sql {
namespace {

namespace qe = query_errors;
using Fail = std::unexpected<QueryError>;

// Letters, digits, `_`, `$` and every byte from 0x80 up, so each byte of a UTF-8 encoded non-ASCII
// name counts as part of a name.
bool is_name_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
           u == '$' || u >= 0x80;
}

// A cursor over a written road.
class RoadReader {
  public:
    explicit RoadReader(std::string_view text) : text_(text) {}

    // The offset just past the last byte read; after a failed road() it marks where reading
    // stopped.
    std::size_t at() const { return at_; }

    // A name, or nothing (the cursor unmoved).
    std::optional<std::string> name() {
        const std::size_t start = at_;
        while (at_ < text_.size() && is_name_byte(text_[at_])) ++at_;
        if (at_ == start) return std::nullopt;
        return std::string(text_.substr(start, at_ - start));
    }

    // Matches `token` byte for byte at the cursor with no whitespace skipped, and moves the cursor
    // only on a match; at the end of the text substr yields an empty view, so any nonempty token
    // fails there.
    bool take(std::string_view token) {
        if (text_.substr(at_, token.size()) != token) return false;
        at_ += token.size();
        return true;
    }

    // hop ('->' hop)* '.' name; nothing where the text stops reading as a road (the cursor at
    // the place).
    std::optional<NamedRoad> road() {
        NamedRoad out;
        do {
            // Checked before each hop is read, so a road holds at most kMaxRoadHops hops and a
            // 17th makes the whole road fail.
            if (out.hops.size() == kMaxRoadHops) return std::nullopt;
            auto table = name();
            if (!table) return std::nullopt;
            Hop hop{std::move(*table), std::nullopt};
            // The join column is optional, but once `(` is read both a name and `)` must follow or
            // the road fails.
            if (take("(")) {
                hop.column = name();
                if (!hop.column || !take(")")) return std::nullopt;
            }
            out.hops.push_back(std::move(hop));
        } while (take("->"));
        // Every road ends in `.column`; `a->b` alone fails with the cursor at its end.
        if (!take(".")) return std::nullopt;
        auto column = name();
        if (!column) return std::nullopt;
        out.column = std::move(*column);
        return out;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Compares the join alone (both tables and both columns), ignoring direction and fan-out, so two
// edges over the same columns count as one.
bool same_join(const JoinEdge& a, const JoinEdge& b) {
    return a.from == b.from && a.from_column == b.from_column && a.to == b.to &&
           a.to_column == b.to_column;
}

// The column of the relationship's own table: the one a hop names to pick it.
std::string_view local_column(const JoinEdge& edge) {
    return edge.forward ? edge.from_column : edge.to_column;
}

// The edges from `from` to `to`, one per distinct join.
std::vector<std::size_t> edges_between(const ProjectIndex& index, std::string_view from,
                                       std::string_view to) {
    const auto edges = index.edges();
    std::vector<std::size_t> out;
    // Keeps the first edge of each join in edges_from order; later edges with the same tables and
    // columns are dropped.
    for (std::size_t i : index.edges_from(from)) {
        if (edges[i].to != to) continue;
        if (std::none_of(out.begin(), out.end(),
                         [&](std::size_t o) { return same_join(edges[o], edges[i]); })) {
            out.push_back(i);
        }
    }
    return out;
}

// The edges among `candidates` a hop's join column picks: those joining on it on either side,
// narrowed, where several do, to those leaving by it (a table's relationship to itself joins on
// the column both ways).
std::vector<std::size_t> picked_by(const ProjectIndex& index,
                                   const std::vector<std::size_t>& candidates,
                                   std::string_view column) {
    const auto edges = index.edges();
    std::vector<std::size_t> either;
    std::vector<std::size_t> leaving;
    for (std::size_t i : candidates) {
        if (edges[i].from_column == column) leaving.push_back(i);
        if (edges[i].from_column == column || edges[i].to_column == column) either.push_back(i);
    }
    // Example for a table related to itself by parent_id: the edge leaving by parent_id and the
    // edge entering by it both join on parent_id, so `either` holds two and `leaving` one, and the
    // leaving edge is picked. With a single match in `either`, that match is returned whichever
    // side it joins on.
    return either.size() > 1 && !leaving.empty() ? leaving : either;
}

// Each hop is written with a leading `->`, so callers drop the first two characters to write a
// road that starts at its first hop.
std::string hops_text(const std::vector<Hop>& hops, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < hops.size(); ++i) {
        out += "->" + hops[i].table;
        if (hops[i].column) out += "(" + *hops[i].column + ")";
    }
    return out;
}

}  // namespace

// The hop is the target table alone when no other distinct join links the same two tables.
// Otherwise the local column is tried first, then the other side's, and the first that picked_by
// narrows to exactly this edge is written. Example: invoices joined to accounts by paid_by and by
// owner_id gives two candidates; for a forward edge whose from_column is paid_by, picked_by
// returns only it, so the hop is `accounts(paid_by)`.
std::string hop_text(const ProjectIndex& index, std::size_t edge_index) {
    const JoinEdge& edge = index.edges()[edge_index];
    const auto candidates = edges_between(index, edge.from, edge.to);
    std::string out(edge.to);
    if (candidates.size() <= 1) return out;
    const std::string_view local = local_column(edge);
    const std::string_view other = edge.forward ? edge.to_column : edge.from_column;
    for (std::string_view column : {local, other}) {
        const auto picked = picked_by(index, candidates, column);
        if (picked.size() == 1 && same_join(index.edges()[picked.front()], edge)) {
            return out + "(" + std::string(column) + ")";
        }
    }
    // Neither column singles the edge out, so the local column is written anyway, and find_road
    // then meets more than one candidate for this hop.
    return out + "(" + std::string(local) + ")";
}

// Looks only for the two markers anywhere in the text; a plain `column` or `table.column` holds
// neither, so no parsing is needed to tell them apart.
bool names_road(std::string_view text) {
    return text.find("->") != std::string_view::npos || text.find('(') != std::string_view::npos;
}

// Rebuilds the text from the parsed hops, dropping the leading `->` that hops_text writes.
std::string written_text(const NamedRoad& road) {
    return hops_text(road.hops, 0).substr(2) + "." + road.column;
}

// Succeeds only when the road uses the whole text. The error position is one-based: for `a b.c`
// reading stops at offset 1 (the space) and 2 is reported; for `a->b`, which lacks `.column`, 5 is
// reported, just past the end.
std::expected<NamedRoad, QueryError> parse_road(std::string_view text) {
    RoadReader reader(text);
    auto road = reader.road();
    if (road && reader.at() == text.size()) return std::move(*road);
    return Fail(QueryError{qe::BadRoad{std::string(text), reader.at() + 1}});
}

std::expected<std::vector<std::size_t>, QueryError> find_road(const ProjectIndex& index,
                                                              std::string_view base,
                                                              const NamedRoad& road,
                                                              std::string_view written,
                                                              bool allow_fan_out) {
    const auto edges = index.edges();
    // Fan-out edges are usable only when allowed; this filters what is suggested or listed, not
    // which candidates are found.
    const auto usable = [&](std::size_t i) { return allow_fan_out || !edges[i].fans_out; };
    // The hops among `candidates` a road may take here, each written once, in edge order.
    const auto hop_texts = [&](const std::vector<std::size_t>& candidates) {
        std::vector<std::string> out;
        for (std::size_t i : candidates) {
            if (!usable(i)) continue;
            std::string text = hop_text(index, i);
            if (std::find(out.begin(), out.end(), text) == out.end())
                out.push_back(std::move(text));
        }
        return out;
    };
    // `taken` holds the edges resolved so far and `at` is the table the next hop starts from;
    // after the first hop `at` views the index's edge data.
    std::vector<std::size_t> taken;
    std::string_view at = base;
    for (std::size_t h = 0; h < road.hops.size(); ++h) {
        const Hop& hop = road.hops[h];
        // The single hop as written, quoted in error messages.
        const std::string hop_written = hops_text({hop}, 0).substr(2);
        auto candidates = edges_between(index, at, hop.table);
        // No distinct join leads from `at` to the named table, so the error suggests hops instead.
        if (candidates.empty()) {
            // The tables near the name, each by the hops that lead there (those the written
            // join column picks, where it picks any).
            std::vector<std::string_view> near;
            for (std::size_t i : index.edges_from(at)) {
                if (usable(i)) near.push_back(edges[i].to);
            }
            // Sorted and deduplicated so each neighbouring table goes to nearest once, however
            // many edges reach it.
            std::sort(near.begin(), near.end());
            near.erase(std::unique(near.begin(), near.end()), near.end());
            std::vector<std::string> suggestions;
            for (const std::string& table : nearest(hop.table, near)) {
                auto leading = edges_between(index, at, table);
                if (hop.column) {
                    // A written join column narrows the suggestions only when it matches some edge
                    // to that table; otherwise every hop to the table is offered.
                    if (auto picked = picked_by(index, leading, *hop.column); !picked.empty()) {
                        leading = std::move(picked);
                    }
                }
                for (std::string& text : hop_texts(leading)) suggestions.push_back(std::move(text));
            }
            return Fail(QueryError{qe::UnknownRoad{std::string(written), std::string(at),
                                                   hop_written, std::move(suggestions)}});
        }
        if (hop.column) {
            auto picked = picked_by(index, candidates, *hop.column);
            // The table is reachable but the join column matches none of its edges; the error
            // offers the usable hops to that table.
            if (picked.empty()) {
                return Fail(QueryError{qe::UnknownRoad{std::string(written), std::string(at),
                                                       hop_written, hop_texts(candidates)}});
            }
            candidates = std::move(picked);
        }
        if (candidates.size() > 1) {
            // Only the roads a query can take are offered.
            std::vector<std::string> roads;
            // Each listed road is the hops taken so far plus one usable candidate, then the rest
            // as written, so any one of them can be pasted back as a complete road.
            const std::string tail = hops_text(road.hops, h + 1) + "." + road.column;
            for (std::size_t i : candidates) {
                if (!usable(i)) continue;
                std::vector<std::size_t> alternative = taken;
                alternative.push_back(i);
                roads.push_back(road_text(index, alternative) + tail);
            }
            // Every candidate crosses a fan-out that is not allowed, so no road can be offered.
            if (roads.empty()) {
                return Fail(QueryError{qe::FanOutJoin{std::string(at), hop.table}});
            }
            return Fail(QueryError{qe::AmbiguousRoad{std::string(written), std::move(roads)}});
        }
        // Exactly one candidate is left here, and it is taken.
        taken.push_back(candidates.front());
        at = edges[candidates.front()].to;
    }
    return taken;
}

// Joins each edge's hop_text with `->`; the base table is not written, so the text starts at the
// first hop's target.
std::string road_text(const ProjectIndex& index, std::span<const std::size_t> edges) {
    std::string out;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (i > 0) out += "->";
        out += hop_text(index, edges[i]);
    }
    return out;
}

// Example: `accounts(paid_by)->region` becomes `accounts_paid_by_region`: each `->` and each `(`
// turns into `_`, and `)` is dropped.
std::string road_name(const ProjectIndex& index, std::span<const std::size_t> edges) {
    const std::string text = road_text(index, edges);
    std::string named;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '>') {
            named += '_';
            ++i;
        } else if (c == '(') {
            named += '_';
        } else if (c != ')') {
            named += c;
        }
    }
    return named;
}

std::vector<std::vector<std::size_t>> shortest_roads(const ProjectIndex& index,
                                                     std::string_view base, std::string_view to,
                                                     bool allow_fan_out, std::size_t limit) {
    const auto edges = index.edges();
    // Breadth-first distances, and for each table the edges entering it on a shortest road;
    // the search stops once every table nearer than `to` has been expanded.
    std::unordered_map<std::string_view, std::size_t> distance{{base, 0}};
    std::unordered_map<std::string_view, std::vector<std::size_t>> entering;
    std::vector<std::string_view> queue{base};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const std::string_view table = queue[next];
        const std::size_t d = distance.at(table);
        // Tables leave the queue in order of distance, so once a table as far as `to` comes up,
        // every edge into `to` from a table one nearer has already been seen and nothing further
        // can add to its roads.
        if (auto found = distance.find(to); found != distance.end() && d >= found->second) break;
        for (std::size_t i : index.edges_from(table)) {
            const JoinEdge& edge = edges[i];
            if (!allow_fan_out && edge.fans_out) continue;
            // try_emplace keeps the first distance found, which breadth-first order makes the
            // shortest. Only edges arriving at exactly d + 1 are recorded as entering, so an edge
            // back to a nearer or equally near table, a self-relationship included, is skipped.
            auto [found, added] = distance.try_emplace(edge.to, d + 1);
            if (added) queue.push_back(edge.to);
            if (found->second != d + 1) continue;
            auto& in = entering[edge.to];
            // Parallel edges over the same join are entered once, so together they yield one road.
            if (std::none_of(in.begin(), in.end(),
                             [&](std::size_t o) { return same_join(edges[o], edge); })) {
                in.push_back(i);
            }
        }
    }
    std::vector<std::vector<std::size_t>> out;
    // When `to` is unreachable, or is the base (distance 0 with no entering edges), there is no
    // road.
    if (to == base || !distance.contains(to)) return out;
    // Walks back from `to` along entering edges, depth-first, stopping at `limit` roads.
    std::vector<std::size_t> reversed;
    // Each entering edge comes from a table exactly one nearer, so every walk back reaches `base`
    // in distance(to) steps. Example: if orders reaches nation through customer and through
    // supplier, entering[nation] holds both edges and two two-hop roads come out, in entering
    // order. A limit of 0 returns at once with nothing.
    auto walk = [&](auto& self, std::string_view table) -> void {
        if (out.size() == limit) return;
        if (table == base) {
            out.emplace_back(reversed.rbegin(), reversed.rend());
            return;
        }
        for (std::size_t i : entering.at(table)) {
            reversed.push_back(i);
            self(self, edges[i].from);
            reversed.pop_back();
            if (out.size() == limit) return;
        }
    };
    walk(walk, to);
    return out;
}

std::vector<std::vector<std::size_t>> roads_from(const ProjectIndex& index, std::string_view base,
                                                 bool allow_fan_out, std::size_t max_hops,
                                                 std::size_t limit) {
    const auto edges = index.edges();
    std::vector<std::vector<std::size_t>> out;
    // `level` holds the roads of the previous length, starting from the one empty road at base;
    // each accepted extension is both returned and extended on the next pass, so output comes out
    // in order of length.
    std::vector<std::vector<std::size_t>> level{{}};
    for (std::size_t hops = 1; hops <= max_hops && !level.empty() && out.size() < limit; ++hops) {
        std::vector<std::vector<std::size_t>> next;
        for (const auto& road : level) {
            const std::string_view at = road.empty() ? base : edges[road.back()].to;
            for (std::size_t i : index.edges_from(at)) {
                const JoinEdge& edge = edges[i];
                if (!allow_fan_out && edge.fans_out) continue;
                // One road per distinct join.
                const auto parallel = edges_between(index, at, edge.to);
                // edges_between keeps one edge per distinct join; an edge other than the kept one
                // is a parallel duplicate and is skipped.
                if (std::find(parallel.begin(), parallel.end(), i) == parallel.end()) continue;
                const bool self = edge.from == edge.to;
                // A non-self edge is refused if it enters the base or any table that a non-self
                // edge of the road already entered; a self-relationship is refused only if the
                // road already took one on that same table. Example: from orders,
                // orders->customer->orders is refused because its second edge enters the base.
                bool entered = !self && edge.to == base;
                bool looped = false;
                for (std::size_t r : road) {
                    if (edges[r].from == edges[r].to) {
                        looped = looped || edges[r].to == edge.to;
                    } else {
                        entered = entered || (!self && edges[r].to == edge.to);
                    }
                }
                if (entered || (self && looped)) continue;
                auto extended = road;
                extended.push_back(i);
                // The limit is checked before adding, so at most `limit` roads come out; the outer
                // loop's condition then ends the search.
                if (out.size() == limit) break;
                out.push_back(extended);
                next.push_back(std::move(extended));
            }
        }
        level = std::move(next);
    }
    return out;
}

std::vector<RoadReference> find_road_references(const ProjectIndex& index, std::string_view text) {
    std::vector<RoadReference> out;
    std::size_t i = 0;
    // Starting at the opening quote, moves past the closing one; a doubled closing character
    // stands for itself and does not close. An unterminated quote runs to the end of the text.
    auto skip_quoted = [&](char close) {
        for (++i; i < text.size(); ++i) {
            if (text[i] != close) continue;
            if (i + 1 < text.size() && text[i + 1] == close) {
                ++i;
                continue;
            }
            break;
        }
        ++i;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\'' || c == '"' || c == '`') {
            skip_quoted(c);
            continue;
        }
        // `[` quotes a name up to `]`.
        if (c == '[') {
            skip_quoted(']');
            continue;
        }
        if (c == '-' && text.substr(i, 2) == "--") {
            // A line comment stops at the newline, which the next pass steps over as a non-name
            // byte.
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        if (c == '/' && text.substr(i, 2) == "/*") {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            continue;
        }
        if (!is_name_byte(c)) {
            ++i;
            continue;
        }
        // A name that continues another token (`x.a->b`, `1e5`) starts no road.
        const bool continues = i > 0 && (text[i - 1] == '.' || is_name_byte(text[i - 1]));
        const std::size_t start = i;
        while (i < text.size() && is_name_byte(text[i])) ++i;
        // The whole name is consumed either way, so a skipped continuation is never reread from
        // its middle.
        if (continues) continue;
        const std::string_view rest = text.substr(start);
        RoadReader reader(rest);
        auto road = reader.road();
        // A road must start with a table the project knows; `coalesce(a).b` reads as a road, but
        // unless a table has that name it stays ordinary SQL.
        if (!road || road->hops.empty() || index.find_model(road->hops.front().table) == nullptr) {
            continue;
        }
        const std::string_view written = rest.substr(0, reader.at());
        // Followed by more of a name (`a->b.c.d`, `a->b.c(`): not a column reference.
        const std::size_t end = start + reader.at();
        // A road with neither `->` nor `(` is plain `table.column` and is left alone.
        if (!names_road(written) ||
            (end < text.size() && (text[end] == '.' || text[end] == '(' ||
                                   is_name_byte(text[end]) || text.substr(end, 2) == "->"))) {
            continue;
        }
        out.push_back({start, end, std::move(*road)});
        // Scanning resumes after the road; after a rejected candidate it resumes just past its
        // first name, so a later name in the same text can still start a road.
        i = end;
    }
    return out;
}

std::string without_roads(const ProjectIndex& index, std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (const RoadReference& ref : find_road_references(index, text)) {
        // The text between references is copied unchanged.
        out += text.substr(copied, ref.begin - copied);
        // As long as the road, so that a parser's positions still point into `text`.
        out += "NULL";
        // Pads to the road's own length. Any road names_road accepts is at least six characters
        // (`a->b.c`, `a(b).c`), so the count never drops below two; `a->b.c` becomes `NULL`
        // followed by two spaces.
        out.append(ref.end - ref.begin - 4, ' ');
        copied = ref.end;
    }
    return out + std::string(text.substr(copied));
}

}  // namespace tarvix::sql
