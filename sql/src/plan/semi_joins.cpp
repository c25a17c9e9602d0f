/*
 * Prints a query's filters as SQL WHERE terms, turning conditions that read tables across
 * one-to-many roads into EXISTS and NOT EXISTS subqueries. gather splits each filter into
 * conjuncts, ties each reference to a Branch (a fan-out road keyed by its first step) and records
 * Slots that keep the filters' order. print_filters then unions the conjuncts that share a branch
 * into groups and prints each group once, at its first conjunct's slot. print_condition lifts NONE
 * and EVERY subqueries out as separate true and false cases, and print_group writes one term per
 * set of branches that have related rows, each semi-join built by exists_over.
 */
#include "sql/src/plan/semi_joins.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "sql/src/expr/printer.hpp"
#include "sql/src/expr/truth.hpp"
#include "sql/src/plan/qualify.hpp"
#include "sql/src/relation.hpp"

namespace tarvix::sql {
namespace {

using Fail = std::unexpected<QueryError>;

// Two steps are the same edge when their source name, target and both join columns agree;
// merge_steps uses this to tell a repeated step from a clash.
bool same_edge(const JoinStep& a, const JoinStep& b) {
    return a.from_name() == b.from_name() && a.from_column == b.from_column && a.to == b.to &&
           a.to_column == b.to_column;
}

// An OR is parenthesized so that appending it after ` AND ` keeps its meaning; any other node
// prints bare.
std::string parenthesized_if_or(const Node& condition, Dialect dialect) {
    const std::string text = print(condition, dialect);
    return condition.kind == Kind::Binary && condition.text == "OR" ? "(" + text + ")" : text;
}

// NOT EXISTS written for NONE(...) or EVERY(...): true or false for each base row.
bool is_quantifier(const Node& n) {
    // Matches the shape quantified builds: a NOT whose one child is a raw keyword starting with
    // `EXISTS (`.
    return n.kind == Kind::Unary && n.text == "NOT" && n.kids.size() == 1 &&
           n.kids[0]->kind == Kind::Keyword && n.kids[0]->text.starts_with("EXISTS (");
}

// The most one-to-many roads one condition may read together: each set of them with and without
// related rows is a term of its own.
constexpr std::size_t kMostBranches = 4;

// One road across a fan-out that a group of conditions reads, named by its first step: the steps
// of every table read along it and the names the conditions read those tables under.
struct Branch {
    // The step that keys the branch: references whose fan-outs share this first step and its join
    // fall into one branch.
    JoinStep first;
    std::vector<JoinStep> steps;
    // Each name at most once, parallel to `paths`.
    std::vector<std::string_view> targets;
    std::vector<std::vector<std::string_view>> paths;  // per target, the names of its steps
};

// A conjunct of a filter reading tables across a fan-out, and the branches it reads.
struct Conjunct {
    const Node* condition;
    // Indices into the branches vector, each once, in order of first reference.
    std::vector<std::size_t> branches;
    // The union-find root of its branches, set in print_filters once all conjuncts are gathered.
    std::size_t group = 0;
};

// The conjuncts of `root`: the operands of its top-level ANDs, through parentheses.
std::vector<const Node*> conjuncts(const Node& root) {
    // Iterative: the right operand is pushed before the left, so conjuncts come out left to right.
    // Example: `(a AND b) AND c` yields a, b, c.
    std::vector<const Node*> out;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        if (n->kind == Kind::Nested && n->kids.size() == 1) {
            stack.push_back(n->kids[0].get());
        } else if (n->kind == Kind::Binary && n->text == "AND") {
            stack.push_back(n->kids[1].get());
            stack.push_back(n->kids[0].get());
        } else {
            out.push_back(n);
        }
    }
    return out;
}

// Union-find lookup with path halving: each node passed is repointed to its grandparent.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// The semi-join for the branches `present` (indices into `branches`) over `condition` (its
// columns of absent branches already NULL): each branch's first step correlated with the base
// row, a later step inner-joined where the condition cannot hold without it, else outer-joined.
std::string exists_over(const std::vector<Branch>& branches,
                        const std::vector<std::size_t>& present, const Node& condition,
                        Dialect dialect, std::string_view files_under) {
    // Per step (by branch, then position): inner-joined or not.
    std::vector<std::vector<bool>> inner(present.size());
    bool all_inner = true;
    for (std::size_t p = 0; p < present.size(); ++p) {
        const Branch& b = branches[present[p]];
        inner[p].assign(b.steps.size(), true);
        // Step 0 stays inner. For each later step, the targets whose path runs through it are set
        // to NULL; if the condition then cannot hold, a row lacking that step could not count
        // anyway, so the step is inner-joined. Example: for a branch of lineitem then part,
        // `part.p_size > 5` cannot hold with part NULL, so part is inner-joined; with `OR
        // lineitem.qty > 1` it can, so part is LEFT JOINed.
        for (std::size_t s = 1; s < b.steps.size(); ++s) {
            std::vector<std::string_view> nulled;
            for (std::size_t t = 0; t < b.targets.size(); ++t) {
                const auto& path = b.paths[t];
                if (std::find(path.begin(), path.end(), b.steps[s].name()) != path.end()) {
                    nulled.push_back(b.targets[t]);
                }
            }
            Expr without = with_nulls(condition, nulled);
            inner[p][s] = cannot_hold(outcomes(*without, nulled));
            all_inner = all_inner && inner[p][s];
        }
    }
    std::string from;
    std::vector<std::string> where;
    for (std::size_t p = 0; p < present.size(); ++p) {
        const Branch& b = branches[present[p]];
        // With every step inner, all relations are comma-listed and every join condition goes to
        // WHERE; once any step is LEFT JOINed, branches are chained with CROSS JOIN instead, so
        // the FROM clause never mixes commas with JOIN ... ON.
        if (p > 0) from += all_inner ? ", " : " CROSS JOIN ";
        from += render_relation(*b.steps[0].target, dialect, b.steps[0].alias, files_under);
        where.push_back(join_condition(b.steps[0], dialect));
        for (std::size_t s = 1; s < b.steps.size(); ++s) {
            const JoinStep& step = b.steps[s];
            if (all_inner) {
                from += ", " + render_relation(*step.target, dialect, step.alias, files_under);
                where.push_back(join_condition(step, dialect));
            } else {
                from += inner[p][s] ? " JOIN " : " LEFT JOIN ";
                from += render_relation(*step.target, dialect, step.alias, files_under) + " ON " +
                        join_condition(step, dialect);
            }
        }
    }
    std::string sql = "EXISTS (SELECT 1 FROM " + from + " WHERE ";
    for (std::size_t i = 0; i < where.size(); ++i) {
        if (i > 0) sql += " AND ";
        sql += where[i];
    }
    // A condition that always holds adds nothing to the WHERE and is left out.
    if (!always_holds(outcomes(condition, {}))) {
        sql += " AND " + parenthesized_if_or(condition, dialect);
    }
    return sql + ")";
}

// One group's condition: for each set of its branches that have related rows (all first), the
// condition with the others' columns NULL, where it can hold.
std::string print_group(const std::vector<Branch>& branches, const std::vector<std::size_t>& group,
                        const Node& condition, Dialect dialect, std::string_view files_under,
                        bool& disjunction) {
    const std::size_t k = group.size();
    std::vector<std::vector<std::string>> terms;  // OR of ANDs
    // Bit i marks group[i] present. Example: with two branches, masks 3, 2, 1, 0 give both, only
    // the second, only the first, and neither.
    for (std::size_t mask = (std::size_t{1} << k); mask-- > 0;) {
        std::vector<std::size_t> present;
        std::vector<std::size_t> absent;
        std::vector<std::string_view> nulled;
        for (std::size_t i = 0; i < k; ++i) {
            if (mask & (std::size_t{1} << i)) {
                present.push_back(group[i]);
            } else {
                absent.push_back(group[i]);
                const auto& t = branches[group[i]].targets;
                nulled.insert(nulled.end(), t.begin(), t.end());
            }
        }
        Expr version = with_nulls(condition, nulled);
        const std::uint8_t can = outcomes(*version, nulled);
        // A set with an absent branch is dropped when the condition, with that branch's columns
        // NULL, cannot hold; the all-present set has no absent branch and is always kept, so at
        // least one term results.
        if (!absent.empty() && cannot_hold(can)) continue;
        if (!absent.empty()) settle(version, nulled);
        std::vector<std::string> parts;
        // With no branch present the condition is written bare, or left out when it always holds;
        // that term still has parts, since every branch is then absent and adds a NOT EXISTS
        // below.
        if (!present.empty()) {
            parts.push_back(exists_over(branches, present, *version, dialect, files_under));
        } else if (!always_holds(can)) {
            parts.push_back(parenthesized_if_or(*version, dialect));
        }
        // Each absent branch is stated to have no related row, checked through its first step
        // alone.
        for (std::size_t a : absent) {
            const JoinStep& first = branches[a].steps[0];
            parts.push_back("NOT EXISTS (SELECT 1 FROM " +
                            render_relation(*first.target, dialect, first.alias, files_under) +
                            " WHERE " + join_condition(first, dialect) + ")");
        }
        terms.push_back(std::move(parts));
    }
    disjunction = terms.size() > 1;
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += " OR ";
        // An AND-term is parenthesized only when it sits among several OR terms and has more than
        // one part; `disjunction` tells the caller whether the whole result needs parentheses of
        // its own.
        const bool wrap = disjunction && terms[i].size() > 1;
        if (wrap) out += '(';
        for (std::size_t j = 0; j < terms[i].size(); ++j) {
            if (j > 0) out += " AND ";
            out += terms[i][j];
        }
        if (wrap) out += ')';
    }
    return out;
}

// `condition` (reading the branches `group`) as one WHERE condition. NONE and EVERY inside it
// are true or false for each base row and are not read inside the semi-joins (engines that
// correlate one level only reject that): the condition is written once per truth value of each,
// beside it.
std::expected<std::string, QueryError> print_condition(const std::vector<Branch>& branches,
                                                       const std::vector<std::size_t>& group,
                                                       const Node& condition, Dialect dialect,
                                                       std::string_view files_under,
                                                       bool& disjunction) {
    std::vector<std::string> quantifiers;  // their SQL, in order of first appearance
    // The walk does not descend into a SELECT with a FROM clause, so quantifiers inside nested
    // subqueries stay in place; repeats are matched by their SQL text.
    walk(
        const_cast<Node&>(condition),
        [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
        [&](Node& n) {
            if (is_quantifier(n) && std::find(quantifiers.begin(), quantifiers.end(),
                                              n.kids[0]->text) == quantifiers.end()) {
                quantifiers.push_back(n.kids[0]->text);
            }
        });
    if (quantifiers.empty()) {
        // The branches the condition still reads.
        std::vector<std::size_t> read;
        // References are matched by their first identifier against each group branch's targets; in
        // the recursive call for a quantifier case, a branch whose references were simplified away
        // may drop out here.
        visit_references(const_cast<Node&>(condition), [&](Node& r) {
            for (std::size_t b : group) {
                const auto& t = branches[b].targets;
                if (std::find(t.begin(), t.end(), r.idents[0].value) != t.end() &&
                    std::find(read.begin(), read.end(), b) == read.end()) {
                    read.push_back(b);
                }
            }
        });
        // A condition that reads no branch prints as plain SQL.
        if (read.empty()) {
            disjunction = condition.kind == Kind::Binary && condition.text == "OR";
            return print(condition, dialect);
        }
        // Put back into the group's order, so masks and terms follow the order of first reading.
        std::sort(read.begin(), read.end(), [&](std::size_t a, std::size_t b) {
            return std::find(group.begin(), group.end(), a) <
                   std::find(group.begin(), group.end(), b);
        });
        return print_group(branches, read, condition, dialect, files_under, disjunction);
    }
    // Each quantifier doubles the cases, so this bound keeps the cases to at most 16.
    if (quantifiers.size() > kMostBranches) {
        return Fail(QueryError::bad_expression(
            print(condition, dialect), "a condition across one-to-many roads may hold at most " +
                                           std::to_string(kMostBranches) +
                                           " NONE or EVERY; write the others beside it"));
    }
    std::vector<std::string> terms;
    const std::size_t q = quantifiers.size();
    // Bit i set takes quantifier i, a NOT EXISTS, as true, and the term states `NOT EXISTS (...)`;
    // cleared, it is false and the term states the bare `EXISTS (...)`. Example: with one
    // quantifier, mask 1 gives `NOT EXISTS (...) AND rest` and mask 0 gives `EXISTS (...) AND
    // rest`, each rest simplified for its case.
    for (std::size_t mask = (std::size_t{1} << q); mask-- > 0;) {
        Expr version = clone(condition);
        walk(
            *version, [](Node& n) { return !(n.kind == Kind::Select && has_from_clause(n)); },
            [&](Node& n) {
                if (!is_quantifier(n)) return;
                const auto i = static_cast<std::size_t>(
                    std::find(quantifiers.begin(), quantifiers.end(), n.kids[0]->text) -
                    quantifiers.begin());
                Expr known = constant((mask >> i) & 1);
                Node kept = std::move(*known);
                // The quantifier node is replaced in place by this case's constant.
                n = std::move(kept);
            });
        drop_constants(*version);
        // A case in which the condition cannot hold contributes no term.
        if (cannot_hold(outcomes(*version, {}))) continue;
        std::string term;
        for (std::size_t i = 0; i < q; ++i) {
            if (!term.empty()) term += " AND ";
            term += ((mask >> i) & 1) ? "NOT " + quantifiers[i] : quantifiers[i];
        }
        // When the condition reduces to a constant, the quantifier cases alone make the term;
        // otherwise the remainder, now free of quantifiers, is printed by the recursive call and
        // parenthesized when it is a disjunction.
        if (!constant_of(*version)) {
            bool inner_disjunction = false;
            auto rest =
                print_condition(branches, group, *version, dialect, files_under, inner_disjunction);
            if (!rest) return rest;
            term += " AND " + (inner_disjunction ? "(" + *rest + ")" : *rest);
        }
        terms.push_back(std::move(term));
    }
    // Every case was excluded, so the condition can never hold and kFalseWord is printed.
    if (terms.empty()) return std::string(kFalseWord);
    disjunction = terms.size() > 1;
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += " OR ";
        out += disjunction ? "(" + terms[i] + ")" : terms[i];
    }
    return out;
}

}  // namespace

// The equality for one step, `from.from_column = name.to_column`, with each name quoted for the
// dialect.
std::string join_condition(const JoinStep& step, Dialect dialect) {
    return quote(dialect, step.from_name()) + "." + quote(dialect, step.from_column) + " = " +
           quote(dialect, step.name()) + "." + quote(dialect, step.to_column);
}

// Appends each step whose name is new and skips one that repeats the same edge; a different edge
// under an existing name is returned as the clash, with `into` left holding the steps merged
// before it.
std::optional<std::string_view> merge_steps(std::vector<JoinStep>& into,
                                            const std::vector<JoinStep>& steps) {
    for (const JoinStep& step : steps) {
        auto same = std::find_if(into.begin(), into.end(),
                                 [&](const JoinStep& s) { return s.name() == step.name(); });
        if (same == into.end()) {
            into.push_back(step);
        } else if (!same_edge(*same, step)) {
            return step.name();
        }
    }
    return std::nullopt;
}

QueryError two_roads(std::string text, std::string_view name) {
    return QueryError::bad_expression(
        std::move(text),
        "it reads `" + std::string(name) + "` along two roads; name the road of each reference");
}

// Builds NOT EXISTS over the steps, comma-joined with every join condition in WHERE. With no
// condition it is true when there is no related row; with NONE, when no related row satisfies the
// condition; with any other word, when no related row makes the condition false or NULL, since
// CASE WHEN sends NULL to ELSE.
Node quantified(std::string_view word, const std::vector<JoinStep>& steps, const Node* condition,
                Dialect dialect, std::string_view files_under) {
    std::string from;
    std::string where;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            from += ", ";
            where += " AND ";
        }
        from += render_relation(*steps[i].target, dialect, steps[i].alias, files_under);
        where += join_condition(steps[i], dialect);
    }
    std::string sql = "EXISTS (SELECT 1 FROM " + from + " WHERE " + where;
    if (condition != nullptr) {
        // EVERY: no related row for which the condition is anything but true.
        sql += word == "NONE"
                   ? " AND " + parenthesized_if_or(*condition, dialect)
                   : " AND CASE WHEN " + print(*condition, dialect) + " THEN 0 ELSE 1 END = 1";
    }
    sql += ")";
    // A NOT over a raw keyword node, the shape is_quantifier recognises later.
    Node negation(Kind::Unary, "NOT");
    negation.kids.push_back(make_node(Kind::Keyword, std::move(sql)));
    return negation;
}

namespace {

// Terms in the order of the filters; a group's at the place of its first conjunct. A plain
// condition has no group; `conjunct` indexes the conjuncts across a fan-out otherwise.
struct Slot {
    const Node* plain = nullptr;
    std::size_t conjunct = 0;
};

// The filters' conjuncts across a fan-out, each with the branches (first hops) it reads, and
// the slots of the terms in the filters' order; a table read along two roads under one name
// is refused.
std::expected<void, QueryError> gather(const std::vector<PlannedFilter>& filters, Dialect dialect,
                                       std::vector<Branch>& branches, std::vector<Conjunct>& across,
                                       std::vector<Slot>& slots) {
    for (const PlannedFilter& filter : filters) {
        // Maps a reference name to a branch when this filter lists it as a fan-out: the fan-out's
        // first step finds or creates the branch, its steps merge into the branch's, and the name
        // becomes a target once, with its path. Branches are shared across filters, so filters
        // reading along the same first step end up in one group. A name that is not a fan-out
        // gives an empty optional.
        auto branch_of =
            [&](std::string_view name) -> std::expected<std::optional<std::size_t>, QueryError> {
            for (const PlannedFilter::FanOut& f : filter.fan_outs) {
                if (f.name != name) continue;
                const JoinStep& first = f.steps.front();
                auto same = std::find_if(branches.begin(), branches.end(), [&](const Branch& b) {
                    return b.first.name() == first.name() && same_edge(b.first, first);
                });
                if (same == branches.end()) {
                    branches.push_back({first, {}, {}, {}});
                    same = branches.end() - 1;
                }
                if (auto clash = merge_steps(same->steps, f.steps)) {
                    return Fail(two_roads(print(*filter.condition, dialect), *clash));
                }
                if (std::find(same->targets.begin(), same->targets.end(), f.name) ==
                    same->targets.end()) {
                    same->targets.push_back(f.name);
                    std::vector<std::string_view> path;
                    for (const JoinStep& step : f.steps) path.push_back(step.name());
                    same->paths.push_back(std::move(path));
                }
                return std::optional<std::size_t>(same - branches.begin());
            }
            return std::optional<std::size_t>();
        };
        std::vector<Conjunct> mine;
        for (const Node* c : conjuncts(*filter.condition)) {
            Conjunct conjunct{c, {}, 0};
            std::optional<QueryError> failure;
            // The visitor cannot return an error, so the first failure is stored and later
            // references are ignored.
            visit_references(const_cast<Node&>(*c), [&](Node& r) {
                if (failure) return;
                auto b = branch_of(r.idents[0].value);
                if (!b) {
                    failure = std::move(b.error());
                } else if (*b && std::find(conjunct.branches.begin(), conjunct.branches.end(),
                                           **b) == conjunct.branches.end()) {
                    conjunct.branches.push_back(**b);
                }
            });
            if (failure) return Fail(std::move(*failure));
            mine.push_back(std::move(conjunct));
        }
        const bool reads_across = std::any_of(
            mine.begin(), mine.end(), [](const Conjunct& c) { return !c.branches.empty(); });
        // A filter with no conjunct across a fan-out stays one slot, printed whole with its own
        // ANDs.
        if (!reads_across) {
            slots.push_back({filter.condition.get(), 0});
            continue;
        }
        // Otherwise the filter is split: plain conjuncts print alone in place, and the others join
        // `across` to be grouped.
        for (Conjunct& c : mine) {
            if (c.branches.empty()) {
                slots.push_back({c.condition, 0});
            } else {
                slots.push_back({nullptr, across.size()});
                across.push_back(std::move(c));
            }
        }
    }
    return {};
}

}  // namespace

std::expected<std::vector<FilterTerm>, QueryError> print_filters(
    const std::vector<PlannedFilter>& filters, Dialect dialect, std::string_view files_under) {
    std::vector<Branch> branches;
    std::vector<Conjunct> across;
    std::vector<Slot> slots;
    if (auto gathered = gather(filters, dialect, branches, across, slots); !gathered) {
        return Fail(std::move(gathered.error()));
    }
    // Conjuncts reading a common branch are one group.
    std::vector<std::size_t> parent(branches.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    // Each conjunct's branches are united with its first, so conjuncts sharing a branch, directly
    // or through others, share a root. Example: conjuncts reading {A, B} and {B, C} put A, B and C
    // in one group.
    for (const Conjunct& c : across) {
        for (std::size_t b : c.branches)
            parent[find_root(parent, b)] = find_root(parent, c.branches[0]);
    }
    // Set only after every union, so each conjunct gets its final root.
    for (Conjunct& c : across) c.group = find_root(parent, c.branches[0]);

    std::vector<FilterTerm> terms;
    std::vector<bool> printed(branches.size(), false);
    for (const Slot& slot : slots) {
        if (slot.plain != nullptr) {
            const bool disjunction = slot.plain->kind == Kind::Binary && slot.plain->text == "OR";
            terms.push_back({print(*slot.plain, dialect), disjunction});
            continue;
        }
        const std::size_t group = across[slot.conjunct].group;
        // A group prints once, at the slot of its earliest conjunct; its later slots add nothing.
        if (printed[group]) continue;
        printed[group] = true;
        // All the group's conjuncts are cloned in filter order and combine_filters makes them one
        // condition, printed as a single term.
        std::vector<Expr> parts;
        std::vector<std::size_t> members;  // the group's branches, in order of first reading
        for (const Conjunct& c : across) {
            if (c.group != group) continue;
            parts.push_back(clone(*c.condition));
            for (std::size_t b : c.branches) {
                if (std::find(members.begin(), members.end(), b) == members.end()) {
                    members.push_back(b);
                }
            }
        }
        // print_group writes up to 2^k terms for k branches, so more than kMostBranches branches
        // (over 16 terms) is refused.
        if (members.size() > kMostBranches) {
            return Fail(QueryError::bad_expression(
                print(*across[slot.conjunct].condition, dialect),
                "a condition may read at most " + std::to_string(kMostBranches) +
                    " one-to-many roads at once; split it into filters that each read fewer"));
        }
        Expr condition = combine_filters(std::move(parts));
        FilterTerm term;
        auto text =
            print_condition(branches, members, *condition, dialect, files_under, term.disjunction);
        if (!text) return Fail(std::move(text.error()));
        term.text = std::move(*text);
        terms.push_back(std::move(term));
    }
    return terms;
}

}  // namespace tarvix::sql
