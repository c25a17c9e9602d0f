#include "sql/src/plan/engine_aggregates.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/base/text.hpp"

namespace tarvix::sql {
namespace {

using Fail = std::unexpected<QueryError>;

enum class Engine : std::uint8_t { Cont, Disc, Approx, ApproxDistinct, Median, Mode };

// Each spelling a metric may write, in any dialect: the name, whether it is the ordered-set
// form, how many arguments it takes (the fraction of a quantile included), and what it is.
struct Written {
    std::string_view name;
    bool within_group;
    std::size_t arguments;
    Engine engine;
};
constexpr Written kWritten[] = {
    {"quantile_cont", false, 2, Engine::Cont},
    {"percentile", false, 2, Engine::Cont},
    {"percentile_cont", true, 1, Engine::Cont},
    {"quantile_disc", false, 2, Engine::Disc},
    {"quantile", false, 2, Engine::Disc},
    {"percentile_disc", true, 1, Engine::Disc},
    {"approx_quantile", false, 2, Engine::Approx},
    {"approx_percentile", false, 2, Engine::Approx},
    {"percentile_approx", false, 2, Engine::Approx},
    {"approx_percentile_cont", true, 1, Engine::Approx},
    {"approx_count_distinct", false, 1, Engine::ApproxDistinct},
    {"median", false, 1, Engine::Median},
    {"mode", false, 1, Engine::Mode},
    {"mode", true, 0, Engine::Mode},
};

const AggregateSpelling& spelling_of(Engine engine, Dialect dialect) {
    const EngineAggregates& row = dialect_info(dialect).aggregates;
    switch (engine) {
        case Engine::Cont: return row.quantile_cont;
        case Engine::Disc: return row.quantile_disc;
        case Engine::Approx: return row.approx_quantile;
        case Engine::ApproxDistinct: return row.approx_count_distinct;
        case Engine::Median: return row.median;
        case Engine::Mode: return row.mode;
    }
    return row.mode;
}

Node* within_group_of(Node& call) {
    for (Expr& kid : call.kids) {
        if (kid->kind == Kind::WithinGroup) return kid.get();
    }
    return nullptr;
}

bool has_clause(const Node& call, Kind kind) {
    for (const Expr& kid : call.kids) {
        if (kid->kind == kind) return true;
    }
    return false;
}

// The written spelling of an engine aggregate `call` is, or none.
const Written* written_form(Node& call) {
    if (call.kind != Kind::Function || call.idents.size() != 1 || call.has(flag::Distinct) ||
        has_clause(call, Kind::Over)) {
        return nullptr;
    }
    const std::string name = ascii_lower(call.idents[0].value);
    Node* group = within_group_of(call);
    for (const Written& form : kWritten) {
        if (form.name != name || form.within_group != (group != nullptr) ||
            form.arguments != argument_count(call)) {
            continue;
        }
        if (group != nullptr && group->kids.size() != 1) return nullptr;
        return &form;
    }
    return nullptr;
}

// The value aggregated and the fraction (none for the aggregates without one), taken out of
// a call written as `form`.
struct Parts {
    Expr value;
    Expr fraction;
};
Parts take_parts(Node& call, const Written& form) {
    Parts parts;
    if (form.within_group) {
        parts.value = std::move(within_group_of(call)->kids[0]->operand());
        if (form.arguments == 1) parts.fraction = std::move(call.kids[0]);
    } else {
        parts.value = std::move(call.kids[0]);
        if (form.arguments == 2) parts.fraction = std::move(call.kids[1]);
    }
    return parts;
}

// The call rebuilt as `name` in the form asked, its other clauses (FILTER) kept after it.
void rebuild(Node& call, std::string_view name, bool within_group, Parts parts) {
    std::vector<Expr> clauses;
    for (Expr& kid : call.kids) {
        if (kid && is_call_clause(kid->kind) && kid->kind != Kind::WithinGroup) {
            clauses.push_back(std::move(kid));
        }
    }
    call.kids.clear();
    call.idents = {Ident{std::string(name), 0}};
    call.text.clear();
    if (within_group) {
        if (parts.fraction) call.kids.push_back(std::move(parts.fraction));
        Expr item = make_node(Kind::OrderItem);
        item->kids.push_back(std::move(parts.value));
        Expr group = make_node(Kind::WithinGroup);
        group->kids.push_back(std::move(item));
        call.kids.push_back(std::move(group));
    } else {
        call.kids.push_back(std::move(parts.value));
        if (parts.fraction) call.kids.push_back(std::move(parts.fraction));
    }
    for (Expr& clause : clauses) call.kids.push_back(std::move(clause));
}

// Whether the dialect writes `form` itself under that name.
bool kept_as_written(const Written& form, const AggregateSpelling& spelling, const Node& call) {
    const std::string_view own = form.within_group ? spelling.within_group : spelling.call;
    return !own.empty() && ascii_iequals(own, call.idents[0].value);
}

}  // namespace

std::expected<void, QueryError> spell_engine_aggregates(Node& expr, std::string_view metric,
                                                        Dialect dialect) {
    std::optional<QueryError> failure;
    walk(
        expr, [&](Node& n) { return !failure && n.kind != Kind::Select; },
        [&](Node& n) {
            if (failure) return;
            const Written* form = written_form(n);
            if (form == nullptr) return;
            Engine engine = form->engine;
            const AggregateSpelling* spelling = &spelling_of(engine, dialect);
            if (kept_as_written(*form, *spelling, n)) return;
            // A descending ordering asks for the quantile from the other end, which the other
            // spellings do not take: refused rather than rewritten.
            const Node* group = within_group_of(n);
            const bool descending = group != nullptr && group->kids[0]->has(flag::Desc);
            Parts parts = Parts{};
            bool taken = false;
            // The median is the interpolated quantile at 0.5 where the dialect has no median.
            if (engine == Engine::Median && !descending && spelling->call.empty() &&
                spelling->within_group.empty()) {
                engine = Engine::Cont;
                spelling = &spelling_of(engine, dialect);
                parts = take_parts(n, *form);
                parts.fraction = make_node(Kind::Number, "0.5");
                taken = true;
            }
            if (descending || (spelling->call.empty() && spelling->within_group.empty())) {
                failure = QueryError{query_errors::AggregateNotInDialect{
                    std::string(metric), n.idents[0].value,
                    std::string(dialect_info(dialect).display_name)}};
                return;
            }
            if (!taken) parts = take_parts(n, *form);
            // The ordered-set form where the dialect has it: it is the standard's.
            const bool within_group = !spelling->within_group.empty();
            rebuild(n, within_group ? spelling->within_group : spelling->call, within_group,
                    std::move(parts));
        });
    if (failure) return Fail(std::move(*failure));
    return {};
}

bool takes_value_first(const Node& call) {
    if (call.kind != Kind::Function || call.idents.empty() || argument_count(call) < 2) {
        return false;
    }
    const std::string name = ascii_lower(call.idents.back().value);
    for (const Written& form : kWritten) {
        if (!form.within_group && form.arguments == 2 && form.name == name) return true;
    }
    return false;
}

}  // namespace tarvix::sql
